// Running zarvane-cli on a module and checking what it wrote: the option
// sets every module of this suite is processed with, and the validators an
// output must pass (wasm-validate, and our own reader, which passes a module
// without "__externrefs" through unchanged).
'use strict';

const fs = require('node:fs');
const path = require('node:path');
const { config, run, VARIANTS } = require('../e2e/support.js');

// The insert replacement scans for a free slot by default; the watermark
// policy is the other one.
const OPTION_SETS = ['default', 'hook', 'watermark'];

// Processes the file `input` into `out`; { status, stderr, written }.
function processFile(input, options, out) {
  fs.mkdirSync(path.dirname(out), { recursive: true });
  fs.rmSync(out, { force: true });
  const r = run(config.cli, [input, '-o', out, ...VARIANTS[options]]);
  return { status: r.status, stderr: r.stderr, written: fs.existsSync(out) };
}

// Why the output is not a valid module, or null.
function invalidOutput(input, out) {
  // wabt 1.0.32 with every feature on types ref.func as a typed reference
  // it then cannot store in a funcref table; where that makes it reject the
  // input itself, the default features check the output.
  const features = run(config.wasmValidate, ['--enable-all', input]).status === 0 ? ['--enable-all'] : [];
  const v = run(config.wasmValidate, [...features, out]);
  if (v.status !== 0) return `wasm-validate rejects the output: ${v.stderr.toString()}`;
  const ours = run(config.cli, [out, '-o', '/dev/null']);
  if (ours.status !== 0) return `our reader rejects the output: ${ours.stderr}`;
  return null;
}

module.exports = { OPTION_SETS, processFile, invalidOutput };
