// What the end-to-end scripts share: the tool paths of the run (config.json,
// written by CMake), the guests compiled by build.js, running zarvane-cli on
// them, checking its output with wasm-validate, instantiating it in Node with
// a host of JavaScript objects, and reading signatures and code offsets.
'use strict';

const assert = require('node:assert/strict');
const { spawnSync } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');

const config = JSON.parse(fs.readFileSync(process.env.ZARVANE_E2E_CONFIG || process.argv[2], 'utf8'));

// The tip that ends the messages of misplaced guards and unguarded stores.
const TIP =
  'This can be caused by an external WASM manipulation tool such as `wasm-opt`. ' +
  'Please run such tools *after* the zarvane processor.';

// The command-line variants every successful guest is processed with.
const VARIANTS = {
  default: [],
  hook: ['--drop-fn', 'host::on_drop'],
  watermark: ['--slots', 'watermark'],
  'watermark+hook': ['--slots', 'watermark', '--drop-fn', 'host::on_drop'],
};

// The ways a guest can reach its run: as the compiler left it, optimised by
// wasm-opt before processing, or optimised after processing (which needs
// reference types enabled). `-g` keeps the names that reports show.
const PIPELINES = {
  compiled: {},
  'wasm-opt before': { before: ['-O2', '-g'] },
  'wasm-opt after': { after: ['-O2', '-g', '--enable-reference-types'] },
};

function guestModule(guest) {
  return path.join(config.work, 'guests', `${guest}.wasm`);
}

function run(tool, args) {
  const r = spawnSync(tool, args, { encoding: 'buffer' });
  if (r.error) throw r.error;
  return { status: r.status, stdout: r.stdout, stderr: r.stderr.toString('utf8') };
}

// wasm-opt with these arguments from `input` to `output`; requires success.
function optimise(input, output, args) {
  const r = run(config.wasmOpt, [input, ...args, '-o', output]);
  assert.equal(r.stderr, '', `wasm-opt ${args.join(' ')} on ${path.basename(input)}`);
  assert.equal(r.status, 0);
}

// zarvane-cli on a compiled guest, the output in a file of its own, with
// wasm-opt before or after it as the pipeline says.
function processGuest(guest, variant, pipeline = 'compiled') {
  // Each suite writes into a folder of its own, so that suites running at the
  // same time never share an output file.
  const suite = path.basename(process.argv[1], '.test.js');
  const tag = pipeline === 'compiled' ? '' : `.${pipeline.replace(/ /g, '-')}`;
  const out = path.join(config.work, 'out', suite, `${guest}.${variant}${tag}.wasm`);
  fs.mkdirSync(path.dirname(out), { recursive: true });
  fs.rmSync(out, { force: true });
  const { before, after } = PIPELINES[pipeline];
  let input = guestModule(guest);
  if (before) {
    const optimised = out.replace(/\.wasm$/, '.input.wasm');
    optimise(input, optimised, before);
    input = optimised;
  }
  const r = run(config.cli, [input, '-o', out, ...VARIANTS[variant]]);
  if (after && r.status === 0) optimise(out, out, after);
  return { ...r, out, written: fs.existsSync(out) };
}

// Processes, requires success and a valid module, and compiles it.
function processed(guest, variant, pipeline) {
  const r = processGuest(guest, variant, pipeline);
  assert.equal(r.stderr, '', `zarvane-cli failed on ${guest}`);
  assert.equal(r.status, 0);
  // wabt 1.0.32 with every feature on types ref.func as a typed reference
  // it then cannot store in a funcref table; where it rejects the guest
  // itself that way, the default features check the output.
  const features = run(config.wasmValidate, ['--enable-all', guestModule(guest)]).status === 0 ? ['--enable-all'] : [];
  const v = run(config.wasmValidate, [...features, r.out]);
  assert.equal(v.stderr.toString(), '', `wasm-validate rejects the output for ${guest}`);
  assert.equal(v.status, 0);
  return new WebAssembly.Module(fs.readFileSync(r.out));
}

// The report of a run that failed while processing, as the tool prints it.
function processingFailure(message) {
  return `Error: failed processing module\n\nCaused by:\n    ${message}\n`;
}

// "(externref, i32) -> (i32)", from the type reflection of the JS API.
function signatureText(type) {
  return `(${type.parameters.join(', ')}) -> (${type.results.join(', ')})`;
}

function exportSignatures(module) {
  const out = {};
  for (const e of WebAssembly.Module.exports(module))
    if (e.kind === 'function') out[e.name] = signatureText(e.type);
  return out;
}

function importSignatures(module) {
  const out = {};
  for (const i of WebAssembly.Module.imports(module))
    out[`${i.module}::${i.name}`] = i.kind === 'function' ? signatureText(i.type) : i.kind;
  return out;
}

// The text of a guest as wabt prints it, one function per entry, so that a
// test can show that the compiler really emitted the pattern it is about.
function guestFunctions(guest) {
  const text = run(config.wasm2wat, ['--enable-all', guestModule(guest)]).stdout.toString();
  const out = {};
  for (const m of text.matchAll(/^ {2}\(func \$(\S+) [^\n]*\n((?: {4}[^\n]*\n)*)/gm)) out[m[1]] = m[2];
  return out;
}

// The byte offsets of a guest function's instructions, as wasm-objdump reads
// them: [{ offset, text }].
function instructionOffsets(guest, functionIndex) {
  const dump = run(config.wasmObjdump, ['-d', guestModule(guest)]).stdout.toString();
  const out = [];
  let inside = false;
  for (const line of dump.split('\n')) {
    const head = line.match(/^[0-9a-f]+ func\[(\d+)\]/);
    if (head) {
      inside = Number(head[1]) === functionIndex;
      continue;
    }
    const m = inside && line.match(/^ ([0-9a-f]+): [0-9a-f ]+\| (.*)$/);
    if (m) out.push({ offset: parseInt(m[1], 16), text: m[2].trim() });
  }
  return out;
}

// The index of a function in the guest's function index space, by its name.
function functionIndex(guest, name) {
  const dump = run(config.wasmObjdump, ['-x', '-j', 'Function', guestModule(guest)]).stdout.toString();
  const m = dump.match(new RegExp(`func\\[(\\d+)\\] sig=\\d+ <${name}>`));
  assert.ok(m, `no function ${name} in ${guest}`);
  return Number(m[1]);
}

// The offset of the first instruction of `name` whose text matches.
function offsetOf(guest, name, pattern) {
  const found = instructionOffsets(guest, functionIndex(guest, name)).find((i) => pattern.test(i.text));
  assert.ok(found, `no instruction ${pattern} in ${name}`);
  return found.offset;
}

function firstOffset(guest, name) {
  return instructionOffsets(guest, functionIndex(guest, name))[0].offset;
}

// A distinct JavaScript object for each name, so that identity tells them
// apart.
function objects(...names) {
  return Object.fromEntries(names.map((n) => [n, { name: n }]));
}

function instantiate(module, imports) {
  return new WebAssembly.Instance(module, imports).exports;
}

module.exports = {
  config,
  TIP,
  VARIANTS,
  PIPELINES,
  run,
  guestModule,
  processGuest,
  processed,
  processingFailure,
  exportSignatures,
  importSignatures,
  guestFunctions,
  instructionOffsets,
  functionIndex,
  offsetOf,
  firstOffset,
  functionIndex,
  objects,
  instantiate,
};
