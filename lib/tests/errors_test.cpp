// The processing errors as users read them: every message, the chains of
// causes, and the debugging forms that logs show.
#include "zarvane/processor/errors.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "zarvane/testing/processor.h"
#include "zarvane/trace/value.h"

namespace zarvane {
namespace {

using PE = ProcessingError;
using testing::kTip;
using wasm::ValueType;

// The context names what was being read and lands in the middle of the message: `length for
// function name` gives `failed reading length for function name: reached end of input`.
ReadError eof(std::string context) { return ReadError(ReadErrorKind::UnexpectedEof(), std::move(context)); }
// A length of nullopt stands for a sequence cut off by the end of the bytes, and the message then
// says `incomplete utf-8 byte sequence` instead of giving a byte count. The error is built
// straight from the numbers, with no bytes decoded, so a row may use whatever index it likes.
ReadError bad_utf8(std::string context, size_t index, std::optional<size_t> length) {
  return ReadError(ReadErrorKind::Utf8(Utf8Error(index, length)), std::move(context));
}

// Rows for two tests that read `name` differently. In Messages it is a free label for the failure
// trace; in DebugFormsNameVariantsAndFields it is also the expected variant_name(), so there it
// must be the variant's exact spelling. `message` holds the message() text in the first and the
// debug string in the second.
struct MessageCase {
  const char* name;
  ProcessingError error;
  std::string message;
};

// Messages are compared whole, so a changed word, quote or space fails the row. Optional fields
// are tried present and absent: a module of nullopt drops the `imported from` part, a missing
// function name prints as `(unnamed function)`, and a missing offset drops the `at` part.
TEST(ProcessingErrorTest, Messages) {
  // An error that wraps another prints its own words first and the inner message after them; a
  // truncated read has three layers, the custom section, the context and `reached end of input`.
  // The offset 4294967295 is the largest unsigned 32-bit value and must not come out as -1.
  const MessageCase cases[] = {
      {"Read, truncated", PE::Read{eof("length for function name")},
       "failed reading WASM custom section: failed reading length for function name: reached end of input"},
      {"Read, bad UTF-8", PE::Read{bad_utf8("function name", 0, 1)},
       "failed reading WASM custom section: failed reading function name: invalid utf-8 sequence of 1 bytes from "
       "index 0"},
      {"Read, incomplete UTF-8", PE::Read{bad_utf8("module name", 7, std::nullopt)},
       "failed reading WASM custom section: failed reading module name: incomplete utf-8 byte sequence from index 7"},
      {"Wasm", PE::Wasm{wasm::WasmError(wasm::WasmErrorKind::Malformed, "unexpected end", 8)},
       "failed reading WASM module: unexpected end at offset 8"},
      {"UnexpectedImportType", PE::UnexpectedImportType{"externref", "drop"},
       "unexpected type of import `externref::drop`; expected a function"},
      {"NoExport", PE::NoExport{"run"}, "missing exported function `run`"},
      {"UnexpectedExportType", PE::UnexpectedExportType{"memory"},
       "unexpected type of export `memory`; expected a function"},
      {"UnexpectedArity of an export", PE::UnexpectedArity{std::nullopt, "f", 3, 2},
       "unexpected arity for function `f`: expected 3, got 2"},
      {"UnexpectedArity of an import", PE::UnexpectedArity{"env", "g", 1, 12},
       "unexpected arity for function `g` imported from `env`: expected 1, got 12"},
      {"UnexpectedType, argument of an import", PE::UnexpectedType{"env", "g", ValueLocation::Arg(0), ValueType::i64()},
       "arg #0 of function `g` imported from `env` has unexpected type; expected `i32`, got i64"},
      {"UnexpectedType, result of an export",
       PE::UnexpectedType{std::nullopt, "f", ValueLocation::ReturnType(1), ValueType::externref()},
       "return type #1 of function `f` has unexpected type; expected `i32`, got externref"},
      {"UnexpectedType, funcref", PE::UnexpectedType{std::nullopt, "f", ValueLocation::Arg(12), ValueType::funcref()},
       "arg #12 of function `f` has unexpected type; expected `i32`, got funcref"},
      {"IncorrectGuard without name or offset", PE::IncorrectGuard{std::nullopt, std::nullopt},
       "incorrectly placed externref guard in (unnamed function). " + kTip},
      {"IncorrectGuard with name and offset", PE::IncorrectGuard{"test_export", 4294967295u},
       "incorrectly placed externref guard in test_export at 4294967295. " + kTip},
      {"UnexpectedCall with offset only", PE::UnexpectedCall{std::nullopt, 123},
       "unexpected call to an `externref`-returning function in (unnamed function) at 123. " + kTip},
      {"UnexpectedCall with name only", PE::UnexpectedCall{"inner", std::nullopt},
       "unexpected call to an `externref`-returning function in inner. " + kTip},
      {"ReferenceImportInUse", PE::ReferenceImportInUse{"externref", "get", "export `g`"},
       "import `externref::get` cannot be removed: it is still used by export `g`"},
      {"InvalidFunction with name",
       PE::InvalidFunction{"f", wasm::WasmError(wasm::WasmErrorKind::Invalid, "call: type mismatch", 51, 1)},
       "function `f` does not validate after processing: call: type mismatch in function 1 at offset 51"},
      {"InvalidFunction without name",
       PE::InvalidFunction{std::nullopt, wasm::WasmError(wasm::WasmErrorKind::Invalid, "drop: no value", 9, 0)},
       "function (unnamed function) does not validate after processing: drop: no value in function 0 at offset 9"},
      {"ExportNameTaken", PE::ExportNameTaken{"externrefs"},
       "cannot export the reference table as `externrefs`: the module already has an export of that name"},
  };
  for (const MessageCase& c : cases) {
    // EXPECT_EQ does not stop the loop, so one run lists each row that differs, labelled by this
    // trace.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.error.message(), c.message);
  }
}

// Collects the messages below `error`, outermost cause first. The walk starts at error.cause(), so
// the error's own message is left out, and an error without a cause gives an empty vector.
std::vector<std::string> cause_messages(const ErrorSource& error) {
  std::vector<std::string> out;
  // A null cause ends the chain. For bad UTF-8 the walk goes from the ProcessingError to the
  // ReadError, the Utf8Error and then null, which collects two messages.
  for (const ErrorSource* cause = error.cause(); cause != nullptr; cause = cause->cause())
    out.push_back(cause->message());
  return out;
}

// Empty `causes` are a check too: the error must then report no cause at all.
struct CauseCase {
  const char* name;
  ProcessingError error;
  std::vector<std::string> causes;
};

// A cause's message lacks the prefix of the error around it: `failed reading WASM custom section`
// is not in these lists, while the ReadError's text still ends with the decoding error's.
TEST(ProcessingErrorTest, Causes) {
  const CauseCase cases[] = {
      {"Read, truncated: the ReadError",
       PE::Read{eof("externref bit slice")},
       {"failed reading externref bit slice: reached end of input"}},
      {"Read, bad UTF-8: the ReadError, then the decoding error",
       PE::Read{bad_utf8("function name", 2, 3)},
       {"failed reading function name: invalid utf-8 sequence of 3 bytes from index 2",
        "invalid utf-8 sequence of 3 bytes from index 2"}},
      {"Wasm: the toolkit's error",
       PE::Wasm{wasm::WasmError(wasm::WasmErrorKind::Invalid, "type mismatch", 40, 1)},
       {"type mismatch in function 1 at offset 40"}},
      {"UnexpectedImportType", PE::UnexpectedImportType{"externref", "get"}, {}},
      {"NoExport", PE::NoExport{"f"}, {}},
      {"UnexpectedExportType", PE::UnexpectedExportType{"f"}, {}},
      {"UnexpectedArity", PE::UnexpectedArity{std::nullopt, "f", 1, 2}, {}},
      {"UnexpectedType", PE::UnexpectedType{std::nullopt, "f", ValueLocation::Arg(0), ValueType::f32()}, {}},
      {"IncorrectGuard", PE::IncorrectGuard{std::nullopt, 1}, {}},
      {"UnexpectedCall", PE::UnexpectedCall{std::nullopt, 1}, {}},
      {"ReferenceImportInUse", PE::ReferenceImportInUse{"externref", "get", "the start function"}, {}},
      {"InvalidFunction: the toolkit's error",
       PE::InvalidFunction{"f", wasm::WasmError(wasm::WasmErrorKind::Invalid, "type mismatch", 40, 1)},
       {"type mismatch in function 1 at offset 40"}},
      {"ExportNameTaken", PE::ExportNameTaken{"externrefs"}, {}},
  };
  for (const CauseCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(cause_messages(c.error), c.causes);
  }
}

// The debug form gives optionals as `Some(...)` or `None` and escapes quotes inside strings. A
// WasmError is shown by its message, offset included, even when that offset is 0.
TEST(ProcessingErrorTest, DebugFormsNameVariantsAndFields) {
  // Some rows leave trailing fields out of the initialiser, and the expected text pins their
  // defaults: `cast` and `new_type` are false for RetypedFunctionInTable, `other_recorded` is true
  // for ConflictingRecords.
  const MessageCase cases[] = {
      {"Read", PE::Read{bad_utf8("function name", 0, 1)},
       R"(Read(ReadError { kind: Utf8(Utf8Error { index: 0, length: Some(1) }), context: "function name" }))"},
      {"Wasm", PE::Wasm{wasm::WasmError(wasm::WasmErrorKind::Malformed, "bad \"magic\"", 0)},
       R"(Wasm(WasmError("bad \"magic\" at offset 0")))"},
      {"UnexpectedImportType", PE::UnexpectedImportType{"externref", "drop"},
       R"(UnexpectedImportType { module: "externref", name: "drop" })"},
      {"NoExport", PE::NoExport{"f"}, R"(NoExport("f"))"},
      {"UnexpectedArity", PE::UnexpectedArity{"env", "f", 2, 1},
       R"(UnexpectedArity { module: Some("env"), name: "f", expected_arity: 2, real_arity: 1 })"},
      {"UnexpectedType", PE::UnexpectedType{std::nullopt, "f", ValueLocation::ReturnType(0), ValueType::v128()},
       R"(UnexpectedType { module: None, name: "f", location: ReturnType(0), real_type: v128 })"},
      {"IncorrectGuard", PE::IncorrectGuard{"g", std::nullopt},
       R"(IncorrectGuard { function_name: Some("g"), code_offset: None })"},
      {"RetypedFunctionInTable",
       PE::RetypedFunctionInTable{"host", "make", "element segment 0", "call_indirect", true, std::nullopt, 71},
       R"(RetypedFunctionInTable { module: Some("host"), name: "make", place: "element segment 0", )"
       R"(instruction: "call_indirect", supertype: true, function_name: None, code_offset: Some(71), cast: false, )"
       R"(new_type: false })"},
      {"GuardWithValues", PE::GuardWithValues{"g"}, R"(GuardWithValues { function_name: Some("g") })"},
      {"ConflictingRecords", PE::ConflictingRecords{std::nullopt, "f", "env", "use"},
       R"(ConflictingRecords { module: None, name: "f", other_module: Some("env"), other_name: "use", )"
       R"(other_recorded: true })"},
  };
  for (const MessageCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(trace::debug_string(c.error), c.message);
    // Ties the label to the code: variant_name() must give the same word that opens the debug
    // form.
    EXPECT_EQ(c.error.variant_name(), c.name);
  }
}

}  // namespace
}  // namespace zarvane
