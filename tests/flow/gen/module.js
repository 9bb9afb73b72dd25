// A small module description for the generated tests, with its binary
// encoding and a text form for failure reports. It knows just the
// instructions the generator emits; each is an array [mnemonic, ...immediates].
//
// Description: { types: [{ params, results }] (value types as 'i32'),
//   imports: [{ module, name, type, id }], tags: [{ type }],
//   globals: [{ init }] (mutable i32), functions: [{ id, type, locals, body }]
//   (`locals`: number of declared i32 locals), exports: [{ name, func }],
//   custom: [{ name, bytes }] }. Function indices: imports first, then
//   functions, in order; `id` is the name the text form uses.
'use strict';

// mnemonic -> [opcode, immediate kinds...]: u (unsigned LEB), s (signed
// LEB), bt (block type), table (br_table targets), catches (try_table).
const OPS = {
  unreachable: [0x00],
  nop: [0x01],
  block: [0x02, 'bt'],
  loop: [0x03, 'bt'],
  if: [0x04, 'bt'],
  else: [0x05],
  try: [0x06, 'bt'],
  catch: [0x07, 'u'],
  throw: [0x08, 'u'],
  end: [0x0b],
  br: [0x0c, 'u'],
  br_if: [0x0d, 'u'],
  br_table: [0x0e, 'table'],
  return: [0x0f],
  call: [0x10, 'u'],
  catch_all: [0x19],
  drop: [0x1a],
  select: [0x1b],
  try_table: [0x1f, 'bt', 'catches'],
  'local.get': [0x20, 'u'],
  'local.set': [0x21, 'u'],
  'local.tee': [0x22, 'u'],
  'global.get': [0x23, 'u'],
  'global.set': [0x24, 'u'],
  'i32.const': [0x41, 's'],
  'i32.eqz': [0x45],
  'i32.eq': [0x46],
  'i32.ne': [0x47],
  'i32.lt_s': [0x48],
  'i32.gt_s': [0x4a],
  'i32.add': [0x6a],
  'i32.sub': [0x6b],
  'i32.mul': [0x6c],
  'i32.and': [0x71],
  'i32.or': [0x72],
  'i32.xor': [0x73],
};

const VALTYPE = { i32: 0x7f };

function uleb(n, out) {
  do {
    let b = n & 0x7f;
    n >>>= 7;
    if (n) b |= 0x80;
    out.push(b);
  } while (n);
}

function sleb(n, out) {
  for (;;) {
    const b = n & 0x7f;
    n >>= 7;
    if ((n === 0 && !(b & 0x40)) || (n === -1 && b & 0x40)) {
      out.push(b);
      return;
    }
    out.push(b | 0x80);
  }
}

function name(text, out) {
  const bytes = Buffer.from(text, 'utf8');
  uleb(bytes.length, out);
  out.push(...bytes);
}

function blockType(bt, out) {
  if (bt === null) out.push(0x40);
  else if (typeof bt === 'string') out.push(VALTYPE[bt]);
  else sleb(bt.type, out);
}

function instruction(instr, out) {
  const [op, ...imm] = instr;
  const spec = OPS[op];
  if (!spec) throw new Error(`no encoding for ${op}`);
  out.push(spec[0]);
  spec.slice(1).forEach((kind, i) => {
    const v = imm[i];
    if (kind === 'u') uleb(v, out);
    else if (kind === 's') sleb(v, out);
    else if (kind === 'bt') blockType(v, out);
    else if (kind === 'table') {
      uleb(v.length, out);
      for (const l of v) uleb(l, out);
      uleb(imm[i + 1], out);
    } else if (kind === 'catches') {
      uleb(v.length, out);
      for (const c of v) {
        if (c[0] === 'catch') out.push(0x00), uleb(c[1], out), uleb(c[2], out);
        else out.push(0x02), uleb(c[1], out);
      }
    }
  });
}

function section(id, body, out) {
  out.push(id);
  uleb(body.length, out);
  out.push(...body);
}

