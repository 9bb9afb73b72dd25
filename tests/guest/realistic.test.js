// The realistic guests, one in C and one in C++, each two files linked
// together: a registry of host objects (add, remove, lookup, find, swap,
// dedupe, clear) and recursive walks over a tree of host objects (sums,
// copies, collections, paths). At every optimisation level the processed
// module must give the expected results with real objects and behave like the
// unprocessed guest on the handle host, and must leave no reference behind in
// its table.
'use strict';

const { test } = require('node:test');
const s = require('./support.js');
const { host, scenarios } = require('./realistic_scenarios.js');

for (const guest of ['realistic.c', 'realistic.cpp']) {
  for (const level of Object.keys(s.LEVELS)) {
    test(`${guest} [${level}]`, () => {
      for (const scenario of scenarios) s.runBoth(s.guestPath(guest, level), host, scenario());
    });
  }
}
