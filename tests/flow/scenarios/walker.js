// The walker's scenario: a seeded document of nested arrays and objects
// with numbers, strings and booleans (JavaScript primitives are references
// too), summed, searched and walked through the guest.
'use strict';

const { random } = require('../random.js');

const KEY_CODES = { skip: 1, stop: 2, ref: 3 };

function kindOf(v) {
  if (v === null) return 0;
  if (typeof v === 'number') return 1;
  if (typeof v === 'string') return 2;
  if (typeof v === 'boolean') return 3;
  return Array.isArray(v) ? 4 : 5;
}

// A document `depth` levels deep; objects get a "skip" key now and then,
// and one in a while a "stop" key.
function documentOf(rand, depth, path = 'doc') {
  const roll = rand();
  if (depth === 0 || roll < 0.2) {
    const leaf = rand.int(5);
    if (leaf === 0) return rand.int(60) - 10;
    if (leaf === 1) return `s${rand.int(1000)}`;
    if (leaf === 2) return rand.chance(0.5);
    if (leaf === 3) return null;
    return rand.int(100);
  }
  const n = 1 + rand.int(4);
  if (roll < 0.6) return Array.from({ length: n }, (_, i) => documentOf(rand, depth - 1, `${path}[${i}]`));
  const object = { label: path };
  for (let i = 0; i < n; i++) {
    const special = rand();
    const key = special < 0.1 ? 'skip' : special < 0.14 ? 'stop' : special < 0.2 ? 'ref' : `k${i}`;
    object[key] = documentOf(rand, depth - 1, `${path}.${key}`);
  }
  return object;
}

// The guest's sum written out in JavaScript, for the checks.
function sum(v) {
  switch (kindOf(v)) {
    case 1:
      return v;
    case 2:
      return v.length;
    case 3:
      return v ? 1 : 0;
    case 4:
      return v.reduce((s, c) => s + sum(c), 0);
    case 5: {
      let s = 0;
      for (const k of keysOf(v)) {
        if (k === 'skip') continue;
        if (k === 'stop') return s;
        s += sum(v[k]);
      }
      return s;
    }
    default:
      return 0;
  }
}

// The keys the guest sees: every own key but the label.
function keysOf(object) {
  return Object.keys(object).filter((k) => k !== 'label');
}

module.exports = {
  host(w) {
    return {
      obj: {
        kind_of: kindOf,
        length_of: (v) => (typeof v === 'string' ? v.length : Array.isArray(v) ? v.length : keysOf(v).length),
        number_of: (v) => Number(v),
        item_at: (a, i) => a[i],
        key_at: (o, i) => keysOf(o)[i],
        value_at: (o, i) => o[keysOf(o)[i]],
        key_code: (k) => KEY_CODES[k] ?? 0,
        visit: () => {},
      },
    };
  },
  run(w) {
    const x = w.x;
    const rand = random(0x3a1c);
    const docs = Array.from({ length: 6 }, (_, i) => documentOf(rand, 5, `doc${i}`));
    for (const d of docs) w.check('sum', x.sum(d), sum(d));
    for (const target of [7, 42, 99, -3, 1000]) x.find(docs[0], target), x.find(docs[3], target);
    for (const d of docs) {
      x.deepest(d, 0);
      x.deepest_depth_of_last();
    }
    for (const d of docs.slice(0, 4)) {
      const h = x.keep(d);
      x.walk(h);
      x.release(h);
    }
    w.check('a lone number', x.sum(5), 5);
    w.check('null has no deepest leaf below it', x.deepest(null, 3), null);
    const stop = { label: 'stop', a: [1, 2, 3], stop: { b: 4 }, c: 5 };
    const hs = x.keep(stop);
    w.check('values visited before the stop key', x.walk(hs), 1);
    w.check('sum up to the stop key', x.sum(stop), 6);
    x.keep(docs[5]);
  },
};
