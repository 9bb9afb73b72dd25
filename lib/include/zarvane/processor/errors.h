// The errors of the reference processor: ProcessingError, the one error type
// of the library, and ReadError, the error of the signature section reader
// that reaches users wrapped in ProcessingError::Read. Every text a user
// reads about a rejected module is built here.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

#include "zarvane/base/error_source.h"
#include "zarvane/processor/utf8.h"
#include "zarvane/wasm/error.h"
#include "zarvane/wasm/value_type.h"

namespace zarvane {

// Where a value sits in a function signature: parameter `index`, or result
// `index` among the results (both counted from 0).
class ValueLocation {
 public:
  enum class Kind : uint8_t { Arg, ReturnType };

  static constexpr ValueLocation Arg(size_t index) { return {Kind::Arg, index}; }
  static constexpr ValueLocation ReturnType(size_t index) { return {Kind::ReturnType, index}; }

  constexpr Kind kind() const { return kind_; }
  constexpr size_t index() const { return index_; }

  friend constexpr bool operator==(const ValueLocation&, const ValueLocation&) = default;

 private:
  constexpr ValueLocation(Kind kind, size_t index) : kind_(kind), index_(index) {}

  Kind kind_;
  size_t index_;
};

// What went wrong while reading the signature section: the bytes ran out
// (UnexpectedEof), or a string was not UTF-8 (Utf8, with the decoding error).
class ReadErrorKind {
 public:
  enum class Tag : uint8_t { UnexpectedEof, Utf8 };

  static ReadErrorKind UnexpectedEof() { return ReadErrorKind(); }
  static ReadErrorKind Utf8(Utf8Error error) { return ReadErrorKind(error); }

  Tag tag() const { return utf8_ ? Tag::Utf8 : Tag::UnexpectedEof; }
  // The decoding error of a Utf8 kind, else nullptr.
  const Utf8Error* utf8_error() const { return utf8_ ? &*utf8_ : nullptr; }

  std::string message() const;

  friend bool operator==(const ReadErrorKind&, const ReadErrorKind&) = default;

 private:
  ReadErrorKind() = default;
  explicit ReadErrorKind(Utf8Error error) : utf8_(error) {}

  std::optional<Utf8Error> utf8_;
};

// "failed reading {context}: {kind message}"; a Utf8 kind has its decoding
// error as cause.
class ReadError final : public ErrorSource {
 public:
  ReadError(ReadErrorKind kind, std::string context) : kind_(std::move(kind)), context_(std::move(context)) {}

  const ReadErrorKind& kind() const { return kind_; }
  const std::string& context() const { return context_; }

  std::string message() const override;
  const ErrorSource* cause() const override { return kind_.utf8_error(); }

  friend bool operator==(const ReadError& a, const ReadError& b) {
    return a.kind_ == b.kind_ && a.context_ == b.context_;
  }

 private:
  ReadErrorKind kind_;
  std::string context_;
};

// Every failure of the processing library. The variants are plain structs
// held in a std::variant; their texts are owned copies, so an error outlives
// the module it was found in.
//
// To add a variant: declare its struct below, add it to `Variant`, and give
// it an `append_message` overload and a `trace_debug` overload in errors.cpp
// (plus a `cause` overload if it has a cause); the compiler points at every
// place that is still missing.
class ProcessingError final : public ErrorSource {
 public:
  // The signature section is damaged.
  struct Read {
    ReadError error;
  };
  // The module toolkit rejected the input bytes.
  struct Wasm {
    wasm::WasmError error;
  };
  // A reference import of module "externref" is not a function import.
  struct UnexpectedImportType {
    std::string module;
    std::string name;
  };
  // A recorded export that the module does not export.
  struct NoExport {
    std::string name;
  };
  // A recorded export that is not a function.
  struct UnexpectedExportType {
    std::string name;
  };
  // A recorded function whose parameters plus results differ in number from
  // its record's bits. `module` is absent for an export.
  struct UnexpectedArity {
    std::optional<std::string> module;
    std::string name;
    size_t expected_arity = 0;
    size_t real_arity = 0;
  };
  // A value marked as a reference whose type is not i32.
  struct UnexpectedType {
    std::optional<std::string> module;
    std::string name;
    ValueLocation location = ValueLocation::Arg(0);
    wasm::ValueType real_type;
  };
  // A misplaced guard call; `code_offset` is the byte offset in the input.
  struct IncorrectGuard {
    std::optional<std::string> function_name;
    std::optional<uint32_t> code_offset;
  };
  // A function outside the guarded ones keeps a reference in a local.
  struct UnexpectedCall {
    std::optional<std::string> function_name;
    std::optional<uint32_t> code_offset;
  };

  // A replaced insert, get or drop import whose function the module still
  // names outside function code (`place`: "export `f`", "the start
  // function", "element segment 2", "the initialiser of global 3"): the
  // function goes away, so the module could not be written validly.
  struct ReferenceImportInUse {
    std::string module;
    std::string name;
    std::string place;
  };
  // A function the pass changed no longer validates; it carries the
  // toolkit's error (with the input offset of the instruction at fault).
  struct InvalidFunction {
    std::optional<std::string> function_name;
    wasm::WasmError error;
  };

