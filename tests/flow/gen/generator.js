// Random guest modules whose one interesting function, "run", moves host
// references (i32 handles in the guest) through random structured control
// flow: if/else joins, blocks left by br, br_if and br_table with values,
// counted loops with back edges and loop parameters, early returns, copies
// between locals, local.tee, select, block results and parameters, legacy
// try/catch and try_table.
//
// The generator keeps, for every local, what it may hold at the current
// point ("unset": the zero of function entry, "int", "ref", or "mixed"),
// merging at joins, so that it reads a local as a reference only where every
// path left one there (or left it unset: the entry zero is the null
// reference) and as an integer only where every path left an integer. The
// functions are therefore meaningful guests: a sound processor can rewrite
// each of them. Inside a loop a local that holds a reference or an integer
// at the loop head keeps that kind, so the head needs no fixed point.
'use strict';

const { random } = require('../random.js');

// The imports, in function index order, with their "__externrefs" bits
// (parameters, then results) where they have a record.
const IMPORTS = [
  { module: 'externref', name: 'insert', id: 'insert', params: 1, results: 1 },
  { module: 'externref', name: 'get', id: 'get', params: 1, results: 1 },
  { module: 'externref', name: 'drop', id: 'drop', params: 1, results: 0 },
  { module: 'externref', name: 'guard', id: 'guard', params: 0, results: 0 },
  { module: 'host', name: 'make', id: 'make', params: 1, results: 1, refs: [0, 1] },
  { module: 'host', name: 'use', id: 'use', params: 2, results: 0, refs: [1, 0] },
  { module: 'host', name: 'weigh', id: 'weigh', params: 1, results: 1, refs: [1, 0] },
  { module: 'host', name: 'pick', id: 'pick', params: 3, results: 1, refs: [1, 1, 0, 1] },
  { module: 'host', name: 'cond', id: 'cond', params: 1, results: 1 },
  { module: 'host', name: 'tick', id: 'tick', params: 1, results: 0 },
];
const F = Object.fromEntries(IMPORTS.map((imp, i) => [imp.id, i]));
// Handles the scenario stores before it calls "run": slots 0 to 3.
const STORED = 4;

const BRANCHING = new Set(['block', 'if', 'try', 'try_table', 'func']);

function mergeKind(a, b) {
  if (a === b) return a;
  if (a === 'unset' && b !== 'mixed') return b;
  if (b === 'unset' && a !== 'mixed') return a;
  return 'mixed';
}

// States are arrays of kinds, one per local; null is "unreachable".
function merge(states) {
  let out = null;
  for (const s of states) {
    if (s === null) continue;
    out = out === null ? s.slice() : out.map((k, i) => mergeKind(k, s[i]));
  }
  return out;
}

class FunctionBuilder {
  constructor(rand, types, { params, result, guarded, prologue, exceptions }) {
    this.rand = rand;
    // Engines refuse a module that mixes legacy try and try_table.
    this.exceptions = exceptions;
    this.types = types;
    this.params = params;
    this.result = result;
    this.code = [];
    // Small functions too: one wrong read shows best where nothing else fails.
    this.fuel = rand.pick([6, 15, 30, 60, 120]) + rand.int(40);
    this.depth = 0;
    this.frames = [];
    this.locks = new Map();
    this.reserved = new Set();
    this.state = params.map((k) => k);
    this.localCount = params.length;
    this.pool = params.map((_, i) => i);
    const poolSize = 3 + rand.int(4);
    for (let i = 0; i < poolSize; i++) this.pool.push(this.newLocal('unset'));
    this.handles = [this.newLocal('unset', true), this.newLocal('unset', true)];
    this.frames.push({ kind: 'func', result, exits: [] });
    if (prologue) this.emit(['global.get', 0], ['i32.const', 16], ['i32.sub'], ['global.set', 0]);
    if (guarded) this.emit(['call', F.guard]);
  }

  newLocal(kind, reserved = false) {
    const index = this.localCount++;
    this.state.push(kind);
    if (reserved) this.reserved.add(index);
    return index;
  }

  get declaredLocals() {
    return this.localCount - this.params.length;
  }

  emit(...instrs) {
    for (const instr of instrs) {
      this.code.push(instr);
      this.fuel--;
      if (instr[0] === 'call' || instr[0] === 'throw') this.noteThrowPoint();
    }
  }

