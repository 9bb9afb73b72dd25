// The slot allocation of the insert replacement, the default (`--slots scan`,
// the scan from the top of the table) against `--slots watermark`: a seeded
// random trace of inserts, drops and gets must give the same handle for
// every insert and the same table contents at every step, both equal to a
// model of the rule (the free slot with the highest index, else grow by
// one). When the host nulls slots through the exported table itself, the
// default still takes the highest free slot; the watermark may choose
// another free one, but every handle must keep naming what was stored under
// it.
//
// The seed can be changed with ZARVANE_E2E_SEED; a failure names it.
'use strict';

const assert = require('node:assert/strict');
const { test } = require('node:test');
const s = require('./support.js');

const SEED = Number(process.env.ZARVANE_E2E_SEED || 0x5eed);

// mulberry32: small, fast, and the same sequence on every machine.
function random(seed) {
  let a = seed >>> 0;
  return () => {
    a = (a + 0x6d2b79f5) >>> 0;
    let t = a;
    t = Math.imul(t ^ (t >>> 15), t | 1);
    t ^= t + Math.imul(t ^ (t >>> 7), t | 61);
    return ((t ^ (t >>> 14)) >>> 0) / 4294967296;
  };
}

function instance(variant) {
  return s.instantiate(s.processed('table', variant), { host: { on_drop() {} } });
}

// What the table must hold: the rule written out, slot by slot.
class Model {
  constructor() {
    this.slots = [];
  }
  insert(value) {
    if (value === null) return -1;
    for (let i = this.slots.length - 1; i >= 0; i--)
      if (this.slots[i] === null) {
        this.slots[i] = value;
        return i;
      }
    this.slots.push(value);
    return this.slots.length - 1;
  }
}

// Live handles, with removal of a random one in constant time.
class Live {
  constructor() {
    this.handles = [];
  }
  add(h) {
    this.handles.push(h);
  }
  take(rand) {
    const i = Math.floor(rand() * this.handles.length);
    const h = this.handles[i];
    this.handles[i] = this.handles[this.handles.length - 1];
    this.handles.pop();
    return h;
  }
  pick(rand) {
    return this.handles[Math.floor(rand() * this.handles.length)];
  }
  get size() {
    return this.handles.length;
  }
}

function sameContents(tables, model, where) {
  for (const t of tables) assert.equal(t.length, model.slots.length, `${where}: table size`);
  for (let i = 0; i < model.slots.length; i++)
    for (const t of tables) assert.equal(t.get(i), model.slots[i], `${where}: slot ${i}`);
}

// The share of inserts moves between phases, so that the table fills, drains
// and refills and the free slots lie anywhere in it.
const INSERT_SHARE = [0.7, 0.5, 0.3, 0.55];

test(`default and --slots watermark agree on 100000 random steps (seed ${SEED})`, () => {
  const a = instance('default');
  const b = instance('watermark');
  const tables = [a.externrefs, b.externrefs];
  const model = new Model();
  const live = new Live();
  const rand = random(SEED);
  for (let step = 0; step < 100000; step++) {
    const where = `step ${step}, seed ${SEED}`;
    const roll = rand();
    let touched = -1;
    if (roll < 0.2 && live.size) {
      const h = live.pick(rand);
      assert.equal(a.load(h), model.slots[h], `${where}: get`);
      assert.equal(b.load(h), model.slots[h], `${where}: get`);
    } else if (roll < 0.2 + 0.8 * INSERT_SHARE[Math.floor(step / 8000) % 4] || !live.size) {
      const value = rand() < 0.02 ? null : { step };
      const h = model.insert(value);
      assert.equal(a.store(value), h, `${where}: handle of the default`);
      assert.equal(b.store(value), h, `${where}: handle of the watermark`);
      if (h >= 0) live.add(h);
      touched = h;
    } else {
      const h = live.take(rand);
      a.release(h);
      b.release(h);
      model.slots[h] = null;
      touched = h;
    }
    for (const t of tables) assert.equal(t.length, model.slots.length, `${where}: table size`);
    if (touched >= 0) for (const t of tables) assert.equal(t.get(touched), model.slots[touched], `${where}: slot`);
    if (step % 1000 === 999) sameContents(tables, model, where);
  }
  sameContents(tables, model, 'the end');
  assert.equal(a.load(-1), null);
});

