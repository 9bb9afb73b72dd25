// wasm-opt and zarvane-cli in both orders, on the realistic guests, with
// Debian's wasm-opt (binaryen 108) and, when bench/fetch-peers has fetched
// it, binaryen 132. What docs/guests.md says about the order is what these
// rows show:
//  - after zarvane-cli, with --enable-reference-types, wasm-opt keeps the
//    behaviour at every level;
//  - before, wasm-opt -O2 and up inline functions that have one caller,
//    guarded helpers too, which misplaces their guards; with
//    --one-caller-inline-max-function-size=0 the guards survive, except in a
//    guarded function that takes the address of a parameter.
'use strict';

const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { test } = require('node:test');
const s = require('./support.js');
const realistic = require('./realistic_scenarios.js');

const OPTIMISERS = { 'binaryen 108': s.config.wasmOpt, 'binaryen 132': s.config.wasmOpt132 };
const work = path.join(s.config.work, 'out', 'wasm_opt');

function optimise(wasmOpt, input, output, args) {
  fs.mkdirSync(path.dirname(output), { recursive: true });
  const r = s.run(wasmOpt, [...args, input, '-o', output]);
  assert.equal(r.status, 0, `wasm-opt ${args.join(' ')}: ${r.stderr}`);
  return output;
}

for (const [name, wasmOpt] of Object.entries(OPTIMISERS)) {
  const skip = !fs.existsSync(wasmOpt) && `${wasmOpt} not there (bench/fetch-peers fetches it)`;
  for (const guest of ['realistic.c', 'realistic.cpp']) {
    const input = s.guestPath(guest, 'O2');
    const tag = `${guest}.${name.replace(' ', '')}`;

    for (const level of ['-O2', '-Oz']) {
      test(`${guest}: zarvane-cli, then ${name} ${level}`, { skip }, () => {
        const after = (hooked) =>
          s.validModule(
            optimise(wasmOpt, s.processedFile(input, hooked), path.join(work, `${tag}.after${level}${hooked ? '.hook' : ''}.wasm`), [
              '--enable-reference-types',
              level,
            ]),
          );
        for (const scenario of realistic.scenarios) s.runBoth(input, realistic.host, scenario(), after);
      });
    }

    test(`${guest}: ${name} -O2 --one-caller-inline-max-function-size=0, then zarvane-cli`, { skip }, () => {
      const before = optimise(wasmOpt, input, path.join(work, `${tag}.before.wasm`), ['-O2', '-ocimfs', '0']);
      for (const scenario of realistic.scenarios)
        s.runBoth(input, realistic.host, scenario(), (hooked) => s.processed(before, hooked));
    });

    test(`${guest}: ${name} -O2, then zarvane-cli: rejected`, { skip }, () => {
      const before = optimise(wasmOpt, input, path.join(work, `${tag}.inlined.wasm`), ['-O2', '-g']);
      // The guarded helper that only `swap` calls is inlined into it.
      assert.match(s.rejection(before), /incorrectly placed externref guard in swap at \d+\./);
    });
  }

  test(`guards.c: ${name} -O2 --one-caller-inline-max-function-size=0, then zarvane-cli: a parameter's address`, { skip }, () => {
    const before = optimise(wasmOpt, s.guestPath('guards.c', 'O2'), path.join(work, `guards.${name.replace(' ', '')}.wasm`), [
      '-O2',
      '-ocimfs',
      '0',
      '-g',
    ]);
    assert.match(s.rejection(before), /incorrectly placed externref guard in addressed at \d+\./);
  });
}
