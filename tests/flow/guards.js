// Where a guest's guard calls stand, read from the module's text as wabt
// prints it: a guard call is well placed only at the top level of a
// function's body, as its first instruction or right after a global.set
// (the end of a stack prologue). Compilers and optimisers sometimes hoist
// code above the call; such a guest must be rejected, so the suite tells the
// two cases apart by looking at the input itself.
'use strict';

const { config, run } = require('../e2e/support.js');

// Names (or "(;index;)" forms) of the functions with a misplaced guard call.
function misplacedGuards(modulePath) {
  const r = run(config.wasm2wat, [modulePath]);
  if (r.status !== 0) throw new Error(`wasm2wat ${modulePath}: ${r.stderr}`);
  const text = r.stdout.toString();
  const imp = text.match(/^ {2}\(import "externref" "guard" \(func (\$\S+|\(;\d+;\))/m);
  if (!imp) return [];
  const callee = imp[1].startsWith('$') ? imp[1] : imp[1].slice(2, -2);
  const isGuard = (instr) => instr.replace(/\)+$/, '') === `call ${callee}`;
  const bad = new Set();
  let fn = null;
  let previous = null;
  for (const line of text.split('\n')) {
    const head = line.match(/^ {2}\(func (\$\S+|\(;\d+;\))/);
    if (head) {
      fn = head[1];
      previous = null;
      continue;
    }
    if (!fn) continue;
    if (/^ {2}\S/.test(line)) {
      fn = null;
      continue;
    }
    const m = line.match(/^( +)(\S.*?)\s*(?:;;.*)?$/);
    if (!m || m[2].startsWith('(local')) continue;
    const topLevel = m[1].length === 4;
    const instr = m[2];
    if (isGuard(instr) && (!topLevel || (previous !== null && !/^global\.set\b/.test(previous)))) bad.add(fn);
    if (topLevel) previous = instr;
  }
  return [...bad];
}

module.exports = { misplacedGuards };
