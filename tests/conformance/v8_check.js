// Validates the input and the output of each line "input<TAB>output" of the
// list file with V8, and prints "input_valid<TAB>output_valid<TAB>message"
// (1 or 0, and V8's message when it rejects the output).
'use strict';
const fs = require('node:fs');

for (const line of fs.readFileSync(process.argv[2], 'utf8').split('\n')) {
  if (!line) continue;
  const [input, output] = line.split('\t');
  const inputValid = WebAssembly.validate(fs.readFileSync(input));
  const bytes = fs.readFileSync(output);
  let message = '';
  if (!WebAssembly.validate(bytes)) {
    message = 'rejected';
    try {
      new WebAssembly.Module(bytes);
    } catch (e) {
      message = String(e.message).replace(/\s+/g, ' ');
    }
  }
  process.stdout.write(`${inputValid ? 1 : 0}\t${message ? 0 : 1}\t${message}\n`);
}