  // The name the reference table is to be exported under is already the
  // name of an export of the module: two exports may not share a name.
  struct ExportNameTaken {
    std::string name;
  };

  // A misplaced guard call after which the function stored its parameters to
  // linear memory, as unoptimised code does: the references among them
  // cannot be followed. `code_offset` is that guard call's.
  struct GuardAfterSpill {
    std::optional<std::string> function_name;
    std::optional<uint32_t> code_offset;
  };

  // The guard is imported with parameters or results, and `function_name`
  // calls it: removing the call would change what the function computes.
  struct GuardWithValues {
    std::optional<std::string> function_name;
  };

  // No rewrite of the function keeps its behaviour: a reference reaches a
  // use that needs an integer (IntegerUse), an integer reaches a place that
  // needs a reference (IntegerAsReference), or a local (MixedLocal) or
  // another value (MixedValue) holds a reference on one path and an integer
  // on another. `subject` names the instruction ("`i32.store`") or the
  // local ("local 3"); `code_offset` is the input offset of the instruction
  // where the conflict shows; `hint` says what to change in the guest.
  struct ReferenceConflict {
    enum class Kind : uint8_t { IntegerUse, IntegerAsReference, MixedLocal, MixedValue };
    Kind kind = Kind::IntegerUse;
    std::optional<std::string> function_name;
    std::optional<uint32_t> code_offset;
    std::string subject;
    std::string hint;
  };

  // The processed module would not be a module the toolkit reads again: an
  // item that holds a type no longer fits a function that was given a new
  // one, or a count or size passed a limit of the format or of engines. It
  // carries the toolkit's error, which names the item.
  struct InvalidOutput {
    wasm::WasmError error;
  };

  // A recorded function that gets a new signature may be in a table
  // (`place` can put it there: "element segment 2", "the initialiser of
  // global 3", "`ref.func` in g at 120"), and `instruction`
  // ("call_indirect" or "return_call_indirect", in `function_name` at the
  // input offset `code_offset`) calls a table with the function's old type,
  // or with a supertype of it (`supertype`): where the input ran, that call
  // would trap. With `cast`, the instruction ("ref.test", "ref.cast",
  // "br_on_cast", "br_on_cast_fail") casts to that type instead, and would
  // no longer match the function. With `new_type`, the type is the one of
  // the function's new signature instead, which the call or cast reaches in
  // the output only. `module` is absent for an export.
  struct RetypedFunctionInTable {
    std::optional<std::string> module;
    std::string name;
    std::string place;
    std::string instruction;
    bool supertype = false;
    std::optional<std::string> function_name;
    std::optional<uint32_t> code_offset;
    bool cast = false;
    bool new_type = false;
  };

  // The module is a relocatable object file (it has the custom section
  // `section`, "linking" or "reloc.*"): its relocations could not be kept
  // right, so only linked modules are processed.
  struct RelocatableModule {
    std::string section;
  };

  // Two records name one function (two exports of it, an import and its
  // export, an import recorded twice) and mark different positions of the
  // same count: whichever counted, the function would be wrong for the
  // other. `module` and `other_module` are absent for exports; the first
  // record is the earlier one in the section. Without `other_recorded`,
  // `other_name` is an export of the function (or, with `other_module`, its
  // import) that has no record while the record of `name` gives the
  // function a new signature.
  struct ConflictingRecords {
    std::optional<std::string> module;
    std::string name;
    std::optional<std::string> other_module;
    std::string other_name;
    bool other_recorded = true;
  };

  using Variant = std::variant<Read, Wasm, UnexpectedImportType, NoExport, UnexpectedExportType, UnexpectedArity,
                               UnexpectedType, IncorrectGuard, UnexpectedCall, ReferenceImportInUse, InvalidFunction,
                               ExportNameTaken, GuardAfterSpill, ReferenceConflict, InvalidOutput,
                               RelocatableModule, RetypedFunctionInTable, ConflictingRecords,
                               GuardWithValues>;

  template <class V, class = std::enable_if_t<std::is_constructible_v<Variant, V&&> &&
                                              !std::is_same_v<std::decay_t<V>, ProcessingError>>>
  ProcessingError(V&& variant) : variant_(std::forward<V>(variant)) {}

  const Variant& variant() const { return variant_; }
  // The variant as `V`, or nullptr when it is another one.
  template <class V>
  const V* get_if() const {
    return std::get_if<V>(&variant_);
  }

  // The variant's name as in the debugging form ("UnexpectedArity").
  std::string_view variant_name() const;

  std::string message() const override;
  // Read: its ReadError; Wasm, InvalidFunction, InvalidOutput: the toolkit's
  // error; every other variant: none.
  const ErrorSource* cause() const override;

 private:
  Variant variant_;
};

// Debugging forms for log fields, with variant and field names:
//   ReadError { kind: UnexpectedEof, context: "module name" }
//   UnexpectedArity { module: Some("env"), name: "f", expected_arity: 2, real_arity: 1 }
void trace_debug(std::string& out, const ValueLocation& location);
void trace_debug(std::string& out, const ReadErrorKind& kind);
void trace_debug(std::string& out, const ReadError& error);
void trace_debug(std::string& out, const ProcessingError& error);

}  // namespace zarvane
