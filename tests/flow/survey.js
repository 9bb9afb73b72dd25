// Prints what zarvane-cli does with every build of every guest and option
// set, one line each: "ok" (processed, valid, same behaviour), "rejected"
// (exit 1, with the first line of the report), "wrong" (exit 0 but the run
// differs, with the first differing lines), "invalid" (an output that fails
// validation), "guard" (the input's guard calls are misplaced, rejected as
// it must be). A table for checking a change to the processor against; the
// suite's tests make the same judgements.
//
// Usage: node --experimental-wasm-type-reflection survey.js CONFIG [GUEST...]
'use strict';

const fs = require('node:fs');
const path = require('node:path');
const { config } = require('../e2e/support.js');
const { compareRuns } = require('./differential.js');
const { misplacedGuards } = require('./guards.js');
const { OPTION_SETS, processFile, invalidOutput } = require('./processing.js');

const guests = path.join(config.work, 'guests');
const manifest = JSON.parse(fs.readFileSync(path.join(guests, 'manifest.json'), 'utf8'));
const chosen = process.argv.slice(3).length ? process.argv.slice(3) : Object.keys(manifest);
const counts = {};

for (const guest of chosen) {
  const scenario = require(`./scenarios/${guest}.js`);
  for (const variant of manifest[guest]) {
    const input = path.join(guests, guest, `${variant}.wasm`);
    const misplaced = misplacedGuards(input);
    for (const options of OPTION_SETS) {
      const out = path.join(config.work, 'survey', guest, `${variant}.${options}.wasm`);
      const r = processFile(input, options, out);
      let outcome;
      let detail = '';
      if (r.status !== 0) {
        outcome = misplaced.length && /incorrectly placed externref guard/.test(r.stderr) ? 'guard' : 'rejected';
        detail = r.stderr.split('\n').filter((l) => l.startsWith('    '))[0]?.trim() ?? r.stderr.trim();
      } else if (misplaced.length) {
        outcome = 'accepted a misplaced guard';
      } else {
        const invalid = invalidOutput(input, out);
        if (invalid) {
          outcome = 'invalid';
          detail = invalid.split('\n')[0];
        } else {
          const report = compareRuns(
            new WebAssembly.Module(fs.readFileSync(input)),
            new WebAssembly.Module(fs.readFileSync(out)),
            scenario,
            { hook: options === 'hook' },
          );
          outcome = report ? 'wrong' : 'ok';
          if (report) detail = report.split('\n').filter((l) => /^[<>] /.test(l)).map((l) => l.slice(9).trim()).join('  |  ');
        }
      }
      counts[outcome] = (counts[outcome] || 0) + 1;
      console.log(`${guest.padEnd(7)} ${variant.padEnd(24)} ${options.padEnd(8)} ${outcome.padEnd(8)} ${detail}`);
    }
  }
}
console.log(Object.entries(counts).map(([k, v]) => `${v} ${k}`).join(', '));