  // Every call or throw may end up in the handlers of the try bodies we are
  // in, with the locals as they are now.
  noteThrowPoint() {
    if (this.state === null) return;
    for (const f of this.frames) if (f.tryBody) f.throwStates.push(this.state.slice());
  }

  labelOf(frame) {
    return this.frames.length - 1 - this.frames.indexOf(frame);
  }

  readable(kind) {
    const out = [];
    this.state.forEach((k, i) => {
      if ((k === kind || k === 'unset') && !(kind === 'ref' && this.reserved.has(i))) out.push(i);
    });
    return out;
  }

  writable(kind) {
    return this.pool.filter((i) => !this.locks.has(i) || this.locks.get(i) === kind);
  }

  blockType(param, result) {
    if (!param) return result ? 'i32' : null;
    return { type: this.types.index(['i32'], result ? ['i32'] : []) };
  }

  choose(options) {
    const live = options.filter((o) => o[0] > 0);
    let roll = this.rand() * live.reduce((s, o) => s + o[0], 0);
    for (const [w, f] of live) {
      roll -= w;
      if (roll < 0) return f();
    }
    return live[live.length - 1][1]();
  }

  // Branch targets: every enclosing label but loops (whose back edges only
  // the loop counters take), with a given result kind.
  targets(result) {
    return this.frames.filter((f) => BRANCHING.has(f.kind) && f.result === result);
  }

  nested(fn) {
    this.depth++;
    try {
      return fn();
    } finally {
      this.depth--;
    }
  }

  cheap() {
    return this.fuel <= 0 || this.depth >= 5;
  }

  // ---- expressions: each pushes one value of the kind asked for ----

  expr(kind) {
    return kind === 'ref' ? this.refExpr() : this.intExpr();
  }

  refExpr() {
    const r = this.rand;
    const locals = this.readable('ref');
    const leaf = [
      [3, () => this.emit(['i32.const', r.int(STORED + 1) - 1], ['call', F.get])],
      [locals.length ? 5 : 0, () => this.emit(['local.get', r.pick(locals)])],
      [2, () => this.emit(['i32.const', r.int(50)], ['call', F.make])],
    ];
    if (this.cheap()) return this.choose(leaf);
    return this.nested(() =>
      this.choose([
        ...leaf,
        [2, () => (this.intExpr(), this.emit(['call', F.make]))],
        [1, () => this.emit(['local.get', r.pick(this.handles)], ['call', F.get])],
        [2, () => this.tee('ref')],
        [1, () => (this.refExpr(), this.refExpr(), this.intExpr(), this.emit(['call', F.pick]))],
        [2, () => this.select('ref')],
        [2, () => this.ifElse('ref')],
        [2, () => this.block('ref')],
        [this.targets('ref').length ? 2 : 0, () => this.brIfValue('ref')],
        [1, () => this.paramBlock('ref')],
        [1, () => this.paramLoop('ref')],
      ]),
    );
  }

  intExpr() {
    const r = this.rand;
    const locals = this.readable('int');
    const leaf = [
      [2, () => this.emit(['i32.const', r.int(7) - 1])],
      [locals.length ? 2 : 0, () => this.emit(['local.get', r.pick(locals)])],
      [3, () => this.cond()],
    ];
    if (this.cheap()) return this.choose(leaf);
    return this.nested(() =>
      this.choose([
        ...leaf,
        [2, () => (this.refExpr(), this.emit(['call', F.weigh]))],
        [1, () => (this.refExpr(), this.emit(['call', F.insert]))],
        [2, () => (this.intExpr(), this.intExpr(), this.emit([r.pick(['i32.add', 'i32.sub', 'i32.xor', 'i32.and', 'i32.lt_s'])]))],
        [1, () => (this.intExpr(), this.emit(['i32.eqz']))],
        [1, () => this.tee('int')],
        [1, () => this.select('int')],
        [1, () => this.ifElse('int')],
        [1, () => this.block('int')],
        [this.targets('int').length ? 1 : 0, () => this.brIfValue('int')],
        [0.5, () => this.paramBlock('int')],
        [0.5, () => this.paramLoop('int')],
      ]),
    );
  }

  // A host-chosen condition, 0 or 1 mostly.
  cond(n = 2) {
    this.emit(['i32.const', n], ['call', F.cond]);
  }

  condition() {
    return this.rand.chance(0.8) ? this.cond() : this.intExpr();
  }

