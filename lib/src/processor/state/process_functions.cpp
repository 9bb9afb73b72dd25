// Function processing: records resolve to functions, the functions whose
// call leaves a reference are known, recorded imports and exports get their
// new signatures, and every other local function is transformed.
#include <algorithm>
#include <memory>
#include <string>

#include "local_transform.h"
#include "made_on_first_use.h"
#include "zarvane/wasm/threads.h"
#include "zarvane/trace/trace.h"
#include "zarvane/wasm/validate.h"

namespace zarvane {

namespace {

using wasm::FuncHandle;

constexpr const char* kTarget = "zarvane::processor::state";

constexpr uint32_t kNoExport = UINT32_MAX;

}  // namespace

size_t function_batch_size() { return wasm::thread_count() > 1 ? 4096 : 256; }

namespace {

std::optional<std::string> import_module_of(const FunctionRecord& r) {
  return r.kind.is_import() ? std::optional<std::string>(std::string(r.kind.module())) : std::nullopt;
}

// The records of one function agree, or the module is refused: two exports
// of one function (an optimiser merged their bodies), an import and its
// export, an import recorded twice. Whichever counted, the function would
// be wrong for the other. Nor may a function that a record gives a new
// signature be exported or imported without a record, which the host would
// call, or be called, as before: an optimiser merges an exported integer
// function with a recorded one of the same body; an import is exported
// again. `repeated_import` marks each import record that is the same as an
// earlier one of its import: it changes nothing, the import is retyped once.
Result<void, ProcessingError> check_records_agree(const wasm::WasmModule& module,
                                                  const std::optional<wasm::NameIndex>& names,
                                                  const std::vector<FunctionRecord>& records,
                                                  const std::vector<std::optional<FuncHandle>>& handles,
                                                  std::vector<uint8_t>& repeated_import) {
  repeated_import.assign(records.size(), false);
  if (records.empty()) return {};
  constexpr uint32_t kNoRecord = UINT32_MAX;
  // By function: its first record, its first import record, and a record
  // that gives it a new signature.
  std::vector<uint32_t> first_of(module.function_slots(), kNoRecord);
  std::vector<uint32_t> first_import_of(module.function_slots(), kNoRecord);
  std::vector<uint32_t> changing(module.function_slots(), kNoRecord);
  std::vector<uint8_t> recorded_export(module.export_slots(), false);
  bool any_changing = false;
  for (uint32_t i = 0; i < records.size(); ++i) {
    if (!handles[i]) continue;
    const FunctionRecord& record = records[i];
    const uint32_t f = handles[i]->id;
    if (record.kind.is_import()) {
      uint32_t& first_import = first_import_of[f];
      if (first_import == kNoRecord)
        first_import = i;
      else if (records[first_import].ref_bits == record.ref_bits)
        repeated_import[i] = true;
    } else {
      recorded_export[names->find_export(record.name).id] = true;
    }
    if (record.ref_bits.any()) {
      changing[f] = i;
      any_changing = true;
    }
    uint32_t& first = first_of[f];
    if (first == kNoRecord) {
      first = i;
      continue;
    }
    // Of records of different counts, the arity check of the one that
    // counts tells which is wrong.
    const FunctionRecord& earlier = records[first];
    if (earlier.ref_bits == record.ref_bits || earlier.ref_bits.bit_len != record.ref_bits.bit_len) continue;
    return fail(ProcessingError(ProcessingError::ConflictingRecords{
        import_module_of(earlier), std::string(earlier.name), import_module_of(record), std::string(record.name)}));
  }
  if (!any_changing) return {};
  auto unrecorded = [&](uint32_t f, std::optional<std::string> module_name, std::string_view name) {
    const FunctionRecord& record = records[changing[f]];
    return fail(ProcessingError(ProcessingError::ConflictingRecords{
        import_module_of(record), std::string(record.name), std::move(module_name), std::string(name), false}));
  };
  for (uint32_t id = 0; id < module.export_slots(); ++id) {
    const wasm::ExportHandle e(id);
    if (!module.export_live(e) || recorded_export[id]) continue;
    const wasm::Export& ex = module.get_export(e);
    if (ex.kind == wasm::ExternKind::Func && changing[ex.item] != kNoRecord)
      return unrecorded(ex.item, std::nullopt, ex.name());
  }
  for (uint32_t f = 0; f < changing.size(); ++f) {
    if (changing[f] == kNoRecord || first_import_of[f] != kNoRecord || !module.is_imported(FuncHandle(f))) continue;
    const wasm::Import& import = module.import(module.function(FuncHandle(f)).import());
    return unrecorded(f, std::string(import.module), import.name);
  }
  return {};
}

}  // namespace

Result<void, ProcessingError> process_functions(wasm::WasmModule& module, const PatchedFunctions& patched,
                                                const std::vector<FunctionRecord>& records,
                                                const FunctionSet& guarded_fns, ChangedFunctions& changed,
                                                const FunctionSet& deferred) {
  ZARVANE_SPAN(span, trace::Level::Info, kTarget, "process_functions");
  // Without records and without the insert and get functions, no call
  // gives or takes a reference and no function changes its signature:
  // there is nothing to look for in any body, only call replacement to
  // finish.
  if (records.empty() && !patched.insert_fn && !patched.get_fn) {
    std::vector<FuncHandle> trees;
    for (uint32_t id = 0; id < deferred.size(); ++id)
      if (deferred[id]) trees.emplace_back(id);
    module.make_trees(trees);
    wasm::parallel_for_each(static_cast<uint32_t>(trees.size()), 16,
                            [&](uint32_t i, uint32_t) { replace_deferred_calls(module, patched, trees[i]); });
    return {};
  }
  std::vector<std::optional<FuncHandle>> handles;
  handles.reserve(records.size());
  // A kind of record is resolved through an index when there are more
  // than a few of it; a few are cheaper to look up one by one than every
  // import or export is to sort (a module may export tens of thousands).
  constexpr size_t kIndexedFrom = 16;
  size_t import_records = 0;
  for (const FunctionRecord& record : records) import_records += record.kind.is_import();
  std::optional<wasm::NameIndex> names;
  if (!records.empty())
    names.emplace(module, import_records >= kIndexedFrom, records.size() - import_records >= kIndexedFrom);
  for (const FunctionRecord& record : records) {
    Result<std::optional<FuncHandle>, ProcessingError> handle = function_id(module, *names, record);
    if (!handle) return fail(std::move(handle).error());
    handles.push_back(*handle);
  }

  std::vector<uint8_t> repeated_import;
  ZARVANE_TRY(check_records_agree(module, names, records, handles, repeated_import));

  FunctionSet ref_returning_fns(module.function_slots(), false);
  if (patched.get_fn) ref_returning_fns[patched.get_fn->id] = true;
  // The type of each recorded import before its records applied.
  std::vector<RetypedFunction> import_types;
  for (size_t i = 0; i < records.size(); ++i)
    if (handles[i] && records[i].kind.is_import())
      import_types.push_back({*handles[i], module.function_type(*handles[i]), &records[i]});
  for (size_t i = 0; i < records.size(); ++i) {
    if (!handles[i]) continue;
    const FunctionRecord& record = records[i];
    FuncHandle f = *handles[i];
    // The single result's bit is the slice's last one.
    const BitSlice& bits = record.ref_bits;
    if (module.func_type(module.function_type(f)).results.size() == 1 && bits.bit_len > 0 &&
        bits.bit(bits.bit_len - 1))
      ref_returning_fns[f.id] = true;
    if (record.kind.is_import() && !repeated_import[i]) {
      Result<void, ProcessingError> done = transform_import(module, record, f);
      if (!done) return done;
    }
  }

  // The last record of each function counts. Every recorded export gets a
  // new body and signature; a recorded import is retyped when its type
  // changed (a record without a marked position may leave it as it was,
  // and then its callers need no second validation).
  // Records are few beside the functions: the one that counts for each
  // recorded function is listed in function order.
  struct RecordOf {
    uint32_t fn;
    uint32_t record;
  };
  std::vector<RecordOf> record_of;
  FunctionSet retyped_fns(module.function_slots(), false);
  FunctionSet exports_recorded(module.function_slots(), false);
  for (size_t i = 0; i < records.size(); ++i)
    if (handles[i]) record_of.push_back({handles[i]->id, static_cast<uint32_t>(i)});
  // Stable: of a function's records, the last stays.
  std::stable_sort(record_of.begin(), record_of.end(), [](const RecordOf& a, const RecordOf& b) { return a.fn < b.fn; });
  {
    size_t kept = 0;
    for (size_t i = 0; i < record_of.size(); ++i) {
      if (kept > 0 && record_of[kept - 1].fn == record_of[i].fn) --kept;
      record_of[kept++] = record_of[i];
    }
    record_of.resize(kept);
  }
  // An export whose record marks nothing keeps its type: its callers need
  // no second validation.
  for (const RecordOf& r : record_of) {
    if (!records[r.record].kind.is_export()) continue;
    exports_recorded[r.fn] = true;
    if (records[r.record].ref_bits.any()) retyped_fns[r.fn] = true;
  }
  for (const RetypedFunction& r : import_types)
    if (module.function_type(r.fn) != r.old_type) retyped_fns[r.fn.id] = true;

  // A table that holds a function whose type changes must not be called
  // with the type it had: the recorded imports (with the types they had)
  // and the recorded exports (still with theirs).
  {
    std::vector<RetypedFunction> recorded(import_types);
    for (const RecordOf& r : record_of)
      if (records[r.record].kind.is_export() && module.is_local(FuncHandle(r.fn)))
        recorded.push_back({FuncHandle(r.fn), module.function_type(FuncHandle(r.fn)), &records[r.record]});
    // The insert and get replacements have types of their own too, with
    // the import's type as the old one; a ref.func of the import names the
    // replacement once redirected (bodies left encoded still name the
    // import).
    const FunctionRecord insert_import{FunctionKind::Import("externref"), "insert", {}};
    const FunctionRecord get_import{FunctionKind::Import("externref"), "get", {}};
    for (const auto& [from, to] : patched.replacements) {
      const FunctionRecord* import = patched.insert_fn && to == *patched.insert_fn ? &insert_import
                                     : patched.get_fn && to == *patched.get_fn  ? &get_import
                                                                                : nullptr;
      if (!import) continue;
      for (FuncHandle named : {from, to})
        recorded.push_back({named, module.function_type(from), import, module.function_type(to)});
    }
    ZARVANE_TRY(check_retyped_out_of_tables(module, std::move(recorded)));
  }

  // Where references go in and out of calls once the pass is done: the
  // insert and get replacements and the recorded functions.
  RefPositions positions(module.function_slots());
  if (patched.insert_fn) positions.set(*patched.insert_fn, std::vector<bool>{true, false});
  if (patched.get_fn) positions.set(*patched.get_fn, std::vector<bool>{false, true});
  for (const RecordOf& r : record_of) {
    const BitSlice& bits = records[r.record].ref_bits;
    std::vector<bool> marks(bits.bit_len);
    bool any = false;
    for (size_t i = 0; i < bits.bit_len; ++i) any |= marks[i] = bits.bit(i);
    if (any) positions.set(FuncHandle(r.fn), marks);
  }

  // Functions are analysed side by side in batches, then changed in
  // function order (what a change does to the module one by one, what it
  // does to the body side by side). The analyses do not depend on one
  // another: a caller's analysis reads a recorded callee's reference
  // positions, which are the same before and after its new signature. A
  // local function is prepared on the worker threads too (that only reads
  // the module, and its own tree is made there); a recorded export, which
  // gets new parameter locals, on this thread in function order, apart
  // from the items (exports are few, items many). The items stay from one
  // batch to the next, so that their plans and settled bodies keep their
  // storage.
  const size_t batch_size = std::min<size_t>(function_batch_size(), module.function_slots());
  struct Item {
    FuncHandle fn;
    bool is_export = false;
    LocalTransform local;
    wasm::SettledBody settled;  // see settle_item
  };
  MadeOnFirstUse<Item> batch(batch_size);
  // The batch's functions and for each the index of its export transform
  // (or kNoExport), listed on this thread apart from the items: an item is
  // written by the thread that prepares, analyses and applies it, and
  // stays in its cache.
  std::vector<FuncHandle> batch_fns;
  std::vector<uint32_t> batch_exports;
  std::vector<ExportTransform> exported;
  size_t filled = 0;
  // Per item of a batch: a spare tree for it, whether it had a tree.
  std::vector<std::unique_ptr<wasm::Body>> spares;
  std::vector<uint8_t> had_tree;
  // A batch's trees are final once it is done, unless the body names a
  // recorded export of a later batch (whose type is still to change) or
  // the guard (an import again at the end if still named). The others are
  // validated and kept encoded right away, side by side: the memory of the
  // batch's trees serves the next, and the later stages read encoded
  // bodies. Per item, kept from one batch to the next for their storage:
  std::vector<LocalCommit> commits;  // per item of a batch
  std::vector<wasm::SettledBody::Size> settled_sizes;  // noted by the thread that settled each
  std::vector<uint8_t> settles;
  std::vector<LocalOutcome> outcomes;
  std::vector<FuncHandle> settle_fns;
  std::vector<const wasm::SettledBody*> settle_bodies;
  std::vector<wasm::SettledBody::Size> settle_sizes;
  std::vector<std::unique_ptr<wasm::Body>> settle_trees;
  auto retyped_later = [&](FuncHandle t, FuncHandle last) {
    return t.id > last.id && contains(exports_recorded, t);
  };
  // The settling of item i of a batch whose last function is `last`, side
  // by side with the others; then the settled ones become the functions'
  // bodies.
  auto settle_item = [&](uint32_t i, FuncHandle last) {
    settles[i] = false;
    wasm::SettledBody& out = batch[i].settled;
    if (!wasm::settle_tree(module, batch[i].fn, out)) return;
    for (uint32_t k = 0; k < out.func_refs; ++k) {
      const FuncHandle t(wasm::func_ref_target(out.facts[k]));
      if (retyped_later(t, last) || (patched.guard_fn && t == *patched.guard_fn)) return;
    }
    settles[i] = true;
    settled_sizes[i] = out.size();
  };
  auto install_settled = [&](uint32_t n) {
    settle_fns.clear();
    settle_bodies.clear();
    settle_sizes.clear();
    for (uint32_t i = 0; i < n; ++i) {
      if (!settles[i]) continue;
      settle_fns.push_back(batch_fns[i]);
      settle_bodies.push_back(&batch[i].settled);
      settle_sizes.push_back(settled_sizes[i]);
      changed.mark_validated(batch_fns[i]);
    }
    settle_trees.resize(settle_fns.size());
    module.settle_bodies(settle_fns, settle_bodies, settle_trees, settle_sizes);
    // Each tree serves the next batch.
    for (std::unique_ptr<wasm::Body>& tree : settle_trees) module.recycle_tree(std::move(tree));
  };
  auto run_batch = [&]() -> Result<void, ProcessingError> {
    // The last batch may be empty (no local functions, or whole batches).
    if (filled == 0) return {};
    constexpr uint32_t kPerTask = 16;
    auto n = static_cast<uint32_t>(filled);
    // Each item is prepared, given its tree if it needs one, and analysed
    // in one task: a run of tasks is started and waited for once, not three
    // times (on many cores, starting a run and waiting for its last task
    // cost more than the preparing), and the tree is made on the thread
    // that walks it next. Trees made before (by call replacement, or for a
    // recorded export) were made long before, out of the cache: they are
    // asked for a few items ahead; those made in the run are not, being
    // written meanwhile.
    const std::span<const FuncHandle> fns(batch_fns.data(), n);
    module.open_tree_slots(fns);
    if (spares.size() < n) spares.resize(n);
    module.take_spare_trees({spares.data(), n});
    bool prefetching = false;
    if (had_tree.size() < n) had_tree.resize(n);
    if (outcomes.size() < n) outcomes.resize(n);
    for (uint32_t i = 0; i < n; ++i) prefetching |= had_tree[i] = module.tree_if_made(fns[i]) != nullptr;
    // A task takes its items step by step, each step over them all: a step
    // reads what it reads (the reader's facts, the encoded bodies, the
    // trees) one function after the other, as the cache likes it best.
    wasm::parallel_for((n + kPerTask - 1) / kPerTask, [&](uint32_t task, uint32_t) {
      const uint32_t begin = task * kPerTask, end = std::min(n, begin + kPerTask);
      for (uint32_t i = begin; i < end; ++i) {
        Item& item = batch.use(i);
        item.fn = fns[i];
        item.is_export = batch_exports[i] != kNoExport;
        // An export whose record marks nothing changes only where its body
        // handles references, as a local function's does.
        ExportTransform* exp = item.is_export ? &exported[batch_exports[i]] : nullptr;
        if (!exp || (!exp->error && !exp->record->ref_bits.any())) {
          prepare_local_fn(module, item.fn, ref_returning_fns, retyped_fns, &positions, item.local, &patched);
          if (exp) exp->unchanged = !item.local.handles_references;
        }
      }
      for (uint32_t i = begin; i < end; ++i) {
        const Item& item = batch[i];
        const bool analysed = item.is_export
                                  ? !exported[batch_exports[i]].error && !exported[batch_exports[i]].unchanged
                                  : item.local.handles_references;
        if ((analysed || contains(deferred, item.fn)) && !had_tree[i])
          module.make_opened_tree(item.fn, std::move(spares[i]));
      }
      for (uint32_t i = begin; i < end; ++i) {
        Item& item = batch[i];
        if (contains(deferred, item.fn)) replace_deferred_calls(module, patched, item.fn);
        if (prefetching) module.prefetch_trees_ahead(fns, i, had_tree.data());
        if (item.is_export) {
          if (!exported[batch_exports[i]].unchanged)
            analyse_export_body(module, ref_returning_fns, &positions, exported[batch_exports[i]]);
        } else {
          analyse_local_fn(module, ref_returning_fns, &positions, item.local);
          outcomes[i] = outcome_of(item.local);
        }
      }
    });
    module.close_tree_slots(fns);
    for (uint32_t i = 0; i < n; ++i)
      if (spares[i]) module.recycle_tree(std::move(spares[i]));
    // What the plans change in the functions themselves (their new locals,
    // their bodies), side by side, for the first `count` items; then, for a
    // batch done, each tree settled. What must come in function order (the
    // errors, the log, new types, the room for the locals) is committed
    // before, on this thread: the rest touched each item's plan and tree
    // here too, all of it last written on another core.
    if (settles.size() < n) {
      settled_sizes.resize(n);
      settles.resize(n);
    }
    auto apply_bodies = [&](uint32_t count, bool and_settle) {
      const FuncHandle last = batch_fns[n - 1];
      wasm::parallel_for_each(count, kPerTask, [&](uint32_t i, uint32_t) {
        Item& item = batch[i];
        if (!item.is_export) apply_local_fn(module, item.local, commits[i]);
        if (and_settle) settle_item(i, last);
      });
    };
    if (commits.size() < n) commits.resize(n);
    for (uint32_t i = 0; i < n; ++i) {
      Item& item = batch[i];
      Result<void, ProcessingError> done;
      if (batch_exports[i] != kNoExport) {
        ExportTransform& exp = exported[batch_exports[i]];
        // Unchanged, it is validated again only where it names a function
        // with a new signature.
        if (exp.unchanged && item.local.names_retyped) changed.add(batch_fns[i]);
        done = finish_export(module, changed, exp);
      } else if (Result<LocalCommit, ProcessingError> commit = commit_local_fn(
                     module, batch_fns[i], contains(guarded_fns, batch_fns[i]), changed, outcomes[i], item.local)) {
        commits[i] = *commit;
      } else {
        done = fail(std::move(commit).error());
      }
      if (!done) {
        // The functions before the failing one are changed all the same.
        apply_bodies(i, false);
        return done;
      }
    }
    apply_bodies(n, true);
    install_settled(n);
    filled = 0;
    exported.clear();
    return {};
  };
  // The functions there are now: a batch may add some, which need no
  // processing.
  const uint32_t slots = module.function_slots();
  auto next_record = record_of.begin();
  for (uint32_t id = 0; id < slots; ++id) {
    const FuncHandle f(id);
    if (!module.function_live(f) || !module.is_local(f)) continue;
    if (filled == batch_fns.size()) {
      batch_fns.emplace_back();
      batch_exports.emplace_back();
    }
    // The items themselves are filled in on the thread that prepares them.
    batch_fns[filled] = f;
    while (next_record != record_of.end() && next_record->fn < id) ++next_record;
    const bool is_export = next_record != record_of.end() && next_record->fn == id;
    batch_exports[filled] = kNoExport;
    if (is_export) {
      batch_exports[filled] = static_cast<uint32_t>(exported.size());
      exported.push_back(prepare_export(module, records[next_record->record], f));
    }
    ++filled;
    if (filled == batch_size) ZARVANE_TRY(run_batch());
  }
  ZARVANE_TRY(run_batch());
  // No tree is made nor body settled after the last batch: the spare trees
  // and the input's code no settled body took go, and the writer finds
  // their memory free.
  module.release_spare_memory();
  return {};
}

Result<void, ProcessingError> validate_changed(wasm::WasmModule& module, const ChangedFunctions& changed) {
  std::vector<FuncHandle> fns;
  for (FuncHandle f : changed.list())
    if (module.function_live(f) && module.is_local(f) && !changed.validated(f)) fns.push_back(f);
  // Checked side by side in batches (a check only reads the module), then
  // applied in function order, so that the first invalid function is the
  // one reported whatever the threads did.
  constexpr uint32_t kBatch = 4096;
  std::vector<wasm::FunctionCheck> checks;
  for (size_t begin = 0; begin < fns.size(); begin += kBatch) {
    uint32_t n = static_cast<uint32_t>(std::min<size_t>(kBatch, fns.size() - begin));
    checks.assign(n, {});
    constexpr uint32_t kPerTask = 64;
    wasm::parallel_for_each(n, kPerTask,
                            [&](uint32_t i, uint32_t) {
                              module.prefetch_trees_ahead(fns, begin + i);
                              checks[i] = wasm::check_function(module, fns[begin + i]);
                            });
    for (uint32_t i = 0; i < n; ++i) {
      FuncHandle f = fns[begin + i];
      Result<void, wasm::WasmError> valid = wasm::apply_check(module, f, std::move(checks[i]));
      if (valid) continue;
      std::optional<std::string> name;
      if (std::optional<std::string_view> nm = module.function_name(f)) name = std::string(*nm);
      return fail(ProcessingError(ProcessingError::InvalidFunction{std::move(name), std::move(valid).error()}));
    }
  }
  return {};
}

}  // namespace zarvane
