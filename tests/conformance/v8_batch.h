// Outputs of valid modules checked by V8 (Node 26, which knows garbage
// collection where wabt 1.0.32 does not), all in one Node process: each
// output is written to a folder, and v8_check.js validates every input and
// output of the list.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace zarvane::testing {

struct V8Verdict {
  bool input_valid = false;
  bool output_valid = false;
  std::string message;  // V8's reason when it rejects the output
};

class V8Batch {
 public:
  // `node` runs `script`; the outputs go to `folder`, which is removed
  // afterwards.
  V8Batch(std::string node, std::string script, std::string folder);
  ~V8Batch();
  V8Batch(const V8Batch&) = delete;
  V8Batch& operator=(const V8Batch&) = delete;

  // Adds the output of the module at `input`; false when it cannot be
  // written.
  bool add(const std::string& input, std::span<const uint8_t> output);
  size_t size() const { return inputs_.size(); }

  // One verdict per added module, in order; false with `error` set when
  // Node does not run or answers something else.
  bool run(std::vector<V8Verdict>& verdicts, std::string& error);

 private:
  std::string node_, script_, folder_;
  std::vector<std::string> inputs_, outputs_;
};

}  // namespace zarvane::testing
