// Guests that really run: each guest of the table is processed with every
// command-line variant, validated, instantiated in Node with JavaScript
// objects as references, and driven through its exports. A row names the
// guest, the signatures its output must have, the host imports it gets and
// what running it must show; `patterns` are regular expressions over the
// guest's own code as wabt prints it, to show that the compiler really
// emitted what the row is about. The guests in C also run through wasm-opt
// -O2, before processing and after it, and must behave the same.
'use strict';

const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { test } = require('node:test');
const s = require('./support.js');

const trap = { name: 'RuntimeError' };
const byNumber = (p, q) => p - q;

// The table guest's story, the same for every variant: the slot rules of
// the replacement functions.
function runTable(x, ctx) {
  const t = x.externrefs;
  const o = s.objects('a', 'b', 'c', 'd', 'e', 'f', 'g', 'h', 'i');
  assert.equal(x.store(null), -1, 'null gives -1');
  assert.equal(t.length, 0, 'and stores nothing');
  assert.equal(x.store(o.a), 0, 'the first insert into an empty table');
  assert.equal(t.length, 1, 'grows it to one slot');
  assert.equal(x.store(o.b), 1, 'a full table grows by one');
  assert.equal(x.store(o.c), 2);
  assert.equal(x.store(o.d), 3);
  assert.equal(t.length, 4);
  assert.equal(x.load(2), o.c);
  assert.equal(x.load(-1), null, 'get(-1) is null');
  for (const [h, obj] of [[1, o.b], [2, o.c], [0, o.a]]) {
    ctx.expectDrop = { h, obj };
    x.release(h);
    assert.equal(t.get(h), null, `slot ${h} is free after the drop`);
  }
  assert.deepEqual(ctx.drops, ctx.hooked ? [o.b, o.c, o.a] : [], 'the hook sees every dropped reference');
  assert.equal(x.store(o.e), 2, 'the highest free slot is reused');
  assert.equal(x.store(o.f), 1);
  assert.equal(x.store(o.g), 0);
  assert.equal(x.store(o.h), 4, 'no slot free: the table grows');
  assert.equal(x.store(null), -1);
  assert.equal(t.length, 5);
  ctx.expectDrop = null;
  for (const h of [5, 100, -2]) assert.throws(() => x.load(h), trap, `get(${h}) outside the table traps`);
  for (const h of [5, 100, -1, -2]) assert.throws(() => x.release(h), trap, `drop(${h}) outside the table traps`);
  assert.equal(ctx.drops.length, ctx.hooked ? 3 : 0, 'a trapping drop does not reach the hook');
  assert.deepEqual(
    [0, 1, 2, 3, 4].map((i) => t.get(i)),
    [o.g, o.f, o.e, o.d, o.h],
    'the table after the traps',
  );
  assert.equal(x.store(o.i), 5, 'a trapping drop frees nothing');
  assert.equal(x.add(2, 3), 5);
}

