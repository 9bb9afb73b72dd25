// The realistic guests, one in C and one in C++, each two files linked
// together: a registry of host objects (add, remove, lookup, find, swap,
// dedupe, clear) and recursive walks over a tree of host objects (sums,
// copies, collections, paths). At every optimisation level the processed
// module must give the expected results with real objects and behave like the
// unprocessed guest on the handle host, and must leave no reference behind in
// its table.
'use strict';

const assert = require('node:assert/strict');
const path = require('node:path');
const { test } = require('node:test');
const s = require('./support.js');

function host() {
  return {
    same: (a, b) => (a === b ? 1 : 0),
    matches: (object, query) => (object.kind === query.kind ? 1 : 0),
    visit() {},
    value: (node) => node.value,
    children: (node) => node.children.length,
    child: (node, i) => node.children[i],
    make: (value) => ({ value, children: [] }),
    adopt: (parent, child) => void parent.children.push(child),
    list: () => [],
    push: (list, item) => void list.push(item),
  };
}

function node(value, ...children) {
  return { value, kind: value % 2 ? 'odd' : 'even', children };
}

// The values of a tree with its children reversed, the way the guest's
// mirror must build it.
function mirrored(tree) {
  return { value: tree.value, children: tree.children.map(mirrored).reverse() };
}

function shape(tree) {
  return { value: tree.value, children: tree.children.map(shape) };
}

function liveSlots(table) {
  let n = 0;
  for (let i = 0; i < table.length; i++) if (table.get(i) !== null) n++;
  return n;
}

// The fixture objects are made once, so that both runs of a scenario see the
// very same objects.
function registryScenario() {
  const fruit = { kind: 'fruit' };
  const o = {
    apple: { name: 'apple', kind: 'fruit' },
    pear: { name: 'pear', kind: 'fruit' },
    stone: { name: 'stone', kind: 'mineral' },
    fig: { name: 'fig', kind: 'fruit' },
  };
  return (env) => {
    const { x, table } = env;
    const ia = x.add(o.apple, 1);
    const ip = x.add(o.pear, 1);
    const is = x.add(o.stone, 2);
    assert.equal(x.add(null, 1), -1, 'a null object is not registered');
    assert.equal(x.count(), 3);
    assert.equal(x.lookup(ip), o.pear, 'lookup gives the very object');
    assert.equal(x.find({ kind: 'mineral' }), is);
    assert.equal(x.find(fruit), ia);
    assert.equal(x.id_of(o.stone), is);
    assert.equal(x.id_of(o.fig), -1);
    assert.equal(x.each(1), 2);
    const visits = env.log.filter((e) => e[1] === 'visit').map((e) => e[2]);
    assert.deepEqual(visits, [[o.apple, ia], [o.pear, ip]]);
    assert.equal(visits[1][0], o.pear);

    assert.equal(x.remove(ip), 1);
    assert.equal(x.remove(ip), 0, 'an id is stale once removed');
    assert.equal(x.lookup(ip), null);
    const ifig = x.add(o.fig, 3);
    assert.equal(ifig & 0xff, ip & 0xff, 'the entry is reused');
    assert.notEqual(ifig, ip, 'under a new generation');
    assert.equal(x.replace(ip, o.apple), 0);
    assert.equal(x.replace(ifig, o.pear), 1);
    assert.equal(x.lookup(ifig), o.pear);
    assert.equal(x.swap(ia, is), 1);
    assert.equal(x.lookup(ia), o.stone);
    assert.equal(x.lookup(is), o.apple);
    assert.equal(x.swap(ia, ia), 0);

    x.add(o.apple, 4);
    x.add(o.stone, 4);
    x.add(o.apple, 5);
    assert.equal(x.count(), 6);
    assert.equal(x.dedupe(), 3, 'the objects registered a second time go');
    assert.equal(x.count(), 3);
    assert.equal(liveSlots(table), 3, 'one slot per entry, nothing leaked');
    assert.equal(x.clear(2), 1);
    assert.equal(x.clear(-1), 2);
    assert.equal(liveSlots(table), 0);

    const ids = [];
    for (let i = 0; i < 64; i++) ids.push(x.add(o.fig, i));
    assert.equal(new Set(ids).size, 64);
    assert.equal(x.add(o.fig, 64), -1, 'the registry holds 64 objects');
    assert.equal(liveSlots(table), 64, 'the rejected object is not kept');
    assert.equal(x.clear(-1), 64);
  };
}

function walkScenario() {
  const h = node(8);
  const f = node(6, h);
  const b = node(3, f);
  const tree = node(1, node(2, node(4), node(5)), b, node(7));
  let chain = node(0);
  for (let i = 1; i < 60; i++) chain = node(i, chain);
  return (env) => {
    const { x, table } = env;
    assert.equal(x.sum(tree), 36);
    assert.equal(x.sum(chain), (59 * 60) / 2);
    assert.equal(x.depth(tree), 4);
    assert.equal(x.depth(chain), 60);
    assert.equal(x.count_matching(tree, { kind: 'even' }), 4);
    assert.deepEqual(shape(x.mirror(tree)), mirrored(tree));
    const collected = x.collect(tree, 5);
    assert.deepEqual(collected.map((n) => n.value), [5, 6, 8, 7], 'pre-order');
    assert.equal(collected[1], f, 'the very nodes');
    const found = x.find_path(tree, 8);
    assert.equal(found.length, 4);
    [tree, b, f, h].forEach((n, i) => assert.equal(found[i], n, `node ${i} of the path`));
    assert.equal(x.find_path(tree, 42), null);
    assert.deepEqual(x.find_path(tree, 1), [tree]);
    if (x.levels) {
      assert.equal(x.levels(tree), 3);
      const levels = env.log.filter((e) => e[1] === 'visit').map((e) => [e[2][0].value, e[2][1]]);
      assert.deepEqual(levels, [[1, 0], [2, 1], [4, 2], [5, 2], [3, 1], [6, 2], [8, 3], [7, 1]]);
    }
    assert.equal(liveSlots(table), 0, 'the walks leave nothing in the table');
  };
}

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
      const out = (hooked) => path.join(s.config.work, 'out', 'realistic', `${guest}.${level}${hooked ? '.hook' : ''}.wasm`);
      s.runBoth(input, out, host, registryScenario());
      s.runBoth(input, out, host, walkScenario());
    });
  }
}
