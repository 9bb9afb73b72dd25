// One seed of the differential generator, end to end: generate the module,
// process it with zarvane-cli (the option set chosen by the seed), and run
// the input with the i32-handle shim against the output in Node.
//
// Outcomes: "same" (processed, and both runs agree), "rejected" (exit 1: no
// sound rewrite was found, which is no failure), and the failures "wrong"
// (exit 0 but the runs differ), "invalid" (Node rejects the output), "crash"
// (any other exit) and "generator" (the input itself is invalid: a fault of
// the generator).
'use strict';

const { spawnSync } = require('node:child_process');
const { VARIANTS } = require('../../e2e/support.js');
const { compareRuns } = require('../differential.js');
const { OPTION_SETS } = require('../processing.js');
const { random } = require('../random.js');
const { generate, STORED } = require('./generator.js');
const { encode, print } = require('./module.js');

const CALLS = 6;

// Host functions of the generated modules; `cond` draws from a generator of
// the seed, the same sequence in both runs as long as they make the same
// calls.
function scenarioOf(generated, seed) {
  return {
    host() {
      const rand = random(seed ^ 0x5bd1e995);
      let made = 0;
      return {
        host: {
          make: (n) => ({ label: `made${n}.${++made}` }),
          use: () => {},
          weigh: (r) => (r === null ? -1 : r.label.length),
          pick: (a, b, s) => (s & 1 ? a : b),
          cond: (n) => rand.int(Math.max(1, n)),
          tick: () => {},
        },
      };
    },
    run(w) {
      const rand = random(seed * 31 + 7);
      const stored = Array.from({ length: STORED }, (_, i) => ({ label: `stored${i}` }));
      for (const o of stored) w.x.store(o);
      for (let k = 0; k < CALLS; k++) {
        const args = generated.params.map((kind) =>
          kind === 'ref' ? rand.pick([...stored, null, { label: `arg${k}` }]) : rand.int(4),
        );
        try {
          w.x.run(...args);
        } catch {
          // The log has the trap or exception; the next call goes on.
        }
      }
    },
  };
}

function checkSeed(seed, cli) {
  const generated = generate(seed);
  const bytes = encode(generated.module);
  const options = OPTION_SETS[seed % OPTION_SETS.length];
  const result = { seed, options, guarded: generated.guarded, instructions: generated.module.functions[2].body.length };
  const text = () => print(generated.module);
  let input;
  try {
    input = new WebAssembly.Module(bytes);
  } catch (e) {
    return { ...result, outcome: 'generator', detail: e.message, text: text() };
  }
  const r = spawnSync(cli, ['-', ...VARIANTS[options]], { input: bytes, maxBuffer: 1 << 26 });
  if (r.status === 1) {
    const lines = r.stderr.toString().split('\n').filter((l) => l.startsWith('    '));
    return { ...result, outcome: 'rejected', detail: (lines[0] || '').trim() };
  }
  if (r.status !== 0)
    return { ...result, outcome: 'crash', detail: `exit ${r.status} ${r.signal || ''}: ${r.stderr}`, text: text() };
  let output;
  try {
    output = new WebAssembly.Module(r.stdout);
  } catch (e) {
    return { ...result, outcome: 'invalid', detail: `Node rejects the output: ${e.message}`, text: text() };
  }
  const report = compareRuns(input, output, scenarioOf(generated, seed), { hook: options === 'hook' });
  if (report) return { ...result, outcome: 'wrong', detail: report, text: text() };
  return { ...result, outcome: 'same' };
}

const FAILURES = new Set(['wrong', 'invalid', 'crash', 'generator']);

module.exports = { checkSeed, FAILURES };
