// Times the loops of guest.c per step in each module given, median of 7
// runs of 20 million steps each.
'use strict';

const fs = require('node:fs');

const STEPS = 20_000_000;
for (const file of process.argv.slice(2)) {
  const x = new WebAssembly.Instance(new WebAssembly.Module(fs.readFileSync(file)), { host: { tick() {} } }).exports;
  const h = x.store({});
  for (const name of ['run_plain', 'run_guarded', 'run_inlined']) {
    const times = [];
    for (let k = 0; k < 7; k++) {
      const start = process.hrtime.bigint();
      x[name](h, STEPS);
      times.push(Number(process.hrtime.bigint() - start) / STEPS);
    }
    times.sort((a, b) => a - b);
    console.log(`${file.split('/').pop()} ${name}: ${times[3].toFixed(2)} ns per step`);
  }
}
