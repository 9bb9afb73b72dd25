// Prints, for each module file given, "valid" or "invalid: <reason>" as the
// running Node's engine judges it (compiling gives the reason).
const fs = require('fs');
for (const file of process.argv.slice(2)) {
  const bytes = fs.readFileSync(file);
  if (WebAssembly.validate(bytes)) {
    console.log('valid');
    continue;
  }
  let reason = 'rejected';
  try {
    new WebAssembly.Module(bytes);
  } catch (e) {
    reason = String(e.message).split('\n')[0];
  }
  console.log(`invalid: ${reason}`);
}
