// The small guests that use every piece of zarvane/guest.h, in C and in C++,
// at every optimisation level: the processed module must have the signatures
// the declarations say, and behave like the unprocessed guest on the
// JavaScript handle host, with real objects, with and without a drop hook.
'use strict';

const assert = require('node:assert/strict');
const { test } = require('node:test');
const s = require('./support.js');

const trap = { name: 'RuntimeError' };

function cString(env, at) {
  const bytes = new Uint8Array(env.memory.buffer, at);
  return Buffer.from(bytes.subarray(0, bytes.indexOf(0))).toString('utf8');
}

function host(env) {
  return {
    make: (n) => ({ made: n }),
    log() {},
    pair: (first, second) => ({ pair: [first, second] }),
    nothing: () => null,
    tick() {},
    wide: (a, b, c, d, e, f, g, h, text, last) => a + b + c + d + e + f + g + h + cString(env, text).length + last.name.length,
  };
}

// What both languages' pieces share.
function common(env) {
  const { x, table } = env;
  const o = s.objects('a', 'b', 'c');
  assert.equal(x.store(null), -1, 'a null reference is not stored');
  const hu = x.store(undefined);
  assert.equal(x.load(hu), undefined, 'undefined is a reference like any other');
  x.release(hu);
  const ha = x.store(o.a);
  assert.equal(ha, 0);
  assert.equal(x.load(ha), o.a, 'the very object comes back');
  assert.equal(x.load(-1), null);
  assert.equal(x.null_handle(), -1);
  const p = x.pair(7, o.a, o.b);
  assert.equal(p.pair[0], o.b);
  assert.equal(p.pair[1], o.a);
  // 1 + 2 + ... + 8, the text "wide", the name "c".
  assert.equal(x.wide(o.c, 1), 36 + 4 + 1);
  assert.throws(() => x.load(100), trap, 'get of a handle outside the table traps');
  const hb = x.store(o.b);
  x.release(ha);
  assert.equal(table.get(ha), null, 'released');
  assert.equal(x.store(o.c), ha, 'the free slot is reused');
  return { o, hb };
}

const ROWS = {
  'pieces.c': {
    exports: [
      'drop_kept: (i32) -> ()',
      'keep_all: (externref, externref, externref, externref) -> ()',
      'load: (i32) -> (externref)',
      'log_kept: (i32) -> ()',
      'made: (i32) -> (i32)',
      'nothing: () -> (i32)',
      'null_handle: () -> (i32)',
      'pair: (i32, externref, externref) -> (externref)',
      'release: (i32) -> ()',
      'store: (externref) -> (i32)',
      'swap_pair: (i32, i32) -> (i32)',
      'wide: (externref, i32) -> (i32)',
    ],
    scenario(env) {
      const { x, table } = env;
      const { o, hb } = common(env);
      const hm = x.made(5);
      assert.deepEqual(table.get(hm), { made: 5 }, "an import's reference result stored");
      assert.equal(x.nothing(), -1, 'a null result of an import');
      const hs = x.swap_pair(x.store(o.a), hb);
      assert.equal(table.get(hs).pair[0], o.b);
      assert.equal(table.get(hs).pair[1], o.a);
      const k = s.objects('k0', 'k1', 'k2', 'k3');
      x.keep_all(k.k0, k.k1, k.k2, k.k3);
      x.log_kept(1);
      x.drop_kept(2);
      x.log_kept(2);
      assert.deepEqual(
        env.log.filter((e) => e[1] === 'log').slice(-5).map((e) => e[2]),
        [[k.k1, 1], [k.k2, 2], [k.k3, 3], [null, 2], [k.k3, 3]],
        'handles kept in linear memory give the references back; the null handle gives null',
      );
    },
  },
  'pieces.cpp': {
    exports: [
      'forget: (i32) -> ()',
      'keep: (externref) -> (i32)',
      'load: (i32) -> (externref)',
      'log_both: (i32, i32, i32) -> ()',
      'moves: (externref, externref) -> (i32)',
      'null_handle: () -> (i32)',
      'pair: (i32, externref, externref) -> (externref)',
      'recall: (i32) -> (externref)',
      'release: (i32) -> ()',
      'remember: (i32, externref) -> ()',
      'resets: (externref, externref, i32) -> (i32)',
      'scoped: (externref) -> ()',
      'store: (externref) -> (i32)',
      'wide: (externref, i32) -> (i32)',
    ],
    scenario(env) {
      const { x, table } = env;
      const { o, hb } = common(env);
      const size = table.length;
      x.scoped(o.a);
      assert.equal(table.length, size + 1, 'the slot took a new slot of the table');
      assert.equal(table.get(size), null, 'and dropped it at the end of its scope');
      const hk = x.keep(o.b);
      assert.equal(table.get(hk), o.b, 'a released slot leaves the reference stored');
      const hmove = x.moves(o.c, null);
      assert.equal(table.get(hmove), null, 'the last owner dropped it');
      const adopted = x.store(o.a);
      const hr = x.resets(o.a, o.c, adopted);
      assert.equal(table.get(hr), o.c, 'reset(ref) stores the new reference');
      assert.equal(table.get(adopted), null, 'the adopting slot dropped the handle');
      x.log_both(hb, hk, 3);
      x.remember(0, o.a);
      x.remember(1, o.b);
      x.remember(0, o.c);
      assert.equal(x.recall(0), o.c);
      assert.equal(x.recall(1), o.b);
      assert.equal(x.recall(2), null, 'an empty slot gives the null reference');
      x.forget(1);
      assert.equal(x.recall(1), null);
    },
  },
  // A C file and a C++ file in one module: the same four imports, one import
  // each, and handles stored by one half are used by the other.
  'mixed.cpp': {
    exports: [
      'c_log: (i32) -> ()',
      'c_store: (externref) -> (i32)',
      'cpp_load: (i32) -> (externref)',
      'cpp_take: (i32) -> ()',
    ],
    scenario(env) {
      const { x, table } = env;
      const o = s.objects('a');
      const h = x.c_store(o.a);
      assert.equal(x.cpp_load(h), o.a);
      x.c_log(h);
      x.cpp_take(h);
      assert.equal(table.get(h), null, 'the C++ slot dropped what C stored');
      assert.deepEqual(
        env.log.filter((e) => e[1] === 'log').map((e) => e[2]),
        [[o.a, 1], [o.a, 2], [o.a, 3]],
      );
    },
  },
};

for (const [guest, row] of Object.entries(ROWS)) {
  for (const level of Object.keys(s.LEVELS)) {
    test(`${guest} [${level}]`, () => {
      const input = s.guestPath(guest, level);
      s.runBoth(input, host, row.scenario);
      const output = s.processed(input, false);
      assert.deepEqual(s.exportSignatures(output), row.exports);
      const imports = WebAssembly.Module.imports(output).map((i) => `${i.module}.${i.name}`);
      assert.equal(new Set(imports).size, imports.length, 'no import twice');
    });
  }
}
