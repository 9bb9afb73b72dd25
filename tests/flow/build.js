// Builds every guest of guest/ the ways users build theirs: clang-14 with
// wasm-ld-14 at -O0, -O1, -O2, -Os, -Oz and -O2 -flto, and each build above
// -O0 again through wasm-opt -O3 and -Oz, of Debian's binaryen and of the
// current one from npm. All jobs run in parallel, as many at a time as the
// machine has cores. Writes work/guests/<guest>/<variant>.wasm and
// work/guests/manifest.json ({ guest: [variant, ...] }).
'use strict';

const { spawn } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { config } = require('../e2e/support.js');

const guestDir = path.join(__dirname, 'guest');
const headerDir = path.join(__dirname, '..', 'e2e', 'guest');
const outDir = path.join(config.work, 'guests');

const LEVELS = {
  O0: ['-O0'],
  O1: ['-O1'],
  O2: ['-O2'],
  Os: ['-Os'],
  Oz: ['-Oz'],
  'O2-flto': ['-O2', '-flto'],
};
const OPTIMIZERS = {
  'wasm-opt108': [config.wasmOpt],
  'wasm-opt132': [config.node26, config.wasmOpt132],
};
const PASSES = ['-O3', '-Oz'];

function exec(argv) {
  return new Promise((resolve, reject) => {
    const child = spawn(argv[0], argv.slice(1), { stdio: ['ignore', 'ignore', 'pipe'] });
    let err = '';
    child.stderr.on('data', (d) => (err += d));
    child.on('error', reject);
    child.on('close', (status) =>
      status === 0 ? resolve() : reject(new Error(`${argv.map((a) => path.basename(a)).join(' ')}:\n${err}`)),
    );
  });
}

// Runs the jobs, each a function returning a promise, `limit` at a time.
async function pool(jobs, limit) {
  const results = [];
  let next = 0;
  async function worker() {
    while (next < jobs.length) {
      const i = next++;
      results[i] = await jobs[i]().then(
        () => null,
        (e) => e,
      );
    }
  }
  await Promise.all(Array.from({ length: Math.min(limit, jobs.length) }, worker));
  return results.filter(Boolean);
}

async function main() {
  fs.rmSync(outDir, { recursive: true, force: true });
  const guests = fs
    .readdirSync(guestDir)
    .filter((f) => f.endsWith('.c'))
    .map((f) => path.basename(f, '.c'))
    .sort();
  const manifest = {};
  const compile = [];
  const optimise = [];
  for (const guest of guests) {
    const dir = path.join(outDir, guest);
    fs.mkdirSync(dir, { recursive: true });
    manifest[guest] = [];
    for (const [level, flags] of Object.entries(LEVELS)) {
      const object = path.join(dir, `${level}.o`);
      const module = path.join(dir, `${level}.wasm`);
      manifest[guest].push(level);
      compile.push(async () => {
        await exec([config.clang, '--target=wasm32', '-nostdlib', ...flags, '-I', headerDir,
          '-c', path.join(guestDir, `${guest}.c`), '-o', object]);
        await exec([config.wasmLd, '--no-entry', '--allow-undefined', object, '-o', module]);
      });
      if (level === 'O0') continue;
      for (const [tool, argv] of Object.entries(OPTIMIZERS))
        for (const pass of PASSES) {
          const variant = `${level}.${tool}${pass}`;
          manifest[guest].push(variant);
          optimise.push(() => exec([...argv, pass, module, '-o', path.join(dir, `${variant}.wasm`)]));
        }
    }
  }
  const limit = os.availableParallelism();
  const failed = [...(await pool(compile, limit)), ...(await pool(optimise, limit))];
  for (const f of failed) console.error(f.message);
  fs.writeFileSync(path.join(outDir, 'manifest.json'), JSON.stringify(manifest, null, 1));
  const total = compile.length + optimise.length;
  console.log(`built ${total - failed.length} of ${total} guest modules into ${outDir} (${limit} at a time)`);
  process.exitCode = failed.length ? 1 : 0;
}

main();
