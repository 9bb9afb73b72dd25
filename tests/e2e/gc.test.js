// A guest linked with code that uses garbage collection (guest/gc_linked.wat),
// run in Node 26: processed with every command-line variant, accepted by our
// reader and by V8, and driven through the same story as the unprocessed
// guest, whose host keeps the references behind i32 handles itself. Both
// must show the same results, handles and references. A reference kept in a
// struct field (guest/gc_field.wat) is rejected like one kept in memory.
'use strict';

const assert = require('node:assert/strict');
const fs = require('node:fs');
const { test } = require('node:test');
const s = require('./support.js');

const GUEST = 'gc_linked';

// The story, on an API of references: what each call returned and which
// references the host was given.
function story(api, o) {
  const seen = [];
  const touched = () => api.touched.splice(0);
  const ha = api.keep(o.a);
  const hb = api.keep(o.b);
  seen.push(['keep', ha, hb]);
  seen.push(['classify 3', api.classify(o.c, 3), touched()]);
  seen.push(['classify 4', api.classify(o.a, 4), touched()]);
  seen.push(['show', api.show(hb, 4), touched()]);
  api.release(ha);
  const hc = api.keep(o.c);
  seen.push(['keep after release', hc]);
  seen.push(['show again', api.show(hc, 1), touched()]);
  seen.push(['count', api.count(5)]);
  return seen;
}

const weigh = (n) => n * 10;

// The processed guest: references go in and out as they are.
function processedApi(module) {
  const api = { touched: [] };
  const x = s.instantiate(module, { host: { touch: (r) => api.touched.push(r), weigh, on_drop() {} } });
  return Object.assign(api, { keep: x.keep, release: x.release, classify: x.classify, show: x.show, count: x.count });
}

// The unprocessed guest with a host that gives each object a number and
// keeps the guest's handles in slots, as the processed module's table does:
// the free slot with the highest index, else one more slot.
function handleHostApi(module) {
  const api = { touched: [] };
  const ids = new Map();
  const objects = [null];
  const number = (obj) => {
    if (!ids.has(obj)) ids.set(obj, objects.push(obj) - 1);
    return ids.get(obj);
  };
  const slots = [];
  const externref = {
    insert(id) {
      if (id === 0) return -1;
      let h = slots.length - 1;
      while (h >= 0 && slots[h] !== 0) h--;
      if (h < 0) h = slots.push(0) - 1;
      slots[h] = id;
      return h;
    },
    get: (h) => (h === -1 ? 0 : slots[h]),
    drop(h) {
      slots[h] = 0;
    },
    guard() {},
  };
  const x = s.instantiate(module, { externref, host: { touch: (id) => api.touched.push(objects[id]), weigh } });
  return Object.assign(api, {
    keep: (obj) => x.keep(number(obj)),
    release: x.release,
    classify: (obj, n) => x.classify(number(obj), n),
    show: x.show,
    count: x.count,
  });
}

const expected = (o) => [
  ['keep', 0, 1],
  ['classify 3', 30, [o.c]],
  ['classify 4', 11, [o.a]],
  ['show', 14, [o.b, o.b, o.b, o.b]],
  ['keep after release', 0],
  ['show again', 0, [o.c]],
  ['count', 1056],
];

test('the unprocessed guest tells the story', () => {
  const o = s.objects('a', 'b', 'c');
  const module = new WebAssembly.Module(fs.readFileSync(s.guestModule(GUEST)));
  assert.deepEqual(story(handleHostApi(module), o), expected(o));
});

for (const variant of Object.keys(s.VARIANTS)) {
  test(`${GUEST} [${variant}]`, () => {
    const r = s.processGuest(GUEST, variant);
    assert.equal(r.stderr, '', 'zarvane-cli succeeds');
    assert.equal(r.status, 0);
    // Our reader accepts the output (it has no records left to process).
    const again = s.run(s.config.cli, [r.out, '-o', `${r.out}.again.wasm`]);
    assert.equal(again.stderr, '', 'our reader accepts the output');
    const bytes = fs.readFileSync(r.out);
    assert.ok(WebAssembly.validate(bytes), 'V8 accepts the output');
    const module = new WebAssembly.Module(bytes);
    assert.deepEqual(s.exportSignatures(module), {
      keep: '(externref) -> (i32)',
      release: '(i32) -> ()',
      classify: '(externref, i32) -> (i32)',
      show: '(i32, i32) -> (i32)',
      bump: '(i32) -> (i32)',
      count: '(i32) -> (i32)',
    });

    const o = s.objects('a', 'b', 'c');
    const seen = story(processedApi(module), o);
    assert.deepEqual(seen, expected(o));
    // The very objects, not copies.
    assert.equal(seen[1][2][0], o.c);
    assert.equal(seen[3][2][3], o.b);
  });
}

test('a reference kept in a struct field is rejected', () => {
  const r = s.processGuest('gc_field', 'default');
  assert.equal(r.status, 1);
  assert.equal(r.written, false);
  assert.match(
    r.stderr,
    /^Error: failed processing module\n\nCaused by:\n {4}reference used as an integer by `struct\.new` in box at \d+\. /,
  );
});
