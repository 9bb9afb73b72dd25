// Guests that zarvane-cli must reject, with the exact report on standard
// error, status 1, and nothing written; with and without a drop hook and
// with either slot policy. The offsets in the messages come from
// wasm-objdump's reading of the guest, not from the tool. `patterns`, as in
// guests.test.js, show that clang emitted what the row is about.
'use strict';

const assert = require('node:assert/strict');
const { test } = require('node:test');
const s = require('./support.js');

const GUARD_CALL = /^call \d+ <(xr_guard|externref\.guard)>$/;
const guardAt = (guest, name) => s.offsetOf(guest, name, GUARD_CALL);

const REJECTED = [
  {
    guest: 'bad_guard_nested',
    patterns: { nested: /block[^\n]*\n\s*local\.get 0\n\s*i32\.eqz\n\s*br_if 0[^\n]*\n\s*call \$xr_guard\n\s*end/ },
    message: () => `incorrectly placed externref guard in nested at ${guardAt('bad_guard_nested', 'nested')}. ${s.TIP}`,
  },
  {
    guest: 'bad_guard_block',
    message: () => `incorrectly placed externref guard in (unnamed function) at ${guardAt('bad_guard_block', 'blocked')}. ${s.TIP}`,
  },
  {
    guest: 'bad_guard_late',
    message: () => `incorrectly placed externref guard in late at ${guardAt('bad_guard_late', 'late')}. ${s.TIP}`,
  },
  {
    guest: 'bad_guard_inlined',
    // The helper is gone: its guard call follows the caller's own call.
    patterns: { caller: /call \$tick\n\s*call \$xr_guard\n/ },
    absent: ['helper'],
    message: () => `incorrectly placed externref guard in caller at ${guardAt('bad_guard_inlined', 'caller')}. ${s.TIP}`,
  },
  {
    guest: 'bad_unguarded',
    patterns: { unguarded: /call \$xr_get\n\s*local\.set 0\n/ },
    message: () =>
      'unexpected call to an `externref`-returning function in unguarded at ' +
      `${s.firstOffset('bad_unguarded', 'unguarded')}. ${s.TIP}`,
  },
  {
    guest: 'bad_arity_import',
    message: () => 'unexpected arity for function `touch` imported from `host`: expected 3, got 1',
  },
  {
    guest: 'bad_arity_export',
    message: () => 'unexpected arity for function `store`: expected 1, got 2',
  },
  {
    guest: 'bad_table_callback',
    patterns: { made_some: /call_indirect/ },
    message: () =>
      'function `fresh` gets a new signature, but element segment 0 can put it in a table that `call_indirect` ' +
      `calls with its old type in made_some at ${s.offsetOf('bad_table_callback', 'made_some', /^call_indirect/)}. ` +
      'That call would trap; call the function directly, or keep it out of tables.',
  },
  {
    guest: 'bad_merged_exports',
    message: () =>
      'functions `echo` and `ident` are one function, recorded with different reference positions; a function has ' +
      'one signature. Give each a function of its own (an optimiser may merge functions with the same body, as ' +
      "wasm-opt's duplicate function elimination does).",
  },
  {
    guest: 'bad_i64_param',
    message: () => 'arg #1 of function `wide` has unexpected type; expected `i32`, got i64',
  },
];

for (const row of REJECTED) {
  test(row.guest, () => {
    const functions = s.guestFunctions(row.guest);
    for (const [name, pattern] of Object.entries(row.patterns || {}))
      assert.match(functions[name] || '', pattern, `clang emits the pattern of ${name}`);
    for (const name of row.absent || []) assert.equal(functions[name], undefined, `${name} is inlined`);

    const expected = row.report ? row.report() : s.processingFailure(row.message());
    for (const variant of Object.keys(s.VARIANTS)) {
      const r = s.processGuest(row.guest, variant);
      assert.equal(r.stderr, expected, `${variant}: the report`);
      assert.equal(r.status, 1, `${variant}: the status`);
      assert.equal(r.stdout.length, 0, `${variant}: nothing on standard output`);
      assert.equal(r.written, false, `${variant}: no output file`);
    }
  });
}
