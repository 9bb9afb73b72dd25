// Compiles every guest of guest/ into the build folder, once per run: C with
// clang-14 and wasm-ld-14, WAT with wat2wasm, or with binaryen's wasm-as
// (under Node 26) for the guests named gc_* that use garbage collection,
// which wat2wasm 1.0.32 predates. A WAT guest states its
// "__externrefs" records in comment lines, which are encoded here and
// appended as the custom section, since wat2wasm 1.0.32 does not write
// custom-section annotations (every WAT guest gets the section, also one
// without records):
//   ;; record export "name" <count> <set bits, comma-separated, or ->
//   ;; record import "module" "name" <count> <bits>
'use strict';

const { spawn } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');
const { config } = require('./support.js');

const guestDir = path.join(__dirname, 'guest');
const outDir = path.join(config.work, 'guests');

function exec(tool, args) {
  return new Promise((resolve, reject) => {
    const child = spawn(tool, args, { stdio: ['ignore', 'ignore', 'pipe'] });
    let err = '';
    child.stderr.on('data', (d) => (err += d));
    child.on('error', reject);
    child.on('close', (status) =>
      status === 0 ? resolve() : reject(new Error(`${path.basename(tool)} ${args.join(' ')}:\n${err}`)),
    );
  });
}

function u32(n) {
  const b = Buffer.alloc(4);
  b.writeUInt32LE(n >>> 0);
  return b;
}

function str(s) {
  const b = Buffer.from(s, 'utf8');
  return Buffer.concat([u32(b.length), b]);
}

function leb(n) {
  const out = [];
  do {
    let byte = n & 0x7f;
    n >>>= 7;
    if (n) byte |= 0x80;
    out.push(byte);
  } while (n);
  return Buffer.from(out);
}

function recordsOf(wat) {
  const records = [];
  const re = /^;; record (export|import) ((?:"[^"]*" )+)(\d+) (\S+)$/gm;
  for (const m of wat.matchAll(re)) {
    const names = [...m[2].matchAll(/"([^"]*)"/g)].map((n) => n[1]);
    const count = Number(m[3]);
    const bits = Buffer.alloc((count + 7) >> 3);
    if (m[4] !== '-') for (const i of m[4].split(',').map(Number)) bits[i >> 3] |= 1 << (i & 7);
    const module = m[1] === 'export' ? u32(0xffffffff) : str(names.shift());
    records.push(module, str(names[0]), u32(count), bits);
  }
  return Buffer.concat(records);
}

function customSection(name, payload) {
  const n = Buffer.from(name);
  const body = Buffer.concat([leb(n.length), n, payload]);
  return Buffer.concat([Buffer.from([0]), leb(body.length), body]);
}

async function buildC(name) {
  const object = path.join(outDir, `${name}.o`);
  await exec(config.clang, [
    '--target=wasm32', '-nostdlib', '-O2', '-I', guestDir, '-I', path.join(__dirname, '../../guest/include'),
    '-c', path.join(guestDir, `${name}.c`), '-o', object,
  ]);
  await exec(config.wasmLd, ['--no-entry', '--allow-undefined', object, '-o', path.join(outDir, `${name}.wasm`)]);
}

async function buildWat(name) {
  const source = path.join(guestDir, `${name}.wat`);
  const target = path.join(outDir, `${name}.wasm`);
  if (name.startsWith('gc_'))
    await exec(config.node26, [config.wasmAs, '--enable-gc', '--enable-reference-types', '-g', source, '-o', target]);
  else
    await exec(config.wat2wasm, ['--enable-tail-call', '--enable-exceptions', source, '-o', target]);
  fs.appendFileSync(target, customSection('__externrefs', recordsOf(fs.readFileSync(source, 'utf8'))));
}

async function main() {
  fs.rmSync(outDir, { recursive: true, force: true });
  fs.mkdirSync(outDir, { recursive: true });
  const jobs = [];
  for (const file of fs.readdirSync(guestDir).sort()) {
    const { name, ext } = path.parse(file);
    if (ext === '.c') jobs.push(buildC(name));
    if (ext === '.wat') jobs.push(buildWat(name));
  }
  const results = await Promise.allSettled(jobs);
  const failed = results.filter((r) => r.status === 'rejected');
  for (const f of failed) console.error(f.reason.message);
  console.log(`built ${results.length - failed.length} of ${results.length} guests into ${outDir}`);
  process.exitCode = failed.length ? 1 : 0;
}

main();
