// What the guest suites share: the tool paths of the run (config.json,
// written by CMake), the guests that build.js compiled at every optimisation
// level, zarvane-cli and wasm-validate on them, and the two hosts a guest is
// run with:
//  - the processed module in Node with real JavaScript objects as
//    references (`processedHost`);
//  - the unprocessed module with a JavaScript host that implements the
//    imports of module "externref" over i32 handles, by the same slot rule as
//    the processed module, and passes each reference as an i32 id of the
//    object (`referenceHost`). It reads the "__externrefs" records to know
//    which values are references.
// `runBoth` runs one scenario against both and requires the same transcript
// (every export call with its arguments and result, every host call), so a
// processed guest must behave exactly as the guest compiled against handles.
'use strict';

const assert = require('node:assert/strict');
const { spawnSync } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');

const config = JSON.parse(fs.readFileSync(process.argv[2], 'utf8'));

// The optimisation levels every guest is built at, as build.js names them
// (-O3 is what CMake builds a Release with).
const LEVELS = {
  O1: ['-O1'],
  O2: ['-O2'],
  O3: ['-O3'],
  Os: ['-Os'],
  Oz: ['-Oz'],
  'O2-lto': ['-O2', '-flto'],
};

function guestPath(name, level, variant = '') {
  return path.join(config.work, 'guests', `${name}${variant}.${level}.wasm`);
}

function run(tool, args) {
  const r = spawnSync(tool, args, { encoding: 'utf8' });
  if (r.error) throw r.error;
  return r;
}

// A module that wasm-validate accepts, compiled.
function validModule(file) {
  const v = run(config.wasmValidate, ['--enable-all', file]);
  assert.equal(v.stderr, '', `wasm-validate on ${path.basename(file)}`);
  return new WebAssembly.Module(fs.readFileSync(file));
}

// zarvane-cli on a compiled guest; the output must be written and valid.
function processFile(input, output, args = []) {
  fs.mkdirSync(path.dirname(output), { recursive: true });
  const r = run(config.cli, [input, '-o', output, ...args]);
  assert.equal(r.stderr, '', `zarvane-cli on ${path.basename(input)}`);
  assert.equal(r.status, 0);
  return validModule(output);
}

// The report zarvane-cli gives for a module it rejects, or '' when it takes it.
function rejection(input) {
  const r = run(config.cli, [input, '-o', '/dev/null']);
  return r.status === 0 ? '' : r.stderr;
}


// The records of the "__externrefs" sections: { import: Map('module.name' ->
// bits), export: Map(name -> bits) }, bits as an array of booleans.
function records(module) {
  const out = { import: new Map(), export: new Map() };
  for (const section of WebAssembly.Module.customSections(module, '__externrefs')) {
    const bytes = Buffer.from(section);
    const u32 = (offset) => bytes.readUInt32LE(offset);
    let at = 0;
    const str = () => {
      const n = u32(at);
      const s = bytes.toString('utf8', at + 4, at + 4 + n);
      at += 4 + n;
      return s;
    };
    while (at < bytes.length) {
      const isExport = u32(at) === 0xffffffff;
      if (isExport) at += 4;
      const module_ = isExport ? null : str();
      const name = str();
      const count = u32(at);
      at += 4;
      const bits = [];
      for (let i = 0; i < count; i++) bits.push(((bytes[at + (i >> 3)] >> (i & 7)) & 1) === 1);
      at += (count + 7) >> 3;
      if (isExport) out.export.set(name, bits);
      else out.import.set(`${module_}.${name}`, bits);
    }
  }
  return out;
}

function signatureText(type) {
  return `(${type.parameters.join(', ')}) -> (${type.results.join(', ')})`;
}

// "name: (externref, i32) -> (i32)" for every function export, sorted.
function exportSignatures(module) {
  return WebAssembly.Module.exports(module)
    .filter((e) => e.kind === 'function')
    .map((e) => `${e.name}: ${signatureText(e.type)}`)
    .sort();
}

// What both hosts log: export calls with their results and host calls, in
// order, each as [kind, name, arguments, result or what it threw].
function logged(env, kind, name, fn) {
  return (...args) => {
    const entry = [kind, name, args];
    env.log.push(entry);
    try {
      const result = fn(...args);
      if (result !== undefined) entry.push(result);
      return result;
    } catch (e) {
      entry.push(`threw ${e.constructor.name}`);
      throw e;
    }
  };
}

function hostImports(env, host, onDrop) {
  const imports = {};
  for (const [name, fn] of Object.entries(host)) imports[name] = logged(env, 'host', name, fn);
  if (onDrop) imports.on_drop = (value) => env.drops.push(value);
  return { host: imports };
}

function wrapExports(env, exports, convert = (name, fn) => fn) {
  const out = {};
  for (const [name, value] of Object.entries(exports))
    if (typeof value === 'function') out[name] = logged(env, 'export', name, convert(name, value));
  return out;
}

