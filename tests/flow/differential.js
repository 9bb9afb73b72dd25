// Runs one scenario twice, against the unprocessed guest with the i32-handle
// shim and against the processed module with real references, and compares
// what the host saw: every host call with its arguments and result, every
// export call with its result, the drop-hook calls, traps, and the table at
// the end. A scenario is { host(w), run(w) }: `host` gives the host
// functions (module -> name -> function, references as JavaScript values),
// `run` drives the exports through `w.x`; both get a fresh world `w` each
// time, so host state never leaks from one run into the other.
'use strict';

const { RunLog, difference } = require('./log.js');
const { instantiateWithShim } = require('./shim.js');

function world(kind) {
  const log = new RunLog();
  let depth = 0;
  const indent = () => '  '.repeat(depth);
  // Wraps a function so that each call is one line of the log, written when
  // the call starts and completed when it returns.
  const logged = (label, fn) =>
    function (...args) {
      const finish = log.open(`${indent()}${label}(${log.renderAll(args)})`);
      depth++;
      try {
        const r = fn.apply(this, args);
        finish(r === undefined ? '' : ` = ${log.render(r)}`);
        return r;
      } catch (e) {
        finish(` threw ${log.error(e)}`);
        throw e;
      } finally {
        depth--;
      }
    };
  return {
    kind,
    log,
    logged,
    x: null,
    table: null,
    // Something the scenario saw on its own (a host structure, a count).
    note(label, ...values) {
      log.add(`${indent()}note ${label}: ${log.renderAll(values)}`);
    },
    // What the scenario expects of the guest itself, so that a broken
    // scenario or shim cannot make two equally wrong runs agree.
    check(label, actual, expected) {
      const ok = Object.is(actual, expected);
      log.add(`${indent()}check ${label}: ${ok ? 'ok' : `FAILED, ${log.render(actual)} where ${log.render(expected)} was expected`}`);
    },
  };
}

function loggedHost(w, host) {
  const out = {};
  for (const [m, fns] of Object.entries(host)) {
    out[m] = {};
    for (const [n, v] of Object.entries(fns)) out[m][n] = typeof v === 'function' ? w.logged(`${m}.${n}`, v) : v;
  }
  return out;
}

function loggedExports(w, exports) {
  const out = {};
  for (const [name, v] of Object.entries(exports)) out[name] = typeof v === 'function' ? w.logged(`-> ${name}`, v) : v;
  return out;
}

function drive(w, scenario) {
  try {
    scenario.run(w);
  } catch (e) {
    w.log.add(`scenario stopped: ${w.log.error(e)}`);
  }
  const slots = w.table();
  w.log.add(`table size ${slots.length}`);
  slots.forEach((v, i) => w.log.add(`table[${i}] = ${w.log.render(v)}`));
  return w.log.lines;
}

// `hook`: whether the output was made with --drop-fn host::on_drop.
function runInput(module, scenario, { hook }) {
  const w = world('input');
  const host = loggedHost(w, scenario.host(w));
  const onDrop = hook ? w.logged('host.on_drop', () => {}) : null;
  const inst = instantiateWithShim(module, host, onDrop);
  w.x = loggedExports(w, inst.exports);
  w.table = inst.table;
  return drive(w, scenario);
}

function runOutput(module, scenario, { hook, tableName = 'externrefs' }) {
  const w = world('output');
  const host = loggedHost(w, scenario.host(w));
  if (hook) (host.host ||= {}).on_drop = w.logged('host.on_drop', () => {});
  const raw = new WebAssembly.Instance(module, host).exports;
  const table = raw[tableName];
  if (!(table instanceof WebAssembly.Table)) throw new Error(`the processed module exports no table "${tableName}"`);
  w.x = loggedExports(w, raw);
  w.table = () => Array.from({ length: table.length }, (_, i) => table.get(i));
  return drive(w, scenario);
}

// The checks that failed in a run, and an exception that ended it.
function failedChecks(lines) {
  return lines.filter((l) => /^\s*check .*: FAILED|^scenario stopped/.test(l));
}

// null when both runs agree, else a readable report. `input` and `output`
// are compiled modules; an output that does not instantiate is a report too.
function compareRuns(input, output, scenario, options) {
  const expected = runInput(input, scenario, options);
  const failed = failedChecks(expected);
  if (failed.length) return `the unprocessed guest itself fails the scenario's checks:\n${failed.join('\n')}`;
  let actual;
  try {
    actual = runOutput(output, scenario, options);
  } catch (e) {
    return `the processed module does not run: ${e.message}`;
  }
  const d = difference(expected, actual);
  return d && `the processed module behaves differently from the input:\n${d}`;
}

module.exports = { compareRuns, runInput, runOutput, failedChecks };
