// What a run of a guest shows to its host, as lines of text that can be
// compared between two runs: every JavaScript object or function is named by
// the order in which it first crossed between host and guest ("#3"), with a
// short description the first time, so two runs agree exactly when they
// pass the same objects (by identity) in the same places.
'use strict';

class RunLog {
  constructor() {
    this.lines = [];
    this.names = new Map();
  }

  render(value) {
    switch (typeof value) {
      case 'number':
        return Object.is(value, -0) ? '-0' : String(value);
      case 'bigint':
        return `${value}n`;
      case 'string':
        return JSON.stringify(value);
      case 'undefined':
      case 'boolean':
      case 'symbol':
        return String(value);
      default:
        if (value === null) return 'null';
        return this.object(value);
    }
  }

  object(value) {
    const known = this.names.get(value);
    if (known !== undefined) return known;
    const name = `#${this.names.size + 1}`;
    this.names.set(value, name);
    return name + describe(value);
  }

  renderAll(values) {
    return values.map((v) => this.render(v)).join(', ');
  }

  // Adds a line now and returns a function that appends to it later (the
  // result of a call that is still running).
  open(text) {
    const at = this.lines.length;
    this.lines.push(text);
    return (rest) => {
      this.lines[at] += rest;
    };
  }

  add(text) {
    this.lines.push(text);
  }

  error(e) {
    if (e instanceof WebAssembly.RuntimeError) return `trap (${e.message})`;
    if (e instanceof WebAssembly.Exception) return 'wasm exception';
    if (e instanceof Error) return `${e.constructor.name}: ${e.message}`;
    return `thrown ${this.render(e)}`;
  }
}

// A short, stable description of an object at the time it is first seen.
function describe(value) {
  if (typeof value === 'function') return `<fn ${value.name || 'anonymous'}>`;
  if (typeof value.label === 'string') return `<${value.label}>`;
  if (Array.isArray(value)) return `[${value.length}]`;
  const parts = [];
  for (const [k, v] of Object.entries(value)) {
    if (v === null || typeof v !== 'object') parts.push(`${k}:${typeof v === 'string' ? JSON.stringify(v) : String(v)}`);
    if (parts.length === 4) break;
  }
  return `{${parts.join(',')}}`;
}

// The first line where two runs differ, with the lines around it, or null.
function difference(expected, actual, { before = 6, after = 3 } = {}) {
  const n = Math.max(expected.length, actual.length);
  let i = 0;
  while (i < n && expected[i] === actual[i]) i++;
  if (i === n) return null;
  const from = Math.max(0, i - before);
  const show = (lines, mark) => {
    const out = [];
    for (let k = from; k < Math.min(lines.length, i + after + 1); k++)
      out.push(`${k === i ? mark : ' '} ${String(k).padStart(6)}  ${lines[k]}`);
    if (i >= lines.length) out.push(`${mark} ${String(i).padStart(6)}  (the run ends here)`);
    return out.join('\n');
  };
  return (
    `first difference at line ${i} of ${expected.length} (input with shim) and ${actual.length} (processed):\n` +
    `input with the i32-handle shim:\n${show(expected, '<')}\n` +
    `processed module:\n${show(actual, '>')}`
  );
}

module.exports = { RunLog, difference };
