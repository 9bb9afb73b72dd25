/*
 * Walks two modules side by side and turns the first mismatch into a sentence. Functions are
 * paired by position; for each pair the signature is checked first, then the locals, then the
 * encoded bodies are decoded in step. An empty optional means agreement at each level, so the
 * first non-empty string ends the search and travels up unchanged. The two file helpers at the end
 * take no part in the comparison and move raw bytes.
 */
#include "module_compare.h"

#include <algorithm>
#include <cstring>
#include <fstream>
#include <iterator>

#include "zarvane/wasm/decoder.h"

namespace zarvane::testing {
namespace {

using wasm::DecodedInstr;
using wasm::FuncHandle;
using wasm::WasmModule;

// The four-iterator std::equal also compares lengths, so a list that is only a prefix of the other
// is unequal.
bool same_catches(std::span<const wasm::CatchClause> a, std::span<const wasm::CatchClause> b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](const wasm::CatchClause& x, const wasm::CatchClause& y) {
    return x.kind == y.kind && x.tag == y.tag && x.label == y.label;
  });
}

// Every immediate field, whatever the instruction: the decoder leaves the
// fields an instruction does not use at their defaults, and each side gets a
// fresh DecodedInstr, so a field-by-field comparison is exact.
bool same_instr(const DecodedInstr& a, const DecodedInstr& b) {
  const wasm::Immediates& x = a.imm;
  const wasm::Immediates& y = b.imm;
  return a.op == b.op && a.select_arity == b.select_arity && x.index == y.index && x.index2 == y.index2 &&
         x.value == y.value && x.align == y.align && x.lane == y.lane && x.block == y.block && x.type == y.type &&
         x.type2 == y.type2 &&
         std::memcmp(x.bytes, y.bytes, sizeof x.bytes) == 0 &&
         std::equal(x.labels.begin(), x.labels.end(), y.labels.begin(), y.labels.end()) &&
         same_catches(x.catches, y.catches);
}

std::string describe(const DecodedInstr& d) {
  const wasm::Immediates& m = d.imm;
  std::string s(wasm::mnemonic(d.op));
  // Numeric fields are printed whether or not the instruction uses them, matching same_instr,
  // which also compares them for each opcode.
  s += " {index " + std::to_string(m.index) + ", index2 " + std::to_string(m.index2) + ", value " +
       std::to_string(m.value) + ", align " + std::to_string(m.align) + ", lane " + std::to_string(m.lane) +
       ", type " + wasm::to_string(m.type) + ", type2 " + wasm::to_string(m.type2);
  if (!m.labels.empty()) {
    s += ", labels [";
    for (size_t i = 0; i < m.labels.size(); ++i) {
      if (i) s += ' ';
      s += std::to_string(m.labels[i]);
    }
    s += "]";
  }
  if (!m.catches.empty()) s += ", " + std::to_string(m.catches.size()) + " catches";
  s += "}";
  return s;
}

std::string types_text(std::span<const wasm::ValueType> types) {
  std::string s = "[";
  for (size_t i = 0; i < types.size(); ++i) {
    if (i) s += ", ";
    s += wasm::to_string(types[i]);
  }
  return s + "]";
}

std::vector<wasm::ValueType> local_types(const WasmModule& m, FuncHandle f) {
  std::vector<wasm::ValueType> out;
  for (wasm::LocalHandle l : m.locals(f)) out.push_back(m.local_type(l));
  return out;
}

std::optional<std::string> compare_function(const WasmModule& in, FuncHandle fi, const WasmModule& out, FuncHandle fo) {
  // Handles of items read from a module are their indices there.
  const std::string where = "function " + std::to_string(fi.id);
  wasm::FuncTypeView ti = in.func_type(in.function_type(fi));
  wasm::FuncTypeView to = out.func_type(out.function_type(fo));
  // Compares the parameter and result lists, not the type handles, so equal signatures at
  // different type indices pass.
  if (!std::equal(ti.params.begin(), ti.params.end(), to.params.begin(), to.params.end()) ||
      !std::equal(ti.results.begin(), ti.results.end(), to.results.begin(), to.results.end()))
    return where + ": type " + types_text(ti.params) + " -> " + types_text(ti.results) + " in the input, " +
           types_text(to.params) + " -> " + types_text(to.results) + " in the output";
  std::vector<wasm::ValueType> li = local_types(in, fi), lo = local_types(out, fo);
  if (li != lo) return where + ": locals " + types_text(li) + " in the input, " + types_text(lo) + " in the output";

  std::span<const uint8_t> bi = in.encoded_body(fi), bo = out.encoded_body(fo);
  // Each side has its own reader, so the two may stand at different byte positions while n is the
  // same: index 5 encoded as 05 on one side and 85 00 on the other still pairs up.
  wasm::ByteReader ri(bi, 0), ro(bo, 0);
  wasm::InstrDecoder di, dout;
  for (uint32_t n = 0;; ++n) {
    // The end is tested before decoding, so n is the number of instructions already matched. With
    // 3 instructions in the input and 5 in the output, the loop stops at n = 3 and reports 3 for
    // the input. Both readers ending together is the only way to succeed.
    if (ri.at_end() || ro.at_end()) {
      if (ri.at_end() && ro.at_end()) return std::nullopt;
      return where + ": " + std::to_string(n) + " instructions in the " + (ri.at_end() ? "input" : "output") +
             ", more in the other";
    }
    DecodedInstr a, b;
    if (!di.next(ri, a)) return where + ": input body does not decode: " + ri.error().message();
    if (!dout.next(ro, b)) return where + ": output body does not decode: " + ro.error().message();
    // The byte position comes from the input side; the same instruction may sit elsewhere in the
    // output.
    if (!same_instr(a, b))
      return where + ", instruction " + std::to_string(n) + " (byte " + std::to_string(a.offset) + " of the body" +
             "): " + describe(a) + " in the input, " + describe(b) + " in the output";
  }
}

}  // namespace

std::optional<std::string> compare_bodies(const WasmModule& input, const WasmModule& output) {
  std::vector<FuncHandle> fi = input.local_function_handles();
  std::vector<FuncHandle> fo = output.local_function_handles();
  // Must come before the loop, which indexes fo with positions taken from fi.
  if (fi.size() != fo.size())
    return std::to_string(fi.size()) + " local functions in the input, " + std::to_string(fo.size()) +
           " in the output";
  for (size_t i = 0; i < fi.size(); ++i)
    if (auto diff = compare_function(input, fi[i], output, fo[i])) return diff;
  return std::nullopt;
}

std::optional<std::vector<uint8_t>> read_file(const std::string& path) {
  // Opening at the end makes tellg return the file size.
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  if (!in) return std::nullopt;
  std::streamoff size = in.tellg();
  if (size < 0) return std::nullopt;
  std::vector<uint8_t> bytes(static_cast<size_t>(size));
  // Without this seek the read would start at the end and fail. An empty file reads zero bytes and
  // gives an empty vector, not nullopt.
  in.seekg(0);
  if (!in.read(reinterpret_cast<char*>(bytes.data()), size)) return std::nullopt;
  return bytes;
}

// Replaces existing content. A failed open leaves the stream in a failed state, write then does
// nothing, and the result is false.
bool write_file(const std::string& path, std::span<const uint8_t> bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  return static_cast<bool>(out);
}

}  // namespace zarvane::testing
