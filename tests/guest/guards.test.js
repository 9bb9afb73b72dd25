// The guard placement. With ZARVANE_GUARD() every guard of guards.c and
// guards.cpp is accepted at every optimisation level and the guests behave
// like the unprocessed ones on the handle host. Built with a plain call of
// the guard import instead (-DNAIVE_GUARD), each of the tricky exports has
// its guard misplaced at some level, and zarvane-cli rejects the build at
// every level: the functions are tricky, the header is what makes them work.
'use strict';

const assert = require('node:assert/strict');
const { test } = require('node:test');
const s = require('./support.js');

// For every function of a module (by its export name where it has one), the
// placement of each guard call: 'ok' at the top level as the first
// instruction or right after a global.set, 'misplaced' otherwise.
function guardPlacements(file) {
  const text = s.run(s.config.wasm2wat, [file]).stdout;
  const guard = text.match(/\(import "externref" "guard" \(func \$(\S+)/);
  if (!guard) return {};
  const exported = Object.fromEntries([...text.matchAll(/\(export "([^"]+)" \(func \$(\S+)\)\)/g)].map((m) => [m[2], m[1]]));
  const out = {};
  for (const m of text.matchAll(/^ {2}\(func \$(\S+) [^\n]*\n((?: {4}[^\n]*\n)*)/gm)) {
    const lines = m[2].split('\n').filter((l) => l.trim() && !l.trim().startsWith('(local'));
    lines.forEach((line, i) => {
      if (line.trim() !== `call $${guard[1]}`) return;
      const topLevel = !line.startsWith('     ');
      const afterSet = i === 0 || lines[i - 1].trim().startsWith('global.set');
      (out[exported[m[1]] || m[1]] ||= []).push(topLevel && afterSet ? 'ok' : 'misplaced');
    });
  }
  return out;
}

function host(env) {
  return {
    touch() {},
    tick() {},
    peek: (at) => new Int32Array(env.memory.buffer, at, 1)[0],
  };
}

function scenario(env) {
  const { x } = env;
  const o = s.objects('a', 'b');
  const ha = x.store(o.a);
  const hb = x.store(o.b);
  x.setup(3, 7, 2, hb);
  x.tagged(ha, 13, 2);
  assert.equal(x.noded(3, 4), 8);
  x.clamped(hb, 3);
  x.clamped(hb, -2);
  x.loop(ha, 3);
  x.once(hb);
  if (x.addressed) x.addressed(ha, 42);
  if (x.depth) assert.equal(x.depth(hb, 4), 4);
  if (x.scaled) x.scaled(ha, 2);
  const touched = env.log.filter((e) => e[1] === 'touch').map((e) => e[2]);
  assert.deepEqual(touched.slice(0, 2), [[o.a, 15], [o.a, 16]], 'TAGS[13 % 8] + i');
  assert.equal(touched[0][0], o.a, 'the very object');
  assert.equal(touched.filter((t) => t[0] === o.b).length >= 8, true);
}

const GUESTS = {
  'guards.c': ['tagged', 'noded', 'clamped', 'loop', 'once', 'addressed'],
  'guards.cpp': ['tagged', 'noded', 'clamped', 'loop', 'scaled', 'once'],
};

for (const [guest, tricky] of Object.entries(GUESTS)) {
  for (const level of Object.keys(s.LEVELS)) {
    test(`${guest} [${level}]`, () => {
      const input = s.guestPath(guest, level);
      const placements = guardPlacements(input);
      for (const [fn, calls] of Object.entries(placements))
        assert.deepEqual(calls, calls.map(() => 'ok'), `the guard of ${fn} stands where it is accepted`);
      s.runBoth(input, host, scenario);
    });
  }

  test(`${guest} with a plain guard call`, () => {
    const misplaced = new Set();
    for (const level of Object.keys(s.LEVELS)) {
      const naive = s.guestPath(guest, level, '.naive');
      for (const [fn, calls] of Object.entries(guardPlacements(naive)))
        if (calls.includes('misplaced')) misplaced.add(fn);
      assert.match(s.rejection(naive), /incorrectly placed externref guard in /, `zarvane-cli rejects it at ${level}`);
    }
    for (const fn of tricky) assert.ok(misplaced.has(fn), `${fn} has its guard misplaced at some level`);
  });
}
