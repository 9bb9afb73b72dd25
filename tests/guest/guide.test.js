// docs/guests.md shows the files of examples/ in full, each after a line
// "`examples/<file>`:"; the install test builds and runs those files, so the
// guide's code must be theirs, byte for byte.
'use strict';

const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { test } = require('node:test');

const root = path.join(__dirname, '../..');
const guide = fs.readFileSync(path.join(root, 'docs/guests.md'), 'utf8');

test('the guide shows the examples as they are', () => {
  const shown = [...guide.matchAll(/^`(examples\/[^`]+)`:\n\n```\w*\n([^]*?)^```$/gm)];
  assert.deepEqual(shown.map((m) => m[1]).sort(), [
    'examples/CMakeLists.txt',
    'examples/guest.c',
    'examples/guest.cpp',
    'examples/run.mjs',
  ]);
  for (const [, file, code] of shown) assert.equal(code, fs.readFileSync(path.join(root, file), 'utf8'), file);
});