function encode(m) {
  const out = [0x00, 0x61, 0x73, 0x6d, 0x01, 0x00, 0x00, 0x00];
  const vec = (items, each) => {
    const b = [];
    uleb(items.length, b);
    items.forEach((item) => each(item, b));
    return b;
  };
  section(1, vec(m.types, (t, b) => {
    b.push(0x60);
    uleb(t.params.length, b);
    t.params.forEach((p) => b.push(VALTYPE[p]));
    uleb(t.results.length, b);
    t.results.forEach((r) => b.push(VALTYPE[r]));
  }), out);
  section(2, vec(m.imports, (i, b) => {
    name(i.module, b);
    name(i.name, b);
    b.push(0x00);
    uleb(i.type, b);
  }), out);
  section(3, vec(m.functions, (f, b) => uleb(f.type, b)), out);
  if (m.tags.length) section(13, vec(m.tags, (t, b) => (b.push(0x00), uleb(t.type, b))), out);
  if (m.globals.length) section(6, vec(m.globals, (g, b) => (b.push(0x7f, 0x01, 0x41), sleb(g.init, b), b.push(0x0b))), out);
  section(7, vec(m.exports, (e, b) => (name(e.name, b), b.push(0x00), uleb(e.func, b))), out);
  section(10, vec(m.functions, (f, b) => {
    const body = [];
    if (f.locals) body.push(0x01), uleb(f.locals, body), body.push(VALTYPE.i32);
    else body.push(0x00);
    for (const instr of f.body) instruction(instr, body);
    uleb(body.length, b);
    b.push(...body);
  }), out);
  for (const c of m.custom) {
    const body = [];
    name(c.name, body);
    body.push(...c.bytes);
    section(0, body, out);
  }
  return new Uint8Array(out);
}

// The text form, for reports: close to WAT, with functions named by id.
function print(m) {
  const lines = ['(module'];
  const funcName = (i) => (i < m.imports.length ? m.imports[i].id : m.functions[i - m.imports.length].id);
  const sig = (t) => {
    const p = t.params.length ? ` (param ${t.params.join(' ')})` : '';
    const r = t.results.length ? ` (result ${t.results.join(' ')})` : '';
    return p + r;
  };
  const bt = (b) => (b === null ? '' : typeof b === 'string' ? ` (result ${b})` : ` (type ${b.type})${sig(m.types[b.type])}`);
  m.types.forEach((t, i) => lines.push(`  (type (;${i};) (func${sig(t)}))`));
  for (const i of m.imports) lines.push(`  (import "${i.module}" "${i.name}" (func $${i.id} (type ${i.type})))`);
  m.tags.forEach((t, i) => lines.push(`  (tag $e${i} (type ${t.type})${sig(m.types[t.type])})`));
  m.globals.forEach((g, i) => lines.push(`  (global $g${i} (mut i32) (i32.const ${g.init}))`));
  for (const f of m.functions) {
    lines.push(`  (func $${f.id} (type ${f.type})${sig(m.types[f.type])}`);
    if (f.locals) lines.push(`    (local${' i32'.repeat(f.locals)})`);
    let depth = 2;
    for (const [op, ...imm] of f.body) {
      if (op === 'end' || op === 'else' || op === 'catch' || op === 'catch_all') depth--;
      let text = op;
      if (op === 'call') text += ` $${funcName(imm[0])}`;
      else if (op === 'catch' || op === 'throw') text += ` $e${imm[0]}`;
      else if (op === 'block' || op === 'loop' || op === 'if' || op === 'try') text += bt(imm[0]);
      else if (op === 'try_table')
        text += bt(imm[0]) + imm[1].map((c) => (c[0] === 'catch' ? ` (catch $e${c[1]} ${c[2]})` : ` (catch_all ${c[1]})`)).join('');
      else if (op === 'br_table') text += ` ${imm[0].join(' ')} ${imm[1]}`;
      else if (imm.length) text += ` ${imm.join(' ')}`;
      if (depth >= 2) lines.push(`${'  '.repeat(depth)}${text}`);
      if (['block', 'loop', 'if', 'try', 'try_table', 'else', 'catch', 'catch_all'].includes(op)) depth++;
    }
    lines[lines.length - 1] += ')';
  }
  for (const e of m.exports) lines.push(`  (export "${e.name}" (func $${funcName(e.func)}))`);
  for (const c of m.custom) lines.push(`  ;; custom section "${c.name}": ${Buffer.from(c.bytes).toString('hex')}`);
  lines.push(')');
  return lines.join('\n');
}

module.exports = { encode, print };
