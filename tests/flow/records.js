// The "__externrefs" records of a guest module, decoded for the i32-handle
// host: which parameters and results of which imports and exports are
// references. The byte format is the guest library's: records one after the
// other, each a module name (or FF FF FF FF for an export), a name, a bit
// count and the bits, integers as 4-byte little-endian values.
'use strict';

const EXPORT_MARK = 0xffffffff;

function decode(bytes) {
  const view = new DataView(bytes.buffer, bytes.byteOffset, bytes.byteLength);
  const text = new TextDecoder('utf-8', { fatal: true });
  let at = 0;
  const u32 = () => {
    if (at + 4 > bytes.length) throw new Error(`__externrefs: truncated at byte ${at}`);
    const v = view.getUint32(at, true);
    at += 4;
    return v;
  };
  const take = (n) => {
    if (at + n > bytes.length) throw new Error(`__externrefs: truncated at byte ${at}`);
    const part = bytes.subarray(at, at + n);
    at += n;
    return part;
  };
  const str = () => text.decode(take(u32()));
  const records = [];
  while (at < bytes.length) {
    let module = null;
    if (at + 4 <= bytes.length && view.getUint32(at, true) === EXPORT_MARK) at += 4;
    else module = str();
    const name = str();
    const count = u32();
    const bits = take(Math.ceil(count / 8));
    const refs = Array.from({ length: count }, (_, i) => ((bits[i >> 3] >> (i & 7)) & 1) === 1);
    records.push({ kind: module === null ? 'export' : 'import', module, name, refs });
  }
  return records;
}

// Reference positions by function: { imports: Map("m::n" -> {params, results}),
// exports: Map(name -> {params, results}) }, each a list of booleans. A later
// record of the same function replaces an earlier one, as in the processor.
function referencePositions(module) {
  const sections = WebAssembly.Module.customSections(module, '__externrefs');
  const records = sections.length ? decode(new Uint8Array(sections[0])) : [];
  const types = new Map();
  for (const i of WebAssembly.Module.imports(module))
    if (i.kind === 'function') types.set(`import ${i.module}::${i.name}`, i.type);
  for (const e of WebAssembly.Module.exports(module))
    if (e.kind === 'function') types.set(`export ${e.name}`, e.type);
  const out = { imports: new Map(), exports: new Map() };
  for (const r of records) {
    const key = r.kind === 'export' ? `export ${r.name}` : `import ${r.module}::${r.name}`;
    const type = types.get(key);
    if (!type) continue;
    const np = type.parameters.length;
    if (r.refs.length !== np + type.results.length)
      throw new Error(`__externrefs: ${key} has ${r.refs.length} bits for ${np + type.results.length} values`);
    const positions = { params: r.refs.slice(0, np), results: r.refs.slice(np) };
    if (r.kind === 'export') out.exports.set(r.name, positions);
    else out.imports.set(`${r.module}::${r.name}`, positions);
  }
  return out;
}

module.exports = { decode, referencePositions };
