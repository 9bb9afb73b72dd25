// Runs the processed example guests in Node with real JavaScript objects:
//   node examples/run.mjs <folder with guest-c.processed.wasm and guest-cpp.processed.wasm>
import { readFileSync } from 'node:fs';
import { join } from 'node:path';

const folder = process.argv[2];
const load = async (name, host) => {
  const { instance } = await WebAssembly.instantiate(readFileSync(join(folder, name)), { host });
  return instance.exports;
};
const log = (object, count) => console.log(`  ${count}: hello, ${object.name}`);

console.log('guest-c.processed.wasm:');
const c = await load('guest-c.processed.wasm', { log });
const world = c.remember({ name: 'world' });
const moon = c.remember({ name: 'moon' });
console.log(`remember() gave handles ${world} and ${moon}; the table holds ${c.externrefs.length} slots`);
c.repeat(world, 2);
c.swapped(world, moon);
c.forget(world);
console.log(`after forget(${world}) slot ${world} holds ${c.externrefs.get(world)}`);
if (c.externrefs.get(world) !== null) throw new Error('forget() left the slot filled');

console.log('guest-cpp.processed.wasm:');
const dropped = [];
const cpp = await load('guest-cpp.processed.wasm', { log, dropped: (object) => dropped.push(object.name) });
cpp.put(0, { name: 'apple' });
cpp.put(2, { name: 'pear' });
cpp.put(0, { name: 'fig' });
console.log(`take(2) is the very pear: ${cpp.take(2).name}; show() shows ${cpp.show(1)} objects`);
cpp.clear(2);
console.log(`the host was told about dropped objects: ${dropped.join(', ')}`);
if (dropped.join() !== 'apple,pear') throw new Error(`unexpected drops: ${dropped}`);
