// Runs the processed example in Node with real JavaScript objects:
//   node examples/run.mjs build/guest.processed.wasm
import { readFileSync } from 'node:fs';

const bytes = readFileSync(process.argv[2]);
const { instance } = await WebAssembly.instantiate(bytes, {
  host: { log: (object, count) => console.log(`  ${count}: hello, ${object.name}`) },
});
const { remember, repeat, forget, externrefs } = instance.exports;

const handle = remember({ name: 'world' });
console.log(`remember({ name: 'world' }) gave handle ${handle}; the table holds ${externrefs.length} slot(s)`);
repeat(handle, 3);
forget(handle);
console.log(`after forget(${handle}) slot ${handle} holds ${externrefs.get(handle)}`);
