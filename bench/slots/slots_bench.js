// The cost of an insert with each slot policy, measured inside the module
// (see guest.c): 100,000 inserts into an empty table; then, at 1,000 and at
// 100,000 live references, inserts without drops, inserts after one drop of
// the highest slot, and two mixed traces in which half of the steps are
// drops (of a random live handle, of the newest one). Each figure is the
// best of a few runs on fresh instances after a warm-up, in nanoseconds per
// insert; a mixed trace's figure includes its drops. A measurement that
// would take too long stops early and its figure comes from the steps done.
// The last column is the engine's table.grow by one slot alone (grow.wat),
// which every insert that finds no free slot pays.
//
// Usage: node slots_bench.js WATERMARK.wasm SCAN.wasm GROW.wasm
// (bench/slots/run builds the three).
'use strict';

const fs = require('node:fs');

const [watermarkPath, scanPath, growPath] = process.argv.slice(2);
if (!growPath) {
  console.error('usage: node slots_bench.js WATERMARK.wasm SCAN.wasm GROW.wasm');
  process.exit(2);
}

const BUDGET_NS = 1.5e9; // per measurement, over all its chunks
const RUNS = 3;
const value = { the: 'reference' };

function fresh(module) {
  return new WebAssembly.Instance(module, { host: {} }).exports;
}

// Runs `step(chunk)` (which returns how many inserts it made) until `total`
// steps are done or the budget is spent; ns per insert.
function measure(x, step, total, chunk) {
  let done = 0;
  let inserts = 0;
  const start = process.hrtime.bigint();
  let elapsed = 0;
  while (done < total && elapsed < BUDGET_NS) {
    const n = Math.min(chunk, total - done);
    inserts += step(x, n);
    done += n;
    elapsed = Number(process.hrtime.bigint() - start);
  }
  return { ns: elapsed / inserts, done };
}

function best(module, setup, step, total, chunk) {
  let result = null;
  for (let run = 0; run < RUNS; run++) {
    const x = fresh(module);
    setup(x);
    const r = measure(x, step, total, chunk);
    if (!result || r.ns < result.ns) result = r;
  }
  return result;
}

const fill = (x, n) => (x.fill(value, n), n);
const mixedRandom = (x, n) => x.mixed_random(value, n);
const mixedNewest = (x, n) => x.mixed_newest(value, n);

const CASES = [
  { name: '100,000 inserts, empty table', live: 0, step: fill, total: 100000, chunk: 1000 },
  { name: 'inserts, no drops', live: 1000, step: fill, total: 10000, chunk: 1000 },
  { name: 'inserts, no drops', live: 100000, step: fill, total: 10000, chunk: 1000 },
  { name: 'inserts after one drop at the top', live: 1000, dropTop: true, step: fill, total: 10000, chunk: 1000 },
  { name: 'inserts after one drop at the top', live: 100000, dropTop: true, step: fill, total: 10000, chunk: 1000 },
  { name: 'mixed, random drops', live: 1000, step: mixedRandom, total: 200000, chunk: 2000 },
  { name: 'mixed, random drops', live: 100000, step: mixedRandom, total: 200000, chunk: 2000 },
  { name: 'mixed, newest dropped', live: 1000, step: mixedNewest, total: 200000, chunk: 2000 },
  { name: 'mixed, newest dropped', live: 100000, step: mixedNewest, total: 200000, chunk: 2000 },
];

const policies = [
  ['watermark', new WebAssembly.Module(fs.readFileSync(watermarkPath))],
  ['scan (default)', new WebAssembly.Module(fs.readFileSync(scanPath))],
];

// Brings a fresh instance to `live` references outside the timed part: the
// host fills the table and the guest takes the handles as its own (the
// scan's inserts would take quadratic time to get there).
function setupFor(c) {
  return (x) => {
    if (!c.live) return;
    x.externrefs.grow(c.live, value);
    x.adopt(c.live);
    if (c.dropTop) x.release(c.live - 1);
  };
}

function setupGrow(c) {
  return (x) => {
    if (c.live) x.externrefs.grow(c.live, value);
  };
}

// Warm-up, so that the timed runs use the optimised code of every export.
for (const [, module] of policies) {
  const x = fresh(module);
  for (let i = 0; i < 20; i++) {
    x.fill(value, 500);
    x.mixed_random(value, 2000);
    x.mixed_newest(value, 2000);
  }
}

const grow = new WebAssembly.Module(fs.readFileSync(growPath));
const growAlone = (x, n) => (x.grow(value, n), n);
for (let i = 0; i < 20; i++) fresh(grow).grow(value, 500);

const rows = [];
for (const c of CASES) {
  const row = { case: c.name, live: c.live };
  for (const [name, module] of policies) {
    const r = best(module, setupFor(c), c.step, c.total, c.chunk);
    row[name] = r.ns.toFixed(1) + (r.done < c.total ? ` (${r.done} steps)` : '');
  }
  if (c.step === fill && !c.dropTop) row['table.grow alone'] = best(grow, setupGrow(c), growAlone, c.total, c.chunk).ns.toFixed(1);
  rows.push(row);
}

const headers = ['case', 'live', ...policies.map(([name]) => name), 'table.grow alone'];
const width = headers.map((h) => Math.max(h.length, ...rows.map((r) => String(r[h] ?? '').length)));
const line = (cells) => cells.map((c, i) => String(c).padEnd(width[i])).join('  ');
console.log('ns per insert (mixed traces: drops included)');
console.log(line(headers));
console.log(line(width.map((w) => '-'.repeat(w))));
for (const r of rows) console.log(line(headers.map((h) => r[h] ?? '')));

// The bars for the fast policy: at most 2x between 1,000 and 100,000 live
// references, and below 100 ns per insert. The default scan reads every
// occupied slot above the free one it takes, so it cannot meet them.
console.log('\nwatermark against the bars: 100,000 / 1,000 live (at most 2x), worst figure (below 100 ns)');
for (const r of rows.filter((row) => row.live === 1000)) {
  const big = rows.find((row) => row.case === r.case && row.live === 100000);
  const small = parseFloat(r[policies[0][0]]);
  const large = parseFloat(big[policies[0][0]]);
  const ratio = large / small;
  const worst = Math.max(small, large);
  const verdict = ratio <= 2 && worst < 100 ? 'meets both' : ratio <= 2 ? 'too slow' : worst < 100 ? 'grows' : 'grows, too slow';
  console.log(`  ${r.case.padEnd(34)} ${ratio.toFixed(1).padStart(7)}x ${worst.toFixed(1).padStart(10)} ns  ${verdict}`);
}