// The host frees some references by nulling their slots in the exported
// table instead of calling drop.
for (const variant of ['default', 'watermark']) {
  test(`${variant}: handles stay valid when the host nulls slots itself (seed ${SEED})`, () => {
    const x = instance(variant);
    const t = x.externrefs;
    const stored = [];
    const live = new Live();
    const rand = random(SEED + 1);
    for (let step = 0; step < 30000; step++) {
      const where = `step ${step}, seed ${SEED}`;
      const roll = rand();
      if (roll < 0.5 || live.size === 0) {
        const value = { step };
        const size = t.length;
        const h = x.store(value);
        assert.ok(h === size || (h >= 0 && h < size && !stored[h]), `${where}: slot ${h} was free`);
        if (variant === 'default') {
          // The scan finds every free slot, however it was freed.
          let highest = size;
          for (let i = size - 1; i >= 0; i--)
            if (!stored[i]) {
              highest = i;
              break;
            }
          assert.equal(h, highest, `${where}: the scan takes the highest free slot`);
        }
        stored[h] = value;
        live.add(h);
      } else if (roll < 0.8) {
        const h = live.take(rand);
        if (rand() < 0.5) x.release(h);
        else t.set(h, null);
        stored[h] = null;
      } else {
        const h = live.pick(rand);
        assert.equal(x.load(h), stored[h], `${where}: get`);
      }
      if (step % 1000 === 999)
        for (const h of live.handles) assert.equal(x.load(h), stored[h], `${where}: handle ${h}`);
    }
  });
}

// A slot that the host nulls through the exported table is free: the default
// takes it on the next insert. The watermark only looks below its mark,
// which inserts into a full table leave at -1, so it grows the table instead.
const HOST_NULLS = [
  {
    name: 'the host nulls slot 2 of 5',
    expected: { default: 2, watermark: 5 },
    steps(x, t, o) {
      assert.deepEqual(['a', 'b', 'c', 'd', 'e'].map((n) => x.store(o[n])), [0, 1, 2, 3, 4]);
      t.set(2, null);
    },
  },
  {
    name: 'the host nulls slot 0 after a drop was refilled',
    expected: { default: 0, watermark: 4 },
    steps(x, t, o) {
      assert.deepEqual([x.store(o.a), x.store(o.b), x.store(o.c)], [0, 1, 2]);
      x.release(1);
      assert.equal(x.store(o.d), 1, 'the dropped slot');
      assert.equal(x.store(o.e), 3, 'no free slot: grow');
      t.set(0, null);
    },
  },
];
for (const row of HOST_NULLS)
  for (const [variant, expected] of Object.entries(row.expected)) {
    test(`${variant}: ${row.name}, then an insert`, () => {
      const x = instance(variant);
      const t = x.externrefs;
      const o = s.objects('a', 'b', 'c', 'd', 'e', 'f');
      row.steps(x, t, o);
      const size = t.length;
      assert.equal(x.store(o.f), expected);
      assert.equal(t.get(expected), o.f);
      assert.equal(t.length, expected === size ? size + 1 : size);
    });
  }

// Where the table cannot grow (the engine's limit, here lowered to 8
// slots), a slot the host nulled is taken by either policy; the watermark
// scans the whole table before it traps.
for (const variant of ['default', 'watermark']) {
  test(`${variant}: at the table's limit, a slot the host nulled is taken`, () => {
    const { out } = s.processGuest('table', variant);
    const script = `
      const x = new WebAssembly.Instance(new WebAssembly.Module(require('fs').readFileSync(process.argv[1])),
                                         { host: { on_drop() {} } }).exports;
      const handles = [];
      for (let i = 0; i < 8; i++) handles.push(x.store({ i }));
      x.externrefs.set(3, null);
      const taken = x.store({ i: 8 });
      let full;
      try { x.store({ i: 9 }); } catch (e) { full = e.constructor.name; }
      console.log(JSON.stringify({ handles, taken, full, size: x.externrefs.length }));`;
    const r = s.run(process.execPath, ['--wasm-max-table-size=8', '-e', script, out]);
    assert.equal(r.stderr, '');
    assert.deepEqual(JSON.parse(r.stdout.toString()), {
      handles: [0, 1, 2, 3, 4, 5, 6, 7],
      taken: 3,
      full: 'RuntimeError',
      size: 8,
    });
  });
}
