// The realistic guests, one in C and one in C++, each two files linked
// together: a registry of host objects (add, remove, lookup, find, swap,
// dedupe, clear) and recursive walks over a tree of host objects (sums,
// copies, collections, paths). At every optimisation level the processed
// module must give the expected results with real objects and behave like the
// unprocessed guest on the handle host, and must leave no reference behind in
// its table.
'use strict';

const assert = require('node:assert/strict');
const { test } = require('node:test');
const s = require('./support.js');
const { host, scenarios } = require('./realistic_scenarios.js');

// Guests that zarvane-cli rejects today only because the function
// transformation does not yet follow references through block results:
// clang -Oz ends `mirror` with a `loop (result i32)` that is only left by
// `return`, and the processed function would return an externref from it.
// Pinned to that message, so that the entry goes once the transformation
// handles it.
const KNOWN = {
  'realistic.c Oz': /function `mirror` does not validate after processing: end: type mismatch: expected externref, found i32/,
  'realistic.cpp Oz': /function `mirror` does not validate after processing: end: type mismatch: expected externref, found i32/,
};

for (const guest of ['realistic.c', 'realistic.cpp']) {
  for (const level of Object.keys(s.LEVELS)) {
    const known = KNOWN[`${guest} ${level}`];
    test(`${guest} [${level}]${known ? ' (rejected today)' : ''}`, () => {
      const input = s.guestPath(guest, level);
      if (known) return assert.match(s.rejection(input), known);
      for (const scenario of scenarios) s.runBoth(input, host, scenario());
    });
  }
}
