// Compiles every guest of src/ with zarvane/guest.h at every optimisation
// level, once per run, into the build folder: warnings are errors, so this
// also shows that the header compiles warning-free as C and as C++ at each
// level. A guest is a file (pieces.c, guards.cpp) or a folder whose files are
// compiled one by one, each as its own language, and linked together
// (realistic.c/, mixed.cpp/). Guests named
// guards.* are built a second time with -DNAIVE_GUARD. Linking calls
// wasm-ld directly: the clang driver would run any wasm-opt it finds.
'use strict';

const { spawn } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { config, LEVELS, guestPath } = require('./support.js');

const srcDir = path.join(__dirname, 'src');
const outDir = path.join(config.work, 'guests');

const WARNINGS = ['-Werror', '-Wall', '-Wextra', '-Wpedantic', '-Wshadow'];
const LANGUAGES = {
  '.c': { compiler: config.clang, flags: ['-std=c99', ...WARNINGS, '-Wmissing-prototypes'] },
  '.cpp': {
    compiler: config.clangxx,
    flags: ['-std=c++17', '-fno-exceptions', '-fno-rtti', ...WARNINGS, '-Wold-style-cast', '-Wmissing-prototypes'],
  },
};
// Later standards, compiled once at -O2 without linking.
const STANDARDS = { '.c': ['-std=c11', '-std=c17', '-std=c2x'], '.cpp': ['-std=c++20'] };
const COMMON = ['--target=wasm32', '-nostdlib', '-I', config.include];

// At most this many tools at a time: other builds share the machine.
let running = 0;
const waiting = [];
function exec(tool, args) {
  return new Promise((resolve, reject) => {
    const start = () => {
      running++;
      const child = spawn(tool, args, { stdio: ['ignore', 'ignore', 'pipe'] });
      let err = '';
      child.stderr.on('data', (d) => (err += d));
      child.on('error', reject);
      child.on('close', (status) => {
        running--;
        if (waiting.length) waiting.shift()();
        if (status === 0 && err === '') resolve();
        else reject(new Error(`${path.basename(tool)} ${args.join(' ')}:\n${err}`));
      });
    };
    if (running < Math.min(4, os.cpus().length)) start();
    else waiting.push(start);
  });
}

function sourcesOf(guest) {
  const full = path.join(srcDir, guest);
  if (!fs.statSync(full).isDirectory()) return [full];
  return fs
    .readdirSync(full)
    .filter((f) => LANGUAGES[path.extname(f)])
    .map((f) => path.join(full, f));
}

async function build(guest, level, variant, defines) {
  const objects = [];
  await Promise.all(
    sourcesOf(guest).map((source, i) => {
      const language = LANGUAGES[path.extname(source)];
      const object = path.join(outDir, `${guest}${variant}.${level}.${i}.o`);
      objects.push(object);
      return exec(language.compiler, [...COMMON, ...language.flags, ...LEVELS[level], ...defines, '-c', source, '-o', object]);
    }),
  );
  await exec(config.wasmLd, ['--no-entry', ...objects, '-o', guestPath(guest, level, variant)]);
}

async function main() {
  fs.rmSync(outDir, { recursive: true, force: true });
  fs.mkdirSync(outDir, { recursive: true });
  const jobs = [];
  for (const guest of fs.readdirSync(srcDir).sort()) {
    const ext = path.extname(guest);
    if (!LANGUAGES[ext]) continue;
    for (const level of Object.keys(LEVELS)) {
      jobs.push(build(guest, level, '', []));
      if (guest.startsWith('guards.')) jobs.push(build(guest, level, '.naive', ['-DNAIVE_GUARD']));
    }
    for (const source of sourcesOf(guest)) {
      const language = LANGUAGES[path.extname(source)];
      for (const standard of STANDARDS[path.extname(source)])
        jobs.push(exec(language.compiler, [...COMMON, ...language.flags, standard, '-O2', '-c', source, '-o', '/dev/null']));
    }
  }
  const results = await Promise.allSettled(jobs);
  const failed = results.filter((r) => r.status === 'rejected');
  for (const f of failed) console.error(f.reason.message);
  console.log(`${results.length - failed.length} of ${results.length} builds succeeded, into ${outDir}`);
  process.exitCode = failed.length ? 1 : 0;
}

main();
