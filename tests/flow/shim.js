// The i32-handle host of an unprocessed guest module: the imports
// externref.insert/get/drop/guard, kept with the same slot convention as the
// reference table of a processed module (a handle is a slot index, -1 is
// null, insert takes the free slot with the highest index or grows the table
// by one, drop calls the drop hook with the slot's value and frees the slot),
// and wrappers for the recorded imports and exports that turn the guest's
// i32 references into JavaScript values and back.
//
// An i32 reference of the guest is an id of this shim: 0 is null (the value
// of a local nobody wrote), every other value gets an id far above any slot
// index the first time it crosses, so that a handle used as a reference, or
// the other way round, shows as an unknown id rather than passing unnoticed.
'use strict';

const { referencePositions } = require('./records.js');

const FIRST_ID = 0x10000000;

// Out-of-bounds handles trap for real (a table access of a tiny module), so
// that, like a trap of the processed module, no catch_all of the guest can
// catch it, and the message is the engine's own.
const trapModule = new WebAssembly.Module(
  new Uint8Array([
    0x00, 0x61, 0x73, 0x6d, 0x01, 0x00, 0x00, 0x00, // header
    0x01, 0x04, 0x01, 0x60, 0x00, 0x00, // type () -> ()
    0x03, 0x02, 0x01, 0x00, // one function
    0x04, 0x04, 0x01, 0x6f, 0x00, 0x00, // an empty externref table
    0x07, 0x07, 0x01, 0x03, 0x6f, 0x6f, 0x62, 0x00, 0x00, // export "oob"
    0x0a, 0x09, 0x01, 0x07, 0x00, 0x41, 0x00, 0x25, 0x00, 0x1a, 0x0b, // table.get 0 of slot 0
  ]),
);
const outOfBounds = new WebAssembly.Instance(trapModule).exports.oob;

class HandleShim {
  constructor(onDrop) {
    this.onDrop = onDrop;
    this.slots = [];
    this.ids = new Map();
    this.values = [];
  }

  idOf(value) {
    if (value === null) return 0;
    let id = this.ids.get(value);
    if (id === undefined) {
      id = FIRST_ID + this.values.length;
      this.ids.set(value, id);
      this.values.push(value);
    }
    return id;
  }

  valueOf(id) {
    if (id === 0) return null;
    const i = id - FIRST_ID;
    if (!(i >= 0 && i < this.values.length))
      throw new Error(`shim: the i32 ${id} at a reference position is no reference`);
    return this.values[i];
  }

  slotOf(handle) {
    if (handle < 0 || handle >= this.slots.length) outOfBounds();
    return handle;
  }

  insert(id) {
    const value = this.valueOf(id);
    if (value === null) return -1;
    for (let i = this.slots.length - 1; i >= 0; i--)
      if (this.slots[i] === null) {
        this.slots[i] = value;
        return i;
      }
    this.slots.push(value);
    return this.slots.length - 1;
  }

  get(handle) {
    if (handle === -1) return 0;
    return this.idOf(this.slots[this.slotOf(handle)]);
  }

  drop(handle) {
    const slot = this.slotOf(handle);
    if (this.onDrop) this.onDrop(this.slots[slot]);
    this.slots[slot] = null;
  }

  imports() {
    return {
      insert: (id) => this.insert(id),
      get: (handle) => this.get(handle),
      drop: (handle) => this.drop(handle),
      guard: () => {},
    };
  }

  // `fn` with the values at the marked positions converted: `inbound` for
  // the arguments, `outbound` for the results.
  convert(fn, positions, inbound, outbound) {
    const { params, results } = positions;
    const single = results.length === 1;
    return (...args) => {
      const converted = args.map((a, i) => (params[i] ? inbound(a) : a));
      const r = fn(...converted);
      if (single) return results[0] ? outbound(r) : r;
      if (results.length === 0) return r;
      return r.map((v, i) => (results[i] ? outbound(v) : v));
    };
  }

  // Host functions as the unprocessed guest imports them: references
  // arrive as ids and leave as ids.
  wrapImport(fn, positions) {
    return this.convert(fn, positions, (id) => this.valueOf(id), (v) => this.idOf(v));
  }

  // Guest exports as the host calls them: with JavaScript values.
  wrapExport(fn, positions) {
    return this.convert(fn, positions, (v) => this.idOf(v), (id) => this.valueOf(id));
  }
}

// Instantiates the unprocessed `module` with the host functions `host`
// (module -> name -> function, with references as JavaScript values) and
// returns exports that take and give JavaScript values, and the table.
function instantiateWithShim(module, host, onDrop) {
  const shim = new HandleShim(onDrop);
  const positions = referencePositions(module);
  const imports = { externref: shim.imports() };
  for (const i of WebAssembly.Module.imports(module)) {
    if (i.module === 'externref' || i.kind !== 'function') continue;
    const fn = host[i.module] && host[i.module][i.name];
    if (typeof fn !== 'function') continue;
    const p = positions.imports.get(`${i.module}::${i.name}`);
    (imports[i.module] ||= {})[i.name] = p ? shim.wrapImport(fn, p) : fn;
  }
  for (const [m, fns] of Object.entries(host)) {
    if (m === 'externref') continue;
    imports[m] ||= {};
    for (const [n, v] of Object.entries(fns)) if (!(n in imports[m])) imports[m][n] = v;
  }
  const raw = new WebAssembly.Instance(module, imports).exports;
  const exports = {};
  for (const [name, value] of Object.entries(raw)) {
    const p = positions.exports.get(name);
    exports[name] = typeof value === 'function' && p ? shim.wrapExport(value, p) : value;
  }
  return { exports, raw, table: () => shim.slots.slice() };
}

module.exports = { HandleShim, instantiateWithShim };
