// A fixed range of seeds of the differential generator (gen/): each random
// function is processed and run against its input with the i32-handle shim.
// A rejection (exit 1) is no failure but is counted; an output that exits 0
// and behaves differently, that Node refuses, or a crash is. Longer runs:
// gen/long.js. The first seed can be moved with ZARVANE_FLOW_SEED.
'use strict';

const assert = require('node:assert/strict');
const { test } = require('node:test');
const { config } = require('../e2e/support.js');
const { checkSeed, FAILURES } = require('./gen/check.js');

const FIRST = Number(process.env.ZARVANE_FLOW_SEED || 1);
const SEEDS = 1500;

test(`generated functions, seeds ${FIRST} to ${FIRST + SEEDS - 1}`, () => {
  const counts = {};
  const failures = [];
  for (let seed = FIRST; seed < FIRST + SEEDS; seed++) {
    const r = checkSeed(seed, config.cli);
    counts[r.outcome] = (counts[r.outcome] || 0) + 1;
    if (FAILURES.has(r.outcome)) failures.push(r);
  }
  console.log(`checked ${counts.same || 0} functions that processed and behaved the same; ${JSON.stringify(counts)}`);
  if (failures.length) {
    const first = failures[0];
    assert.fail(
      `${failures.length} of ${SEEDS} seeds fail: ${failures.map((f) => `${f.seed} (${f.outcome})`).join(', ')}\n\n` +
        `seed ${first.seed}, ${first.options} options: ${first.outcome}\n${first.detail}\n\n${first.text}`,
    );
  }
});
