// One realistic guest (argv[3], a file of guest/ with its scenario in
// scenarios/) in every build of build.js above -O0, with each option set:
// processed, validated, and run in Node against the unprocessed build driven
// by the i32-handle shim; the two runs must agree line for line. A build
// whose guard calls the compiler or wasm-opt moved must instead be rejected
// with the report that names the function.
'use strict';

const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { test } = require('node:test');
const { config, processingFailure, TIP } = require('../e2e/support.js');
const { compareRuns } = require('./differential.js');
const { misplacedGuards } = require('./guards.js');
const { OPTION_SETS, processFile, invalidOutput } = require('./processing.js');

const guest = process.argv[3];
const scenario = require(`./scenarios/${guest}.js`);
const guests = path.join(config.work, 'guests');
const manifest = JSON.parse(fs.readFileSync(path.join(guests, 'manifest.json'), 'utf8'));

for (const variant of manifest[guest].filter((v) => v !== 'O0')) {
  const input = path.join(guests, guest, `${variant}.wasm`);
  const misplaced = misplacedGuards(input);
  for (const options of OPTION_SETS) {
    const name = `${guest} ${variant} ${options}`;
    test(name, () => {
      const out = path.join(config.work, 'out', guest, `${variant}.${options}.wasm`);
      const r = processFile(input, options, out);
      if (misplaced.length) {
        // The first function in function order is the one reported; wasm-opt
        // leaves no names.
        const fn = misplaced[0].startsWith('$') ? misplaced[0].slice(1) : '(unnamed function)';
        const head = processingFailure(`incorrectly placed externref guard in ${fn}`).trimEnd();
        assert.match(r.stderr, new RegExp(`^${literal(head)}( at \\d+)?\\. ${literal(TIP)}\n$`));
        assert.equal(r.status, 1);
        assert.equal(r.written, false, 'a rejected module is not written');
        return;
      }
      assert.equal(r.stderr, '', `zarvane-cli fails on ${name}`);
      assert.equal(r.status, 0);
      assert.equal(invalidOutput(input, out), null);
      const report = compareRuns(
        new WebAssembly.Module(fs.readFileSync(input)),
        new WebAssembly.Module(fs.readFileSync(out)),
        scenario,
        { hook: options === 'hook' },
      );
      if (report) assert.fail(`${name}: ${report}`);
    });
  }
}

function literal(text) {
  return text.replace(/[.*+?^${}()|[\]\\]/g, '\\$&');
}