  tee(kind) {
    const to = this.writable(kind);
    if (!to.length) return this.expr(kind);
    this.expr(kind);
    const l = this.rand.pick(to);
    this.emit(['local.tee', l]);
    if (this.state) this.state[l] = kind;
  }

  select(kind) {
    this.expr(kind);
    this.expr(kind);
    this.condition();
    this.emit(['select']);
  }

  open(kind, result, bt) {
    const frame = { kind, result, exits: [] };
    this.frames.push(frame);
    this.emit([kind, bt]);
    return frame;
  }

  close(frame, fallthrough = this.state) {
    this.emit(['end']);
    this.frames.pop();
    this.state = merge([fallthrough, ...frame.exits]) ?? this.deadState();
  }

  // After a construct that no path leaves, the code that follows is dead
  // but still typed: it goes on with every local unknown.
  deadState() {
    return Array.from({ length: this.localCount }, () => 'mixed');
  }

  // The value of a sequence of kind `result` (none when unreachable).
  finish(result) {
    if (this.state !== null && result) this.expr(result);
  }

  ifElse(result) {
    this.condition();
    const entry = this.state && this.state.slice();
    const frame = this.open('if', result, this.blockType(false, result));
    this.statements();
    this.finish(result);
    const thenEnd = this.state;
    let elseEnd = entry;
    if (result || this.rand.chance(0.6)) {
      this.emit(['else']);
      this.state = entry && entry.slice();
      this.statements();
      this.finish(result);
      elseEnd = this.state;
    }
    this.emit(['end']);
    this.frames.pop();
    this.state = merge([thenEnd, elseEnd, ...frame.exits]) ?? this.deadState();
  }

  block(result) {
    const frame = this.open('block', result, this.blockType(false, result));
    this.statements();
    this.finish(result);
    this.close(frame);
  }

  // A value of kind `given` goes into a block as its parameter.
  paramBlock(result) {
    const given = this.rand.pick(['ref', 'int']);
    this.expr(given);
    const frame = this.open('block', result, this.blockType(true, result));
    this.consume(given);
    this.statements();
    this.finish(result);
    this.close(frame);
  }

  // Takes the value on the stack into a local of its kind, or drops it.
  consume(kind) {
    const to = this.writable(kind);
    if (!to.length || this.rand.chance(0.15)) return this.emit(['drop']);
    const l = this.rand.pick(to);
    this.emit(['local.set', l]);
    if (this.state) this.state[l] = kind;
  }

  brIfValue(kind) {
    const target = this.rand.pick(this.targets(kind));
    this.expr(kind);
    this.condition();
    this.emit(['br_if', this.labelOf(target)]);
    if (this.state) target.exits.push(this.state.slice());
  }

  // ---- loops: counted, so that every run ends ----

  // Locals that hold a reference or an integer at the head keep that kind
  // in the body; the others count as unknown at the head.
  enterLoop() {
    const added = [];
    for (const l of this.pool) {
      if (this.locks.has(l)) continue;
      const k = this.state[l];
      if (k === 'ref' || k === 'int') {
        this.locks.set(l, k);
        added.push(l);
      } else this.state[l] = 'mixed';
    }
    return added;
  }

  leaveLoop(added) {
    for (const l of added) this.locks.delete(l);
  }

  counter() {
    const c = this.newLocal('int', true);
    this.emit(['i32.const', 1 + this.rand.int(3)], ['local.set', c]);
    return c;
  }

  // Counts down and goes round again while the count is positive.
  backEdge(loop) {
    const c = loop.counter;
    this.emit(['local.get', c], ['i32.const', 1], ['i32.sub'], ['local.tee', c], ['i32.const', 0], ['i32.gt_s']);
    this.emit(['br_if', this.labelOf(loop)]);
  }

  loop() {
    const counter = this.counter();
    const added = this.enterLoop();
    const frame = this.open('loop', null, null);
    frame.counter = counter;
    this.statements();
    if (this.state !== null) this.backEdge(frame);
    this.close(frame);
    this.leaveLoop(added);
  }

  // A loop that carries a value of kind `kind` round its back edge as its
  // parameter, and leaves the last one as its result.
  paramLoop(kind) {
    const counter = this.counter();
    this.expr(kind);
    const added = this.enterLoop();
    const frame = this.open('loop', null, this.blockType(true, kind));
    frame.counter = counter;
    frame.param = true;
    this.consume(kind);
    this.statements();
    if (this.state !== null) {
      this.expr(kind);
      this.backEdge(frame);
    }
    this.close(frame);
    this.leaveLoop(added);
  }

