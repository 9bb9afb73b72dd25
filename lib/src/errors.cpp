// Message texts, causes and debugging forms of the processing errors.
#include "zarvane/processor/errors.h"

#include <string>

#include "zarvane/trace/value.h"

namespace zarvane {

namespace {

using PE = ProcessingError;

// Advice that ends the messages of IncorrectGuard and UnexpectedCall, which reach it through
// append_code_place. The adjacent literals join into one text, so the space at the end of the
// first keeps the two sentences apart.
constexpr std::string_view kToolTip =
    "This can be caused by an external WASM manipulation tool such as `wasm-opt`. "
    "Please run such tools *after* the zarvane processor.";

// A recorded function: "`name`", and " imported from `module`" for an import.
void append_recorded_function(std::string& out, const std::string& name, const std::optional<std::string>& module) {
  out += '`';
  out += name;
  out += '`';
  // Tests whether a module is present, not whether its text is empty: an import from a module with
  // an empty name still reads as an import. Name "f" with module "env" gives "`f` imported from
  // `env`".
  if (module) {
    out += " imported from `";
    out += *module;
    out += '`';
  }
}

// The function's name (or "(unnamed function)"), the offset suffix and ". ",
// before the sentence that ends the message.
// "g at 80", or "(unnamed function)" without a name, without " at" without
// an offset.
void append_function_at(std::string& out, const std::optional<std::string>& function_name,
                        std::optional<uint32_t> code_offset) {
  // Both arms are views, so the name is appended without first copying it into a temporary string.
  out += function_name ? std::string_view(*function_name) : std::string_view("(unnamed function)");
  // Presence decides here as well, so an offset of 0 is printed as " at 0".
  if (code_offset) {
    out += " at ";
    out += std::to_string(*code_offset);
  }
}

// For callers that go on with a new sentence: "g" and 80 give "g at 80. ". A caller that continues
// the same sentence uses append_function_at, as the cast branch of RetypedFunctionInTable does.
void append_function_and_offset(std::string& out, const std::optional<std::string>& function_name,
                                std::optional<uint32_t> code_offset) {
  append_function_at(out, function_name, code_offset);
  out += ". ";
}

void append_code_place(std::string& out, const std::optional<std::string>& function_name,
                       std::optional<uint32_t> code_offset) {
  append_function_and_offset(out, function_name, code_offset);
  out += kToolTip;
}

// --- messages, one overload per variant --------------------------------------

void append_message(std::string& out, const PE::Read& e) {
  // The ReadError's whole text is taken in: "failed reading WASM custom section: failed reading
  // module name: reached end of input". The same error is also the cause, so printing message()
  // and then the message of cause() repeats that part.
  out += "failed reading WASM custom section: ";
  out += e.error.message();
}
void append_message(std::string& out, const PE::Wasm& e) {
  out += "failed reading WASM module: ";
  out += e.error.message();
}
void append_message(std::string& out, const PE::UnexpectedImportType& e) {
  out += "unexpected type of import `";
  out += e.module;
  out += "::";
  out += e.name;
  out += "`; expected a function";
}
void append_message(std::string& out, const PE::NoExport& e) {
  out += "missing exported function `";
  out += e.name;
  out += '`';
}
void append_message(std::string& out, const PE::UnexpectedExportType& e) {
  out += "unexpected type of export `";
  out += e.name;
  out += "`; expected a function";
}
void append_message(std::string& out, const PE::UnexpectedArity& e) {
  out += "unexpected arity for function ";
  append_recorded_function(out, e.name, e.module);
  out += ": expected ";
  out += std::to_string(e.expected_arity);
  out += ", got ";
  out += std::to_string(e.real_arity);
}
void append_message(std::string& out, const PE::UnexpectedType& e) {
  // The index counts within its own group, from 0: the first result is "return type #0" however
  // many parameters come before it.
  out += e.location.kind() == ValueLocation::Kind::Arg ? "arg #" : "return type #";
  out += std::to_string(e.location.index());
  out += " of function ";
  append_recorded_function(out, e.name, e.module);
  out += " has unexpected type; expected `i32`, got ";
  out += wasm::to_string(e.real_type);
}
void append_message(std::string& out, const PE::IncorrectGuard& e) {
  out += "incorrectly placed externref guard in ";
  append_code_place(out, e.function_name, e.code_offset);
}
void append_message(std::string& out, const PE::UnexpectedCall& e) {
  out += "unexpected call to an `externref`-returning function in ";
  append_code_place(out, e.function_name, e.code_offset);
}

void append_message(std::string& out, const PE::ReferenceImportInUse& e) {
  out += "import `";
  out += e.module;
  out += "::";
  out += e.name;
  out += "` cannot be removed: it is still used by ";
  // The place is added without backquotes because it carries its own where needed: "export `f`",
  // but "the start function".
  out += e.place;
}
void append_message(std::string& out, const PE::InvalidFunction& e) {
  out += "function ";
  // Backquotes mark a real name and are left off the substitute text. append_function_at differs:
  // it writes names bare.
  if (e.function_name) {
    out += '`';
    out += *e.function_name;
    out += '`';
  } else {
    out += "(unnamed function)";
  }
  out += " does not validate after processing: ";
  out += e.error.message();
}

void append_message(std::string& out, const PE::InvalidOutput& e) {
  // Only the kind Limit gets the first wording; any other kind of toolkit error is reported as a
  // validation failure.
  out += e.error.kind() == wasm::WasmErrorKind::Limit ? "the processed module would exceed a limit: "
                                                      : "the processed module would not validate: ";
  out += e.error.message();
}
void append_message(std::string& out, const PE::RelocatableModule& e) {
  out += "the module is a relocatable object file (it has the custom section `";
  out += e.section;
  out += "`): process the linked module instead";
}
void append_message(std::string& out, const PE::RetypedFunctionInTable& e) {
  out += "function ";
  append_recorded_function(out, e.name, e.module);
  out += " gets a new signature, but ";
  out += e.place;
  // new_type is tested first, so supertype has no effect on the text when both are set; the
  // debugging form still shows both flags.
  const char* type = e.new_type ? "its new type" : e.supertype ? "a supertype of its old type" : "its old type";
  // The two branches order their parts differently. A call reads "... can put it in a table that
  // `call_indirect` calls with its old type in g at 120. That call would trap"; a cast reads "...
  // can put it in a table, and `ref.cast` in g at 120 casts to its old type. That cast would no
  // longer match".
  if (e.cast) {
    out += " can put it in a table, and `";
    out += e.instruction;
    out += "` in ";
    append_function_at(out, e.function_name, e.code_offset);
    out += " casts to ";
    out += type;
    out += ". ";
    out += e.new_type ? "That cast would match the function, where it did not" : "That cast would no longer match";
  } else {
    out += " can put it in a table that `";
    out += e.instruction;
    out += "` calls with ";
    out += type;
    out += " in ";
    append_function_and_offset(out, e.function_name, e.code_offset);
    out += e.new_type ? "That call would reach the function, where it trapped" : "That call would trap";
  }
  // Shared ending. Both branches stop without a full stop so that this semicolon can follow.
  out += "; call the function directly, or keep it out of tables.";
}
void append_message(std::string& out, const PE::GuardWithValues& e) {
  out += "the externref guard is imported with parameters or results, and ";
  out += e.function_name ? std::string_view(*e.function_name) : std::string_view("(unnamed function)");
  out += " calls it; the guard takes and gives nothing: declare it as a function without either, as the header "
         "does.";
}
void append_message(std::string& out, const PE::ConflictingRecords& e) {
  // Must be decided before the names are compared: here the other name has no record, and the
  // texts further down all speak of two records.
  if (!e.other_recorded) {
    out += "function ";
    append_recorded_function(out, e.name, e.module);
    out += " is recorded with reference positions, but the same function is ";
    if (e.other_module) {
      out += "imported from `";
      out += *e.other_module;
      out += "` as `";
      out += e.other_name;
      out += "` without a record; a function has one signature. Record that import alike.";
      // Ends the message for an import; without this return the export wording would be appended
      // to it.
      return;
    }
    out += "exported as `";
    out += e.other_name;
    out += "` without a record; a function has one signature. Record that export alike, or give it a function of "
           "its own (an optimiser may merge functions with the same body, as wasm-opt's duplicate function "
           "elimination does).";
    return;
  }
  // Absent modules compare equal, so two records of export `f` count as the same name recorded
  // twice. An absent module differs from any present one, even an empty one, so export `f` and
  // import `f` from `env` go on to the text for two names.
  if (e.name == e.other_name && e.module == e.other_module) {
    out += "function ";
    append_recorded_function(out, e.name, e.module);
    out += " is recorded twice with different reference positions; a function has one signature. Record it once.";
    return;
  }
  out += "functions ";
  append_recorded_function(out, e.name, e.module);
  out += " and ";
  append_recorded_function(out, e.other_name, e.other_module);
  out += " are one function, recorded with different reference positions; a function has one signature. Give "
         "each a function of its own (an optimiser may merge functions with the same body, as wasm-opt's "
         "duplicate function elimination does).";
}
void append_message(std::string& out, const PE::ExportNameTaken& e) {
  out += "cannot export the reference table as `";
  out += e.name;
  out += "`: the module already has an export of that name";
}

void append_message(std::string& out, const PE::GuardAfterSpill& e) {
  out += "incorrectly placed externref guard in ";
  // Uses the plain offset helper rather than append_code_place, since the advice here is to build
  // with optimisation, not to reorder external tools.
  append_function_and_offset(out, e.function_name, e.code_offset);
  out += "The function stores its parameters to linear memory before the guard, as unoptimised code does, and "
         "references cannot be kept in linear memory; build the guest with optimisation (-O1 or higher).";
}

void append_message(std::string& out, const PE::ReferenceConflict& e) {
  using Kind = PE::ReferenceConflict::Kind;
  // The subject brings its own backquotes if it has any. MixedLocal with "local 3" in g at 80
  // gives "local 3 holds a reference on one path and an integer on another in g at 80. " and then
  // the hint. There is no default case: a new Kind needs a case here and a name in kKinds further
  // down.
  switch (e.kind) {
    case Kind::IntegerUse:
      out += "reference used as an integer by ";
      out += e.subject;
      break;
    case Kind::IntegerAsReference:
      out += "integer used as a reference by ";
      out += e.subject;
      break;
    case Kind::MixedLocal:
      out += e.subject;
      out += " holds a reference on one path and an integer on another";
      break;
    case Kind::MixedValue:
      out += "the value of ";
      out += e.subject;
      out += " is a reference on one path and an integer on another";
      break;
  }
  out += " in ";
  append_function_and_offset(out, e.function_name, e.code_offset);
  out += e.hint;
}

// --- causes: only the variants that wrap another error have one --------------

const ErrorSource* cause_of(const PE::Read& e) { return &e.error; }
// The pointer leads into the variant itself, so it is valid only while the ProcessingError lives
// and keeps that variant.
const ErrorSource* cause_of(const PE::Wasm& e) { return &e.error; }
const ErrorSource* cause_of(const PE::InvalidFunction& e) { return &e.error; }
const ErrorSource* cause_of(const PE::InvalidOutput& e) { return &e.error; }
// Overload resolution prefers the plain functions above on an equal match, so this template takes
// the remaining variants. It accepts every type: a new variant that wraps an error compiles
// without its own overload, but then reports no cause.
template <class Other>
const ErrorSource* cause_of(const Other&) {
  return nullptr;
}

// --- debugging forms ---------------------------------------------------------

// Writes `Name { a: .., b: .. }` (or `Name(..)` for a tuple form).
class DebugStruct {
 public:
  // The name is written at once and each field straight after it, so one chained expression builds
  // the text in order. The object keeps a reference to `out`, which must outlive it.
  DebugStruct(std::string& out, std::string_view name) : out_(out) { out_ += name; }
  template <class T>
  DebugStruct& field(std::string_view name, const T& value) {
    // The first field opens the brace, later ones add a comma, so a struct without fields stays a
    // bare name.
    out_ += first_ ? " { " : ", ";
    first_ = false;
    out_ += name;
    out_ += ": ";
    debug_value(value);
    return *this;
  }
  // A field whose value is already formatted.
  DebugStruct& raw_field(std::string_view name, std::string_view text) {
    // The text goes in unquoted and unescaped, which suits enum names and type names; ordinary
    // strings belong in field().
    out_ += first_ ? " { " : ", ";
    first_ = false;
    out_ += name;
    out_ += ": ";
    out_ += text;
    return *this;
  }
  // Must end the chain, as nothing else writes the closing brace. With no field written no brace
  // was opened, so none is closed.
  void finish() { out_ += first_ ? "" : " }"; }

