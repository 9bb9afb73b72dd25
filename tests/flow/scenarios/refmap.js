// The hash map's scenario: a seeded mix of sets, gets, deletes, swaps and
// renames over object and string keys whose hashes collide on purpose,
// checked against a JavaScript Map as it goes, through several rehashes.
'use strict';

const { random } = require('../random.js');

function hashOf(key) {
  return typeof key === 'string' ? key.length * 7 : key.hash;
}

module.exports = {
  host(w) {
    return {
      map: {
        hash_of: hashOf,
        equals: (a, b) => (a === b ? 1 : 0),
        emit: (sink, key, value) => void sink.entries.push([key, value]),
      },
    };
  },
  run(w) {
    const x = w.x;
    const rand = random(0x4a5b);
    const keys = [
      ...Array.from({ length: 160 }, (_, i) => ({ label: `key${i}`, hash: (i * 37) % 23 })),
      ...Array.from({ length: 40 }, (_, i) => `k${'x'.repeat(i % 9)}${i}`),
    ];
    const values = Array.from({ length: 60 }, (_, i) => (i % 5 === 4 ? i * 1000 : { label: `value${i}` }));
    const model = new Map();
    const fallback = { label: 'fallback' };
    x.map_init(8);
    for (let step = 0; step < 900; step++) {
      const key = rand.pick(keys);
      const roll = rand();
      if (roll < 0.45) {
        const value = rand.pick(values);
        w.check('a set says whether the key is new', x.map_set(key, value), model.has(key) ? 0 : 1);
        model.set(key, value);
      } else if (roll < 0.6) {
        w.check('get', x.map_get(key), model.has(key) ? model.get(key) : null);
      } else if (roll < 0.7) {
        w.check('get with a fallback', x.map_get_or(key, fallback), model.has(key) ? model.get(key) : fallback);
      } else if (roll < 0.85) {
        w.check('delete', x.map_delete(key), model.delete(key) ? 1 : 0);
      } else if (roll < 0.93) {
        const other = rand.pick(keys);
        const both = model.has(key) && model.has(other);
        w.check('swap', x.map_swap(key, other), both ? 1 : 0);
        if (both) {
          const v = model.get(key);
          model.set(key, model.get(other));
          model.set(other, v);
        }
      } else {
        const to = rand.pick(keys);
        const hf = x.keep(key);
        const ht = x.keep(to);
        const renamed = x.map_rename(hf, ht);
        if (model.has(key)) {
          const v = model.get(key);
          model.delete(key);
          w.check('rename to a new key', renamed, model.has(to) ? 0 : 1);
          model.set(to, v);
        } else {
          w.check('rename of a missing key', renamed, 0);
        }
        x.release(ht);
        x.release(hf);
      }
      if (step % 150 === 149) {
        w.check('size', x.map_size(), model.size);
        const sink = { label: `sink${step}`, entries: [] };
        w.check('entries', x.map_each(sink), model.size);
        w.check('every entry is in the model', sink.entries.every(([k, v]) => model.get(k) === v), true);
      }
    }
  },
};