  // ---- exceptions ----

  tryCatch() {
    const result = this.rand.pick([null, null, 'int', 'ref']);
    const frame = this.open('try', result, this.blockType(false, result));
    frame.tryBody = true;
    frame.throwStates = [this.state.slice()];
    this.statements();
    this.finish(result);
    const bodyEnd = this.state;
    frame.tryBody = false;
    this.state = merge(frame.throwStates);
    if (this.rand.chance(0.7)) {
      this.emit(['catch', 0]);
      this.consume('int');
    } else this.emit(['catch_all']);
    this.statements();
    this.finish(result);
    this.close(frame, merge([bodyEnd, this.state]));
    if (result) this.consume(result);
  }

  // block $h (result i32)? (try_table (catch $e $h) | (catch_all $h) ...) ...
  tryTable() {
    const all = this.rand.chance(0.3);
    const handler = this.open('block', all ? null : 'int', this.blockType(false, !all));
    const frame = { kind: 'try_table', result: null, exits: [], tryBody: true, throwStates: [this.state.slice()] };
    this.frames.push(frame);
    this.emit(['try_table', null, [all ? ['catch_all', 0] : ['catch', 0, 0]]]);
    this.statements();
    frame.tryBody = false;
    handler.exits.push(...frame.throwStates);
    this.close(frame);
    if (!all) {
      if (this.state !== null) this.emit(['i32.const', -7]);
    } else this.statements();
    this.close(handler);
    if (!all && this.state !== null) this.consume('int');
  }

  // ---- statements ----

  // Statements until the count is reached, the code becomes unreachable or
  // the fuel runs out.
  statements() {
    const n = this.cheap() ? this.rand.int(2) : 1 + this.rand.int(4);
    for (let i = 0; i < n && this.state !== null; i++) this.nested(() => this.statement());
  }

  statement() {
    const r = this.rand;
    const inTry = this.frames.some((f) => f.tryBody);
    const refs = this.readable('ref');
    const loops = this.frames.filter((f) => f.kind === 'loop' && !f.param);
    const simple = [
      [6, () => this.set()],
      [4, () => (this.refExpr(), this.intExpr(), this.emit(['call', F.use]))],
      [1, () => (this.intExpr(), this.emit(['call', F.tick]))],
      [1, () => (this.expr(r.pick(['ref', 'int'])), this.emit(['drop']))],
      [1.5, () => this.stash()],
      [1, () => this.emit(['local.get', r.pick(this.handles)], ['call', F.drop])],
      // A read of a reference whose value goes nowhere.
      [refs.length ? 0.3 : 0, () => this.emit(['local.get', r.pick(refs)], ['i32.eqz'], ['drop'])],
    ];
    if (this.cheap()) return this.choose(simple);
    this.choose([
      ...simple,
      [3, () => this.ifElse(null)],
      [3, () => this.block(null)],
      [2, () => this.loop()],
      [this.exceptions === 'legacy' ? 1 : 0, () => this.tryCatch()],
      [this.exceptions === 'table' ? 1 : 0, () => this.tryTable()],
      [this.targets(null).length ? 2 : 0, () => this.brIf()],
      [loops.length ? 1 : 0, () => this.backEdge(r.pick(loops))],
      [this.depth > 1 ? 1.5 : 0.2, () => this.branchAway()],
      [inTry ? 2 : 0.1, () => (this.intExpr(), this.emit(['throw', 0]), (this.state = null))],
      [this.depth > 2 ? 0.1 : 0, () => (this.emit(['unreachable']), (this.state = null))],
    ]);
  }

  set() {
    const kind = this.rand.chance(0.6) ? 'ref' : 'int';
    const to = this.writable(kind);
    if (!to.length) return this.expr(kind), this.emit(['drop']);
    this.expr(kind);
    const l = this.rand.pick(to);
    this.emit(['local.set', l]);
    if (this.state) this.state[l] = kind;
  }

  // Keeps a reference in the table, its handle in a handle local.
  stash() {
    this.refExpr();
    const h = this.rand.pick(this.handles);
    this.emit(['call', F.insert], ['local.set', h]);
    this.state[h] = 'int';
  }