 private:
  template <class T>
  void debug_value(const T& value) {
    using trace::trace_debug;
    // The using-declaration supplies the trace overloads for types such as std::string, which have
    // no tie to this namespace. Argument-dependent lookup adds the overloads declared beside the
    // library's own types, such as ValueLocation.
    trace_debug(out_, value);
  }

  std::string& out_;
  bool first_ = true;
};

// For variants with a single value, written without a field name. The value's own form nests
// inside: Read(ReadError { kind: UnexpectedEof, context: "module name" }).
template <class T>
void debug_tuple(std::string& out, std::string_view name, const T& value) {
  using trace::trace_debug;
  out += name;
  out += '(';
  trace_debug(out, value);
  out += ')';
}

void debug_variant(std::string& out, const PE::Read& e) { debug_tuple(out, "Read", e.error); }
void debug_variant(std::string& out, const PE::Wasm& e) {
  // The toolkit's error has no debugging form of its own; its message says it all.
  out += "Wasm(WasmError(";
  trace::append_debug_text(out, e.error.message());
  out += "))";
}
void debug_variant(std::string& out, const PE::UnexpectedImportType& e) {
  DebugStruct(out, "UnexpectedImportType").field("module", e.module).field("name", e.name).finish();
}
void debug_variant(std::string& out, const PE::NoExport& e) { debug_tuple(out, "NoExport", e.name); }
void debug_variant(std::string& out, const PE::UnexpectedExportType& e) {
  debug_tuple(out, "UnexpectedExportType", e.name);
}
void debug_variant(std::string& out, const PE::UnexpectedArity& e) {
  DebugStruct(out, "UnexpectedArity")
      .field("module", e.module)
      .field("name", e.name)
      .field("expected_arity", e.expected_arity)
      .field("real_arity", e.real_arity)
      .finish();
}
void debug_variant(std::string& out, const PE::UnexpectedType& e) {
  // real_type is passed raw so that it shows as a bare type name and not as a quoted string.
  DebugStruct(out, "UnexpectedType")
      .field("module", e.module)
      .field("name", e.name)
      .field("location", e.location)
      .raw_field("real_type", wasm::to_string(e.real_type))
      .finish();
}
void debug_variant(std::string& out, const PE::IncorrectGuard& e) {
  DebugStruct(out, "IncorrectGuard")
      .field("function_name", e.function_name)
      .field("code_offset", e.code_offset)
      .finish();
}
void debug_variant(std::string& out, const PE::UnexpectedCall& e) {
  DebugStruct(out, "UnexpectedCall")
      .field("function_name", e.function_name)
      .field("code_offset", e.code_offset)
      .finish();
}

void debug_variant(std::string& out, const PE::ReferenceImportInUse& e) {
  DebugStruct(out, "ReferenceImportInUse").field("module", e.module).field("name", e.name).field("place", e.place).finish();
}
void debug_variant(std::string& out, const PE::InvalidFunction& e) {
  DebugStruct(out, "InvalidFunction")
      .field("function_name", e.function_name)
      .raw_field("error", "WasmError(" + [&] {
        // The text is built in a string of its own: raw_field has not yet written the field name
        // at this point, so appending to `out` would put the message in front of it.
        std::string text;
        trace::append_debug_text(text, e.error.message());
        return text;
      }() + ")")
      .finish();
}

void debug_variant(std::string& out, const PE::ExportNameTaken& e) { debug_tuple(out, "ExportNameTaken", e.name); }
void debug_variant(std::string& out, const PE::InvalidOutput& e) {
  out += "InvalidOutput(WasmError(";
  trace::append_debug_text(out, e.error.message());
  out += "))";
}
void debug_variant(std::string& out, const PE::RelocatableModule& e) { debug_tuple(out, "RelocatableModule", e.section); }

void debug_variant(std::string& out, const PE::RetypedFunctionInTable& e) {
  DebugStruct(out, "RetypedFunctionInTable")
      .field("module", e.module)
      .field("name", e.name)
      .field("place", e.place)
      .field("instruction", e.instruction)
      .field("supertype", e.supertype)
      .field("function_name", e.function_name)
      .field("code_offset", e.code_offset)
      .field("cast", e.cast)
      .field("new_type", e.new_type)
      .finish();
}

void debug_variant(std::string& out, const PE::GuardWithValues& e) {
  DebugStruct(out, "GuardWithValues").field("function_name", e.function_name).finish();
}

void debug_variant(std::string& out, const PE::ConflictingRecords& e) {
  DebugStruct(out, "ConflictingRecords")
      .field("module", e.module)
      .field("name", e.name)
      .field("other_module", e.other_module)
      .field("other_name", e.other_name)
      .field("other_recorded", e.other_recorded)
      .finish();
}

void debug_variant(std::string& out, const PE::GuardAfterSpill& e) {
  DebugStruct(out, "GuardAfterSpill")
      .field("function_name", e.function_name)
      .field("code_offset", e.code_offset)
      .finish();
}

void debug_variant(std::string& out, const PE::ReferenceConflict& e) {
  // Indexed by the enum's value, so the order must match ReferenceConflict::Kind: MixedLocal is 2
  // and picks the third name. Nothing checks this at compile time, and a Kind without a name would
  // read past the array.
  constexpr std::string_view kKinds[] = {"IntegerUse", "IntegerAsReference", "MixedLocal", "MixedValue"};
  DebugStruct(out, "ReferenceConflict")
      .raw_field("kind", kKinds[static_cast<size_t>(e.kind)])
      .field("function_name", e.function_name)
      .field("code_offset", e.code_offset)
      .field("subject", e.subject)
      .field("hint", e.hint)
      .finish();
}

// Variant names, in the order of ProcessingError::Variant.
constexpr std::string_view kVariantNames[] = {
    "Read",           "Wasm",           "UnexpectedImportType", "NoExport", "UnexpectedExportType", "UnexpectedArity",
    "UnexpectedType", "IncorrectGuard", "UnexpectedCall", "ReferenceImportInUse", "InvalidFunction",
    "ExportNameTaken", "GuardAfterSpill", "ReferenceConflict", "InvalidOutput", "RelocatableModule",
    "RetypedFunctionInTable",
    "ConflictingRecords",
    "GuardWithValues",
};
// Checks the count only. Reordering Variant without reordering the names still compiles and gives
// wrong names. The order to follow is that of the Variant alias, not of the struct declarations:
// RelocatableModule comes before RetypedFunctionInTable there.
static_assert(std::size(kVariantNames) == std::variant_size_v<ProcessingError::Variant>,
              "every ProcessingError variant needs its name here");

}  // namespace

std::string ReadErrorKind::message() const { return utf8_ ? utf8_->message() : std::string("reached end of input"); }

// The context goes in as given: "length for module name" with UnexpectedEof gives "failed reading
// length for module name: reached end of input".
std::string ReadError::message() const {
  std::string out = "failed reading ";
  out += context_;
  out += ": ";
  out += kind_.message();
  return out;
}

// index() is the position of the held alternative in Variant. The view refers to a string literal,
// so it stays valid after the error is gone.
std::string_view ProcessingError::variant_name() const { return kVariantNames[variant_.index()]; }

std::string ProcessingError::message() const {
  std::string out;
  // The generic lambda is compiled for each alternative, and append_message has no catch-all, so a
  // variant without an overload fails to compile.
  std::visit([&out](const auto& v) { append_message(out, v); }, variant_);
  return out;
}

const ErrorSource* ProcessingError::cause() const {
  // `v` has to be a reference: cause_of returns an address inside its argument, which would dangle
  // if the lambda took a copy. For Read the chain can go one step further, from the ReadError to
  // its Utf8Error.
  return std::visit([](const auto& v) { return cause_of(v); }, variant_);
}

void trace_debug(std::string& out, const ValueLocation& location) {
  out += location.kind() == ValueLocation::Kind::Arg ? "Arg(" : "ReturnType(";
  out += std::to_string(location.index());
  out += ')';
}

void trace_debug(std::string& out, const ReadErrorKind& kind) {
  // A null utf8_error() means UnexpectedEof, the one kind without a decoding error. Otherwise the
  // result looks like Utf8(Utf8Error { index: 0, length: Some(1) }).
  if (const Utf8Error* utf8 = kind.utf8_error())
    debug_tuple(out, "Utf8", *utf8);
  else
    out += "UnexpectedEof";
}

void trace_debug(std::string& out, const ReadError& error) {
  DebugStruct(out, "ReadError").field("kind", error.kind()).field("context", error.context()).finish();
}

void trace_debug(std::string& out, const ProcessingError& error) {
  // The overloads for variants have a name of their own because each variant converts implicitly
  // to ProcessingError: if they were called trace_debug, a missing one would select this function
  // again and recurse without end instead of failing to compile.
  std::visit([&out](const auto& v) { debug_variant(out, v); }, error.variant());
}

}  // namespace zarvane
