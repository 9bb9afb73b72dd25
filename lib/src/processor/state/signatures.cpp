// Signature rewriting of recorded imports and exports: records resolve to
// functions, and the marked i32 positions of their types become externref.
#include <string>

#include "local_transform.h"
#include "zarvane/trace/trace.h"

namespace zarvane {

namespace {

using wasm::FuncHandle;
using wasm::ValueType;

constexpr const char* kTarget = "zarvane::processor::state";

// The record's kind in its debugging form: Export, or Import("module").
std::string kind_debug(const FunctionRecord& record) {
  if (record.kind.is_export()) return "Export";
  std::string out = "Import(";
  trace::append_debug_text(out, record.kind.module());
  out += ')';
  return out;
}

// Error values carry the module name for an import and nullopt for an export, which is how they
// tell the two kinds of record apart.
std::optional<std::string> import_module(const FunctionRecord& record) {
  if (record.kind.is_import()) return std::string(record.kind.module());
  return std::nullopt;
}

// Hands the result back as it came, so a call can be wrapped where it stands. A success logs
// nothing.
template <class T>
T log_error(T result) {
  if (!result.ok()) ZARVANE_EVENT(trace::Level::Error, kTarget, trace::field("error", trace::display(result.error().message())));
  return result;
}

}  // namespace

// The two kinds of record treat a missing name differently. An import that isn't found is a
// success holding an empty optional, while a missing export is an error, so callers must check
// both the result and the optional inside it.
Result<std::optional<FuncHandle>, ProcessingError> function_id(const wasm::WasmModule& module,
                                                              const wasm::NameIndex& names,
                                                              const FunctionRecord& record) {
  ZARVANE_SPAN(span, trace::Level::Trace, kTarget, "function_id", trace::field("kind", trace::display(kind_debug(record))),
               trace::field("name", record.name));
  // The lookup is a lambda so that each of its early returns reaches the logging below.
  auto resolve = [&]() -> Result<std::optional<FuncHandle>, ProcessingError> {
    if (record.kind.is_import()) {
      wasm::ImportHandle i = names.find_import(record.kind.module(), record.name);
      if (!i.valid()) return std::optional<FuncHandle>();
      const wasm::Import& import = module.import(i);
      // The item is turned into a function handle below, which only makes sense for a function
      // import, so the kind is checked first.
      if (import.kind != wasm::ExternKind::Func)
        return fail(ProcessingError(
            ProcessingError::UnexpectedImportType{std::string(record.kind.module()), std::string(record.name)}));
      return std::optional<FuncHandle>(FuncHandle(import.item));
    }
    wasm::ExportHandle e = names.find_export(record.name);
    if (!e.valid()) return fail(ProcessingError(ProcessingError::NoExport{std::string(record.name)}));
    const wasm::Export& ex = module.get_export(e);
    if (ex.kind != wasm::ExternKind::Func)
      return fail(ProcessingError(ProcessingError::UnexpectedExportType{std::string(record.name)}));
    return std::optional<FuncHandle>(FuncHandle(ex.item));
  };
  Result<std::optional<FuncHandle>, ProcessingError> result = resolve();
  if (result.ok())
    ZARVANE_EVENT(trace::Level::Trace, kTarget, trace::field("return", *result));
  else
    ZARVANE_EVENT(trace::Level::Error, kTarget, trace::field("error", trace::display(result.error().message())));
  return result;
}

namespace {

// The view isn't a copy: the old type's lists must still be in place when this runs.
void log_signature(wasm::FuncTypeView view, const NewSignature& out) {
  ZARVANE_EVENT(trace::Level::Info, kTarget, "replaced function signature", trace::field("params", view.params),
                trace::field("results", view.results), trace::field("new_params", out.params),
                trace::field("new_results", out.results));
}

}  // namespace

// The new signature, without logging.
Result<NewSignature, ProcessingError> compute_signature(const wasm::WasmModule& module, const FunctionRecord& record,
                                                        wasm::TypeHandle type) {
  wasm::FuncTypeView view = module.func_type(type);
  size_t params = view.params.size();
  size_t arity = params + view.results.size();
  // The bits cover the parameters first, then the results, so their number must equal the sum of
  // both. A type with two parameters and one result needs a bit_len of 3.
  if (arity != record.ref_bits.bit_len)
    return fail(ProcessingError(ProcessingError::UnexpectedArity{import_module(record), std::string(record.name),
                                                                 record.ref_bits.bit_len, arity}));
  // Works on copies: the module's type stays as it is, and an error part way drops a half-changed
  // signature without further effect.
  NewSignature out{{view.params.begin(), view.params.end()}, {view.results.begin(), view.results.end()}};
  for (size_t i = 0; i < record.ref_bits.bit_len; ++i) {
    if (!record.ref_bits.bit(i)) continue;
    // With two parameters, bit 1 is params[1] and bit 2 is results[0].
    ValueType& t = i < params ? out.params[i] : out.results[i - params];
    // A marked position that is externref already fails here too, so the same record can't be
    // applied again to a type it has converted. The error reports the type found, as t is
    // overwritten only after this check.
    if (t != ValueType::i32()) {
      ValueLocation location = i < params ? ValueLocation::Arg(i) : ValueLocation::ReturnType(i - params);
      return fail(ProcessingError(
          ProcessingError::UnexpectedType{import_module(record), std::string(record.name), location, t}));
    }
    t = ValueType::externref();
  }
  return out;
}

// With equal lists the old handle itself comes back, for example when no bit is set.
// retyped_functions relies on this for imports: it compares handles to see whether the type
// changed.
wasm::TypeHandle new_function_type(wasm::WasmModule& module, wasm::TypeHandle old, const NewSignature& signature) {
  if (wasm::same_lists(module.func_type(old), {signature.params, signature.results})) return old;
  return module.find_or_add_func_type(signature.params, signature.results);
}

// Logs only a success; an error is left to the caller to log, as transform_import does with
// log_error.
Result<NewSignature, ProcessingError> rewrite_signature(const wasm::WasmModule& module, const FunctionRecord& record,
                                                        wasm::TypeHandle type) {
  Result<NewSignature, ProcessingError> out = compute_signature(module, record, type);
  if (out) log_signature(module.func_type(type), *out);
  return out;
}

Result<void, ProcessingError> transform_import(wasm::WasmModule& module, const FunctionRecord& record, FuncHandle fn) {
  ZARVANE_SPAN(span, trace::Level::Info, kTarget, "transform_import", trace::field("module", record.kind.module()),
               trace::field("name", record.name));
  // The signature is complete before the module is touched, so a failure leaves the import with
  // its old type.
  Result<NewSignature, ProcessingError> signature = log_error(rewrite_signature(module, record, module.function_type(fn)));
  if (!signature) return fail(std::move(signature).error());
  module.set_import_function_type(fn, new_function_type(module, module.function_type(fn), *signature));
  return {};
}

// Doesn't report a failure itself: the error is kept in the returned transform, before any local
// is added, and finish_export logs and returns it. The success log waits for finish_export as
// well, hence compute_signature and not rewrite_signature.
ExportTransform prepare_export(wasm::WasmModule& module, const FunctionRecord& record, FuncHandle fn) {
  ExportTransform t;
  t.fn = fn;
  // Only the address is kept, so the record must outlive the transform.
  t.record = &record;
  t.old_type = module.function_type(fn);
  Result<NewSignature, ProcessingError> signature = compute_signature(module, record, t.old_type);
  if (!signature) {
    t.error = std::move(signature).error();
    return t;
  }
  t.signature = std::move(*signature);
  // Each marked parameter gets a new externref local in its place; the old
  // local stays in the function as an ordinary one.
  uint32_t params = module.param_count(fn);
  // Result bits lie past the parameters and have no local, so the loop stops at the parameter
  // count. With two parameters and bits 0 and 2 set, only parameter 0 is replaced.
  for (uint32_t i = 0; i < record.ref_bits.bit_len && i < params; ++i) {
    if (!record.ref_bits.bit(i)) continue;
    wasm::LocalHandle added = module.add_local(ValueType::externref());
    // The pair is new local, then old one. It must be recorded before replace_param, after which
    // param(fn, i) would no longer give the old local.
    t.param_map.push_back({added, module.param(fn, i)});
    module.replace_param(fn, i, added);
  }
  return t;
}

// Second half of prepare_export, to be called once for each transform, since a stored error is
// moved out of it.
Result<void, ProcessingError> finish_export(wasm::WasmModule& module, ChangedFunctions& changed, ExportTransform& t) {
  ZARVANE_SPAN(span, trace::Level::Info, kTarget, "transform_export", trace::field("name", t.record->name));
  if (t.error) {
    ZARVANE_EVENT(trace::Level::Error, kTarget, trace::field("error", trace::display(t.error->message())));
    return fail(std::move(*t.error));
  }
  log_signature(module.func_type(t.old_type), t.signature);
  // The signature is logged even so, but the function isn't added to the changed ones and its body
  // isn't finished.
  if (t.unchanged) return {};
  changed.add(t.fn);
  return log_error(finish_export_body(module, t));
}

// Runs the steps for one export in order: prepare, analyse, finish.
Result<void, ProcessingError> transform_export(wasm::WasmModule& module, const FunctionRecord& record, FuncHandle fn,
                                               const FunctionSet& ref_returning_fns, ChangedFunctions& changed,
                                               const RefPositions* positions) {
  ExportTransform t = prepare_export(module, record, fn);
  // A failed preparation skips the analysis but still goes through finish_export, which reports
  // the error.
  if (!t.error) {
    module.body(fn);
    analyse_export_body(module, ref_returning_fns, positions, t);
  }
  return finish_export(module, changed, t);
}

}  // namespace zarvane