const GUESTS = [
  {
    guest: 'table',
    exports: {
      store: '(externref) -> (i32)',
      load: '(i32) -> (externref)',
      release: '(i32) -> ()',
      add: '(i32, i32) -> (i32)',
    },
    run: runTable,
  },
  {
    guest: 'nodrop',
    exports: { store: '(externref) -> (i32)', load: '(i32) -> (externref)' },
    run(x) {
      const o = s.objects('a', 'b');
      assert.equal(x.store(o.a), 0);
      assert.equal(x.store(o.b), 1);
      assert.equal(x.load(1), o.b);
    },
  },
  {
    guest: 'imports',
    patterns: { combine_made: /call \$make\n\s*local\.set (\d+)\n[^]*call \$weigh\n\s*local\.get \1\n/ },
    imports: {
      'host::combine': '(externref, i32, externref) -> (externref)',
      'host::make': '(i32) -> (externref)',
      'host::weigh': '(externref, i32) -> (i32)',
    },
    exports: {
      relay: '(externref, i32, externref) -> (externref)',
      made: '(i32) -> (i32)',
      weigh_stored: '(i32, i32) -> (i32)',
      combine_made: '(i32, i32) -> (i32)',
    },
    host(ctx) {
      return {
        combine: (first, n, second) => {
          ctx.calls.push(['combine', first, n, second]);
          return { combined: [first, n, second] };
        },
        make: (n) => ({ made: n }),
        weigh: (value, scale) => {
          ctx.calls.push(['weigh', value, scale]);
          return 10 * scale;
        },
      };
    },
    run(x, ctx) {
      const o = s.objects('a', 'b');
      const r = x.relay(o.a, 7, o.b);
      assert.deepEqual(ctx.calls, [['combine', o.a, 7, o.b]], 'the references reach the import as they are');
      assert.equal(r.combined[0], o.a);
      assert.equal(r.combined[2], o.b);
      const h = x.made(5);
      assert.deepEqual(x.externrefs.get(h), { made: 5 });
      ctx.calls.length = 0;
      assert.equal(x.weigh_stored(h, 3), 30);
      assert.equal(ctx.calls[0][1], x.externrefs.get(h));
      ctx.calls.length = 0;
      const c = x.externrefs.get(x.combine_made(h, 2));
      const stored = x.externrefs.get(h);
      const fresh = c.combined[0];
      assert.deepEqual(c.combined, [{ made: 2 }, 30, stored]);
      assert.equal(c.combined[2], stored);
      assert.deepEqual(ctx.calls.slice(0, 2), [['weigh', stored, 2], ['weigh', fresh, 1]]);
      assert.equal(ctx.calls[1][1], fresh, 'the import result kept in a local');
    },
  },
  {
    guest: 'juggle',
    // Both references live in locals through the loop.
    patterns: { juggle: /call \$xr_get\n\s*local\.set 3\n[^]*call \$xr_get\n\s*local\.set 4\n[^]*loop[^]*local\.get 4\n\s*local\.get 3\n\s*call \$check/ },
    exports: { juggle: '(i32, i32, i32) -> (i32)' },
    host(ctx) {
      return {
        // Drops both handles and fills their slots with other objects, so a
        // handle kept instead of the reference would now name a stranger.
        churn(step) {
          const x = ctx.exports;
          const handles = [ctx.ha, ctx.hb];
          for (const h of handles) x.release(h);
          const again = [x.store({ stranger: step }), x.store({ stranger: -step })];
          assert.deepEqual(again.sort(byNumber), handles.sort(byNumber), 'the same slots are filled again');
        },
        check(step, first, second) {
          const { a, b } = ctx.o;
          const want = [[a, b], [b, a], [a, a]][step % 3];
          assert.equal(first, want[0], `step ${step}: first`);
          assert.equal(second, want[1], `step ${step}: second`);
          ctx.checks++;
        },
      };
    },
    run(x, ctx) {
      ctx.o = s.objects('a', 'b');
      ctx.checks = 0;
      ctx.ha = x.store(ctx.o.a);
      ctx.hb = x.store(ctx.o.b);
      assert.equal(x.juggle(ctx.ha, ctx.hb, 10), 4);
      assert.equal(ctx.checks, 10);
    },
  },
  {
    guest: 'swap',
    // clang -O2 swaps the two references by copying them from local to
    // local; every copy carries a reference.
    patterns: { swap: /local\.get (\d+)\n\s*local\.set (\d+)\n\s*local\.get \d+\n\s*local\.set \1\n/ },
    exports: { swap: '(i32, i32, i32) -> ()' },
    imports: { 'host::check': '(i32, externref, externref) -> ()' },
    host(ctx) {
      return {
        check(step, first, second) {
          const { a, b } = ctx.o;
          assert.equal(first, step % 2 ? b : a, `step ${step}: first`);
          assert.equal(second, step % 2 ? a : b, `step ${step}: second`);
          ctx.checks++;
        },
      };
    },
    run(x, ctx) {
      ctx.o = s.objects('a', 'b');
      ctx.checks = 0;
      const t = x.externrefs;
      x.swap(t.grow(1, ctx.o.a), t.grow(1, ctx.o.b), 7);
      assert.equal(ctx.checks, 7);
    },
  },
  {
    guest: 'patterns',
    patterns: {
      prologue: /global\.set \$__stack_pointer\n\s*call \$xr_guard\n/,
      reuse_param: /local\.get 0\n\s*call \$xr_get\n\s*local\.set 0\n/,
      one_local: /call \$tick\n\s*local\.tee 0\n[^]*call \$xr_get\n\s*local\.set 0\n[^]*call \$tick\n\s*local\.tee 0\n/,
      keep: /local\.get 0\n\s*call \$xr_insert\n\s*local\.set 0\n/,
      keep_tee: /local\.get 0\n\s*call \$xr_insert\n\s*local\.tee 0\n/,
      pick: /call \$xr_get\n\s*local\.get \d\n\s*call \$xr_get\n\s*local\.get 0\n\s*select\n/,
    },
    exports: {
      prologue: '(i32) -> (i32)',
      reuse_param: '(i32) -> ()',
      one_local: '(i32) -> (i32)',
      keep: '(externref) -> (i32)',
      keep_tee: '(externref) -> (i32)',
      pick: '(i32, i32, i32) -> ()',
    },
    imports: { 'host::touch': '(externref) -> ()' },
    host(ctx) {
      return {
        touch: (value) => ctx.touched.push(value),
        tick: (n) => (ctx.ticks.push(n), n),
        fill(ptr, n) {
          const words = new Int32Array(ctx.exports.memory.buffer, ptr, n);
          for (let i = 0; i < n; i++) words[i] = 100 + i;
        },
      };
    },
    run(x, ctx) {
      const o = s.objects('a', 'b', 'c');
      const t = x.externrefs;
      const ha = t.grow(1, o.a);
      const hb = t.grow(1, o.b);
      const cases = [
        ['prologue', () => x.prologue(ha), 101, [100], [o.a]],
        ['reuse_param', () => x.reuse_param(hb), undefined, [0], [o.b]],
        ['one_local', () => x.one_local(ha), 3, [ha, ha, 2, 3, 3], [o.a]],
        ['pick then', () => x.pick(1, ha, hb), undefined, [], [o.a]],
        ['pick else', () => x.pick(0, ha, hb), undefined, [], [o.b]],
      ];
      for (const [name, call, result, ticks, touched] of cases) {
        ctx.ticks = [];
        ctx.touched = [];
        assert.equal(call(), result, name);
        assert.deepEqual(ctx.ticks, ticks, `${name}: ticks`);
        assert.deepEqual(ctx.touched, touched, `${name}: touched`);
        assert.equal(ctx.touched[0], touched[0], `${name}: the very object`);
      }
      for (const [name, ticks] of [['keep', (h) => [0, h]], ['keep_tee', (h) => [h, h]]]) {
        ctx.ticks = [];
        const h = x[name](o.c);
        assert.equal(t.get(h), o.c, name);
        assert.deepEqual(ctx.ticks, ticks(h), `${name}: the handle reaches the later reads`);
      }
    },
  },
  {
    guest: 'handmade',
    exports: {
      store: '(externref) -> (i32)',
      tail_drop: '(i32) -> ()',
      tee_chain: '(i32) -> ()',
      caught: '(i32) -> ()',
      late_mark: '(i32) -> ()',
      tail_mark: '() -> ()',
    },
    host(ctx) {
      return {
        touch: (value) => ctx.touched.push(value),
        tick(n) {
          if (n === -1) throw new Error('thrown by the host');
        },
      };
    },
    run(x, ctx) {
      const o = s.objects('a', 'b');
      const ha = x.store(o.a);
      const hb = x.store(o.b);
      const cases = [
        ['tee_chain', () => x.tee_chain(ha), [o.a, o.a]],
        ['caught', () => x.caught(hb), [o.b]],
        ['late_mark', () => x.late_mark(ha), [o.a]],
      ];
      for (const [name, call, touched] of cases) {
        ctx.touched = [];
        call();
        assert.deepEqual(ctx.touched, touched, name);
        touched.forEach((v, i) => assert.equal(ctx.touched[i], v, `${name}: the very object`));
      }
      // The guard import is gone with its tail call: the module links without it.
      assert.equal(x.tail_mark(), undefined);
      ctx.expectDrop = { h: hb, obj: o.b };
      x.tail_drop(hb);
      assert.equal(x.externrefs.get(hb), null, 'the tail call reached drop');
      assert.deepEqual(ctx.drops, ctx.hooked ? [o.b] : []);
      assert.equal(x.store(o.b), hb);
    },
  },
  {
    guest: 'ref_func',
    exports: { publish: '(externref) -> ()' },
    run(x) {
      const o = s.objects('a');
      x.publish(o.a);
      // The table holds the replacement: it stores a reference and gives its handle.
      const insert = x.fns.get(0);
      assert.equal(insert(o.a), 0);
      assert.equal(x.externrefs.get(0), o.a);
      assert.equal(insert(null), -1);
    },
  },
];