  brIf() {
    const target = this.rand.pick(this.targets(null));
    this.condition();
    this.emit(['br_if', this.labelOf(target)]);
    if (this.state) target.exits.push(this.state.slice());
  }

  // br, br_table or return, with a value where the target takes one.
  branchAway() {
    const r = this.rand;
    const kind = r.pick([null, 'int', 'ref']);
    const targets = this.targets(kind);
    if (!targets.length || r.chance(0.25)) {
      this.expr(this.result);
      this.emit(['return']);
    } else if (r.chance(0.5)) {
      const t = r.pick(targets);
      if (kind) this.expr(kind);
      this.emit(['br', this.labelOf(t)]);
      if (this.state) t.exits.push(this.state.slice());
    } else {
      const chosen = Array.from({ length: 1 + r.int(3) }, () => r.pick(targets));
      const fallback = r.pick(targets);
      if (kind) this.expr(kind);
      this.cond(chosen.length + 1);
      this.emit(['br_table', chosen.map((t) => this.labelOf(t)), this.labelOf(fallback)]);
      if (this.state) for (const t of [...chosen, fallback]) t.exits.push(this.state.slice());
    }
    this.state = null;
  }

  body() {
    this.statements();
    while (this.state !== null && this.fuel > 0 && this.rand.chance(0.7)) this.statements();
    this.finish(this.result);
    this.emit(['end']);
    return this.code;
  }
}

class Types {
  constructor() {
    this.list = [];
  }
  index(params, results) {
    const key = `${params}->${results}`;
    let i = this.list.findIndex((t) => `${t.params}->${t.results}` === key);
    if (i < 0) i = this.list.push({ params, results }) - 1;
    return i;
  }
}

const i32s = (n) => Array.from({ length: n }, () => 'i32');

function u32(n) {
  return [n & 0xff, (n >>> 8) & 0xff, (n >>> 16) & 0xff, (n >>> 24) & 0xff];
}

function str(s) {
  const b = [...Buffer.from(s, 'utf8')];
  return [...u32(b.length), ...b];
}

function recordBytes(module, name, refs) {
  const bits = new Array(Math.ceil(refs.length / 8)).fill(0);
  refs.forEach((set, i) => {
    if (set) bits[i >> 3] |= 1 << (i & 7);
  });
  return [...(module === null ? u32(0xffffffff) : str(module)), ...str(name), ...u32(refs.length), ...bits];
}

// The module of one seed, and what its "run" takes and gives:
// { module (description), params: ['int'|'ref'], result, guarded }.
function generate(seed) {
  const rand = random(seed);
  const types = new Types();
  const guarded = rand.chance(0.6);
  const params = guarded ? ['int', 'int'] : Array.from({ length: 1 + rand.int(3) }, () => rand.pick(['ref', 'int']));
  const result = guarded ? 'int' : rand.pick(['ref', 'int']);
  const fn = new FunctionBuilder(rand, types, {
    params,
    result,
    guarded,
    prologue: guarded && rand.chance(0.3),
    exceptions: rand.pick(['legacy', 'table']),
  });
  const body = fn.body();

  const imports = IMPORTS.map((imp) => ({ ...imp, type: types.index(i32s(imp.params), i32s(imp.results)) }));
  const records = [];
  for (const imp of IMPORTS) if (imp.refs) records.push(...recordBytes(imp.module, imp.name, imp.refs));
  records.push(...recordBytes(null, 'store', [true, false]));
  if (!guarded) records.push(...recordBytes(null, 'run', [...params.map((k) => k === 'ref'), result === 'ref']));
  const base = imports.length;
  const module = {
    types: types.list,
    imports,
    tags: [{ type: types.index(['i32'], []) }],
    globals: [{ init: 65536 }],
    functions: [
      { id: 'store', type: types.index(['i32'], ['i32']), locals: 0, body: [['local.get', 0], ['call', F.insert], ['end']] },
      { id: 'release', type: types.index(['i32'], []), locals: 0, body: [['local.get', 0], ['call', F.drop], ['end']] },
      { id: 'run', type: types.index(i32s(params.length), ['i32']), locals: fn.declaredLocals, body },
    ],
    exports: [
      { name: 'store', func: base },
      { name: 'release', func: base + 1 },
      { name: 'run', func: base + 2 },
    ],
    custom: [{ name: '__externrefs', bytes: records }],
  };
  return { module, params, result, guarded };
}

module.exports = { generate, STORED };
