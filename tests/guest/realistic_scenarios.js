// The host and the scenarios of the realistic guests (realistic.c/ and
// realistic.cpp/), shared by realistic.test.js and wasm_opt.test.js. A
// scenario function makes its fixture objects once and returns the run, so
// that both runs of a comparison see the very same objects.
'use strict';

const assert = require('node:assert/strict');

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

module.exports = { host, scenarios: [registryScenario, walkScenario] };