for (const row of GUESTS) {
  const input = new WebAssembly.Module(fs.readFileSync(s.guestModule(row.guest)));
  const importsDrop = WebAssembly.Module.imports(input).some((i) => i.module === 'externref' && i.name === 'drop');
  const inC = fs.existsSync(path.join(__dirname, 'guest', `${row.guest}.c`));
  const pipelines = inC ? Object.keys(s.PIPELINES) : ['compiled'];
  for (const pipeline of pipelines)
    for (const variant of Object.keys(s.VARIANTS)) {
      const optimised = pipeline !== 'compiled';
      const name = optimised ? `${row.guest} [${variant}, ${pipeline}]` : `${row.guest} [${variant}]`;
      const skip = row.skip || (optimised && !s.config.wasmOpt && 'wasm-opt not found');
      test(name, { skip }, () => {
        // The patterns are about the compiler's own output.
        if (row.patterns && !optimised) {
          const functions = s.guestFunctions(row.guest);
          for (const [name, pattern] of Object.entries(row.patterns))
            assert.match(functions[name] || '', pattern, `clang emits the pattern of ${name}`);
        }

        const module = s.processed(row.guest, variant, pipeline);
        const imports = s.importSignatures(module);
        const exports = s.exportSignatures(module);
        for (const [name, sig] of Object.entries(row.exports)) assert.equal(exports[name], sig, `export ${name}`);
        for (const [name, sig] of Object.entries(row.imports || {})) assert.equal(imports[name], sig, `import ${name}`);
        assert.deepEqual(Object.keys(imports).filter((k) => k.startsWith('externref::')), []);
        const hooked = variant.endsWith('hook') && importsDrop;
        assert.equal(imports['host::on_drop'], hooked ? '(externref) -> ()' : undefined, 'the drop hook import');

        const ctx = { variant, hooked, drops: [], calls: [], expectDrop: null, exports: null };
        const host = row.host ? row.host(ctx) : {};
        host.on_drop = (value) => {
          // Called with the stored object while it is still in its slot.
          if (ctx.expectDrop) {
            assert.equal(value, ctx.expectDrop.obj, 'the hook receives the stored object');
            assert.equal(ctx.exports.externrefs.get(ctx.expectDrop.h), value, 'before the slot is cleared');
          }
          ctx.drops.push(value);
        };
        ctx.exports = s.instantiate(module, { host });
        row.run(ctx.exports, ctx);
      });
    }
}

// A processed module uses reference types; an optimiser that runs after the
// tool has to be told so.
test('wasm-opt after processing needs reference types enabled', { skip: !s.config.wasmOpt && 'wasm-opt not found' }, () => {
  const r = s.processGuest('table', 'default');
  assert.equal(r.status, 0, r.stderr);
  const plain = s.run(s.config.wasmOpt, [r.out, '-O2', '-o', `${r.out}.opt`]);
  assert.notEqual(plain.status, 0);
  assert.match(plain.stderr.toString(), /unexpected false: all used types should be allowed/);
  assert.match(plain.stderr.toString(), /Fatal: error validating input/);
});