// The processed module, with the drop hook when `hooked`. `host(env)` gives
// the functions of import module "host".
function processedHost(module, host, hooked) {
  const env = { log: [], drops: [], hooked };
  const instance = new WebAssembly.Instance(module, hostImports(env, host(env), hooked));
  env.x = wrapExports(env, instance.exports);
  env.table = instance.exports.externrefs;
  env.memory = instance.exports.memory;
  return env;
}

// The unprocessed module with the handles kept in JavaScript.
function referenceHost(module, host, hooked) {
  const env = { log: [], drops: [], hooked };
  const { import: importBits, export: exportBits } = records(module);
  // A reference crosses as the id of the value; 0 is null (undefined is a
  // value like any other, as it is for externref).
  const objects = [null];
  const ids = new Map();
  const toId = (object) => {
    if (object === null) return 0;
    if (!ids.has(object)) {
      ids.set(object, objects.length);
      objects.push(object);
    }
    return ids.get(object);
  };
  const toObject = (id) => {
    assert.ok(id >= 0 && id < objects.length, `the guest passed ${id}, which is no reference`);
    return objects[id];
  };
  // The slot rule of the processed module: the free slot with the highest
  // index, else the table grows by one; a slot holding null is free.
  const slots = [];
  const trap = (what) => {
    throw new WebAssembly.RuntimeError(what);
  };
  const externref = {
    insert(id) {
      if (id === 0) return -1;
      for (let i = slots.length - 1; i >= 0; i--) {
        if (slots[i] === 0) {
          slots[i] = id;
          return i;
        }
      }
      slots.push(id);
      return slots.length - 1;
    },
    get(handle) {
      if (handle === -1) return 0;
      if (handle < 0 || handle >= slots.length) trap('table index is out of bounds');
      return slots[handle];
    },
    drop(handle) {
      if (handle < 0 || handle >= slots.length) trap('table index is out of bounds');
      if (hooked) env.drops.push(toObject(slots[handle]));
      slots[handle] = 0;
    },
    guard() {},
  };
  // Records turn the i32 positions they mark into objects and back; the
  // result's bit follows the parameters' bits.
  const translate = (bits, params, inbound, outbound, fn) => {
    if (!bits) return fn;
    return (...args) => {
      const result = fn(...args.map((a, i) => (bits[i] ? inbound(a) : a)));
      return bits.length > params && bits[params] ? outbound(result) : result;
    };
  };
  const hostFns = host(env);
  const imports = { host: {}, externref };
  for (const i of WebAssembly.Module.imports(module)) {
    if (i.module !== 'host') continue;
    const fn = hostFns[i.name];
    assert.ok(fn, `no host function ${i.name}`);
    const bits = importBits.get(`host.${i.name}`);
    // An import is called with exactly its parameters.
    const call = logged(env, 'host', i.name, fn);
    imports.host[i.name] = bits ? (...args) => translate(bits, args.length, toObject, toId, call)(...args) : call;
  }
  const instance = new WebAssembly.Instance(module, imports);
  env.x = wrapExports(env, instance.exports, (name, fn) =>
    translate(exportBits.get(name), fn.length, toId, toObject, fn),
  );
  env.table = {
    get: (i) => {
      if (i < 0 || i >= slots.length) trap('table index is out of bounds');
      return toObject(slots[i]);
    },
    get length() {
      return slots.length;
    },
  };
  env.memory = instance.exports.memory;
  return env;
}

// The guest processed by zarvane-cli into out/<suite>/, with the drop hook
// when `hooked`: the file, or the compiled module.
function processedFile(guest, hooked) {
  const suite = path.basename(process.argv[1], '.test.js');
  const name = path.basename(guest, '.wasm') + (hooked ? '.hook' : '');
  const output = path.join(config.work, 'out', suite, `${name}.processed.wasm`);
  processFile(guest, output, hooked ? ['--drop-fn', 'host::on_drop'] : []);
  return output;
}

function processed(guest, hooked) {
  return new WebAssembly.Module(fs.readFileSync(processedFile(guest, hooked)));
}

// Runs `scenario(env)` on the unprocessed guest with the JavaScript handle
// host and on `output(hooked)`, the processed module, with and without the
// drop hook; each pair of runs must give the same transcript.
function runBoth(guest, host, scenario, output = (hooked) => processed(guest, hooked)) {
  const input = new WebAssembly.Module(fs.readFileSync(guest));
  for (const hooked of [false, true]) {
    const module = output(hooked);
    const reference = referenceHost(input, host, hooked);
    scenario(reference);
    const actual = processedHost(module, host, hooked);
    scenario(actual);
    assert.deepEqual(actual.log, reference.log, 'the processed guest does what the guest on handles does');
    assert.deepEqual(actual.drops, reference.drops, 'the drop hook sees what the handle host drops');
  }
}

// A distinct JavaScript object for each name.
function objects(...names) {
  return Object.fromEntries(names.map((n) => [n, { name: n }]));
}

module.exports = {
  config,
  LEVELS,
  guestPath,
  run,
  validModule,
  processFile,
  rejection,
  records,
  exportSignatures,
  processedFile,
  processed,
  processedHost,
  referenceHost,
  runBoth,
  objects,
};
