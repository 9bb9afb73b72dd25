// V8's validation time for one module, in process with the bytes already in
// memory: the best of RUNS calls of WebAssembly.validate, after a warm-up.
// Prints "seconds valid" (valid: 1 or 0). Run it pinned to one core
// (taskset -c 0) for the single-threaded figure.
const fs = require('fs');
const [file, runsText] = process.argv.slice(2);
const bytes = new Uint8Array(fs.readFileSync(file));
const runs = Number(runsText || 5);
let valid = WebAssembly.validate(bytes);
let best = Infinity;
for (let i = 0; i < runs; i++) {
  const t0 = process.hrtime.bigint();
  valid = WebAssembly.validate(bytes);
  const t = Number(process.hrtime.bigint() - t0) / 1e9;
  if (t < best) best = t;
}
console.log(`${best.toFixed(6)} ${valid ? 1 : 0}`);
