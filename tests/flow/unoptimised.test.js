// Guests built at -O0 keep every local in linear memory, references too, so
// no sound rewrite exists: each must be rejected with a report that names a
// function of the guest and tells to build with optimisation, and nothing
// may be written.
'use strict';

const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { test } = require('node:test');
const { config, processingFailure } = require('../e2e/support.js');
const { OPTION_SETS, processFile } = require('./processing.js');

const guests = path.join(config.work, 'guests');
const manifest = JSON.parse(fs.readFileSync(path.join(guests, 'manifest.json'), 'utf8'));
const head = processingFailure('').trimEnd();
const HINT = 'build the guest with optimisation (-O1 or higher)';

for (const guest of Object.keys(manifest)) {
  // The functions of the guest that keep references: the C functions
  // declared with a guard call or an export record.
  const source = fs.readFileSync(path.join(__dirname, 'guest', `${guest}.c`), 'utf8');
  const names = [
    ...[...source.matchAll(/^XR_EXPORT\("(\w+)"\)[^{]*\{\n\s*xr_guard\(\);/gm)].map((m) => m[1]),
    ...[...source.matchAll(/^XR_EXPORT_RECORD\("(\w+)"/gm)].map((m) => m[1]),
  ];
  for (const options of OPTION_SETS)
    test(`${guest} O0 ${options} is rejected`, () => {
      const input = path.join(guests, guest, 'O0.wasm');
      const r = processFile(input, options, path.join(config.work, 'out', guest, `O0.${options}.wasm`));
      assert.ok(r.stderr.startsWith(head), r.stderr);
      const cause = r.stderr.slice(head.length).trim().split('\n')[0];
      assert.ok(
        names.some((n) => new RegExp(`\\b${n}\\b`).test(cause)),
        `the report names none of ${names.join(', ')}: ${r.stderr}`,
      );
      assert.ok(cause.includes(HINT), `the report does not say "${HINT}": ${r.stderr}`);
      assert.equal(r.status, 1);
      assert.equal(r.written, false, 'a rejected module is not written');
    });
}
