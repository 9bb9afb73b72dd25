// The differential generator for as long as you like, on all cores:
//   node --experimental-wasm-type-reflection tests/flow/gen/long.js CONFIG \
//        [--seeds N] [--from S] [--jobs J] [--out DIR]
// (CONFIG: build/<preset>/tests/flow/config.json). Every failing seed is
// written to DIR/seed-N.txt with its report and its module as text; the end
// prints how many functions were checked, how many were rejected and why.
'use strict';

const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { fork } = require('node:child_process');

function option(name, fallback) {
  const i = process.argv.indexOf(`--${name}`);
  return i > 0 ? process.argv[i + 1] : fallback;
}

// Workers are processes, not threads: spawning zarvane-cli from a process
// that holds several engines costs a fork of all their address space.
if (process.argv[3] !== '--worker') {
  const config = process.argv[2];
  const seeds = Number(option('seeds', 100000));
  const from = Number(option('from', 1));
  const jobs = Number(option('jobs', os.availableParallelism()));
  const out = path.resolve(option('out', 'flow-generator-failures'));
  fs.mkdirSync(out, { recursive: true });
  const counts = {};
  const reasons = new Map();
  const failed = [];
  const started = Date.now();
  let done = 0;
  let running = jobs;
  for (let k = 0; k < jobs; k++) {
    const w = fork(__filename, [config, '--worker', String(from + k), String(from + seeds), String(jobs)], {
      execArgv: process.execArgv,
    });
    w.on('message', (r) => {
      done++;
      counts[r.outcome] = (counts[r.outcome] || 0) + 1;
      if (r.outcome === 'rejected') {
        const why = r.detail.replace(/\d+/g, 'N');
        reasons.set(why, (reasons.get(why) || 0) + 1);
      }
      if (r.failure) {
        failed.push(r.seed);
        fs.writeFileSync(path.join(out, `seed-${r.seed}.txt`), `seed ${r.seed}, ${r.options} options: ${r.outcome}\n${r.detail}\n\n${r.text}\n`);
      }
      if (done % 5000 === 0) console.error(`${done} seeds, ${JSON.stringify(counts)}`);
    });
    w.on('exit', () => {
      if (--running) return;
      const seconds = (Date.now() - started) / 1000;
      console.log(`${done} seeds in ${seconds.toFixed(0)} s on ${jobs} workers: ${JSON.stringify(counts)}`);
      console.log(`functions checked (processed and compared): ${counts.same || 0}`);
      for (const [why, n] of [...reasons].sort((a, b) => b[1] - a[1]).slice(0, 15)) console.log(`rejected ${n}: ${why}`);
      if (failed.length) console.log(`failing seeds (reports in ${out}): ${failed.sort((a, b) => a - b).join(' ')}`);
      process.exitCode = failed.length ? 1 : 0;
    });
  }
} else {
  const [from, to, step] = process.argv.slice(4).map(Number);
  const { config } = require('../../e2e/support.js');
  const { checkSeed, FAILURES } = require('./check.js');
  for (let seed = from; seed < to; seed += step) {
    const r = checkSeed(seed, config.cli);
    process.send({ ...r, failure: FAILURES.has(r.outcome) });
  }
  process.disconnect();
}
