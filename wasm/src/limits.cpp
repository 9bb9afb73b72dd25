#include "zarvane/wasm/limits.h"

#include <algorithm>
#include <string>
#include <vector>

#include "encoder.h"
#include "zarvane/wasm/reader.h"
#include "zarvane/wasm/threads.h"

namespace zarvane::wasm {

namespace {

// At most this many bytes per instruction of a tree, besides its pool words
// (5 bytes each at most): a prefix and 5-byte opcode, and up to three LEB128
// immediates of 5 or 10 bytes.
constexpr uint64_t kInstrBound = 32;
constexpr uint64_t kPoolWordBound = 5;

WasmError limit(std::string what, uint64_t found, uint64_t most) {
  return WasmError(WasmErrorKind::Limit, what + ": " + std::to_string(found) + ", at most " + std::to_string(most),
                   std::nullopt);
}

// Numbers the locals a function lists the way the writer does (one listed
// twice once); returns how many there are. The numbering is sized by the
// function: a module-sized one per function made the checks quadratic.
uint32_t number_listed_locals(const WasmModule& m, FuncHandle f, LocalNumbering& numbering) {
  numbering.begin(m.encoded_local(f, 0).id, m.encoded_local_count(f));
  uint32_t next = 0;
  m.for_each_local(f, [&](LocalHandle l) {
    if (!numbering.known(l)) numbering.set(l, next++);
  });
  numbering.seal();
  return next;
}

// Distinct locals of a local function: the listed ones and any a tree names
// without listing (the writer declares those too), counted the way the
// writer numbers them.
uint32_t local_count(const WasmModule& m, FuncHandle f, LocalNumbering& numbering, std::vector<LocalHandle>& extra) {
  const Body* tree = m.tree_if_made(f);
  if (!tree && m.locals_as_read(f)) return m.encoded_local_count(f);
  uint32_t next = number_listed_locals(m, f, numbering);
  if (tree) {
    extra.clear();
    for (uint32_t s = 0; s < tree->seq_count(); ++s)
      for (const Instr& in : tree->instrs(SeqHandle(s)))
        if (kOpInfo[static_cast<size_t>(in.op)].imm == ImmKind::Local) numbering.get_or_add(Body::local_of(in), next, extra);
  }
  return next;
}

uint64_t tree_bound(const Body& body, uint32_t locals) {
  // Local declarations: at most one run of 5 + 5 bytes per local.
  return body.instr_count() * kInstrBound + body.pool_size() * kPoolWordBound + 10 * uint64_t{locals} + 5;
}

// The tree encoded with handle ids as indices, which are never smaller
// than the written indices, so no shorter than the written body.
uint64_t tree_size(const WasmModule& m, FuncHandle f, uint32_t locals, ByteWriter& scratch) {
  thread_local LocalNumbering numbering;
  uint32_t next = number_listed_locals(m, f, numbering);
  std::vector<LocalHandle> extra;
  scratch.bytes().clear();
  encode_tree(*m.tree_if_made(f), EncodeMaps{}, numbering, next, extra, scratch, nullptr);
  return scratch.size() + 10 * uint64_t{locals} + 5;
}

}  // namespace

Result<void, WasmError> check_limits(const WasmModule& m) {
  using L = ReaderLimits;
  struct Count {
    const char* what;
    uint64_t found;
    uint64_t most;
  };
  uint64_t functions = 0, imports = 0, exports = 0, globals = 0, tags = 0, tables = 0, memories = 0, elems = 0,
           datas = 0, types = 0;
  for (uint32_t i = 0; i < m.type_count(); ++i) types += m.type_live(TypeHandle(i));
  for (uint32_t i = 0; i < m.function_slots(); ++i) {
    FuncHandle f(i);
    functions += m.function_live(f) && (m.is_local(f) || m.is_imported(f));
  }
  for (uint32_t i = 0; i < m.import_slots(); ++i) imports += m.import_live(ImportHandle(i));
  for (uint32_t i = 0; i < m.export_slots(); ++i) exports += m.export_live(ExportHandle(i));
  for (uint32_t i = 0; i < m.global_slots(); ++i) globals += m.global_live(GlobalHandle(i));
  for (uint32_t i = 0; i < m.tag_slots(); ++i) tags += m.tag_live(TagHandle(i));
  for (uint32_t i = 0; i < m.table_slots(); ++i) tables += m.table_live(TableHandle(i));
  for (uint32_t i = 0; i < m.memory_slots(); ++i) memories += m.memory_live(MemoryHandle(i));
  for (uint32_t i = 0; i < m.elem_slots(); ++i) elems += m.elem_live(ElemHandle(i));
  for (uint32_t i = 0; i < m.data_slots(); ++i) datas += m.data_live(DataHandle(i));
  const Count counts[] = {
      {"too many types", types, L::kMaxTypes},
      {"too many functions", functions, L::kMaxFunctions},
      {"too many imports", imports, L::kMaxImports},
      {"too many exports", exports, L::kMaxExports},
      {"too many globals", globals, L::kMaxGlobals},
      {"too many tags", tags, L::kMaxTags},
      {"too many tables", tables, L::kMaxTables},
      {"too many memories", memories, L::kMaxMemories},
      // The writer may add one segment that declares functions ref.func names.
      {"too many element segments", elems + 1, L::kMaxSegments},
      {"too many data segments", datas, L::kMaxSegments},
  };
  for (const Count& c : counts)
    if (c.found > c.most) return fail(limit(c.what, c.found, c.most));

  for (uint32_t i = 0; i < m.type_count(); ++i) {
    TypeHandle t(i);
    if (!m.type_live(t)) continue;
    if (m.type_kind(t) == TypeKind::Struct && m.struct_fields(t).size() > L::kMaxFields)
      return fail(limit("too many fields in type " + std::to_string(i), m.struct_fields(t).size(), L::kMaxFields));
    if (!m.is_func_type(t)) continue;
    FuncTypeView v = m.func_type(t);
    if (v.params.size() > L::kMaxParams)
      return fail(limit("too many parameters in type " + std::to_string(i), v.params.size(), L::kMaxParams));
    if (v.results.size() > L::kMaxResults)
      return fail(limit("too many results in type " + std::to_string(i), v.results.size(), L::kMaxResults));
  }

  // Sizes: what was not made a tree is written at most as long as it was
  // read (indices only shrink as items go, long LEB128s get shorter); trees
  // are bounded per instruction. A lower bound of the written size bounds
  // the module's locals as the reader does (by the size of the module).
  uint64_t upper = m.input_size() + 4096;
  uint64_t lower = 0;
  uint64_t all_locals = 0;
  LocalNumbering numbering;
  std::vector<LocalHandle> extra;
  struct Tree {
    FuncHandle f;
    uint32_t locals;
    uint64_t bound;
  };
  std::vector<Tree> trees;
  // A tree's locals are counted by a walk of all its instructions: side by
  // side (that only reads), then checked in function order with the rest.
  std::vector<FuncHandle> tree_fns;
  for (uint32_t id = 0; id < m.function_slots(); ++id)
    if (m.function_live(FuncHandle(id)) && m.is_local(FuncHandle(id)) && m.tree_if_made(FuncHandle(id)))
      tree_fns.emplace_back(id);
  std::vector<uint32_t> tree_locals(tree_fns.size());
  {
    struct Scratch {
      LocalNumbering numbering;
      std::vector<LocalHandle> extra;
    };
    std::vector<Scratch> scratch(thread_count());
    parallel_for_each(static_cast<uint32_t>(tree_fns.size()), 64, [&](uint32_t i, uint32_t worker) {
      m.prefetch_trees_ahead(tree_fns, i);
      tree_locals[i] = local_count(m, tree_fns[i], scratch[worker].numbering, scratch[worker].extra);
    });
  }
  size_t next_tree = 0;
  for (uint32_t id = 0; id < m.function_slots(); ++id) {
    const FuncHandle f(id);
    if (!m.function_live(f) || !m.is_local(f)) continue;
    uint32_t locals = m.tree_if_made(f) ? tree_locals[next_tree++] : local_count(m, f, numbering, extra);
    all_locals += locals;
    if (locals > L::kMaxFunctionLocals)
      return fail(limit("too many locals in function " + std::to_string(f.id), locals, L::kMaxFunctionLocals));
    if (const Body* tree = m.tree_if_made(f)) {
      // A tree's storage may hold instructions an edit took out, so its
      // size says nothing about the written one from below.
      trees.push_back({f, locals, tree_bound(*tree, locals)});
    } else {
      // Each instruction keeps its opcode byte; LEB128s of up to 5 bytes
      // may shrink to 1.
      lower += m.encoded_body_size(f) / 5;
    }
  }
  // Exports, imports and the rest of what the edit may have added.
  upper += 64 * (uint64_t{m.type_count()} + m.function_slots() + m.import_slots() + m.export_slots() +
                 m.table_slots() + m.global_slots() + m.elem_slots());
  for (uint32_t i = 0; i < m.export_slots(); ++i)
    if (m.export_live(ExportHandle(i))) upper += m.get_export(ExportHandle(i)).name().size();
  uint64_t trees_upper = 0;
  bool loose = false;
  for (const Tree& t : trees) {
    trees_upper += t.bound;
    loose |= t.bound > L::kMaxFunctionSize;
  }
  // Where the quick bounds do not settle it, the trees are encoded.
  if (loose || upper + trees_upper > L::kMaxModuleSize) {
    // Side by side (encoding only reads), then checked in function order.
    std::vector<uint64_t> sizes(trees.size());
    std::vector<ByteWriter> writers(thread_count());
    constexpr uint32_t kPerTask = 64;
    auto n = static_cast<uint32_t>(trees.size());
    parallel_for_each(n, kPerTask, [&](uint32_t i, uint32_t worker) {
      sizes[i] = tree_size(m, trees[i].f, trees[i].locals, writers[worker]);
    });
    trees_upper = 0;
    for (size_t i = 0; i < trees.size(); ++i) {
      const Tree& t = trees[i];
      uint64_t size = sizes[i];
      if (size > L::kMaxFunctionSize)
        return fail(limit("function body too large in function " + std::to_string(t.f.id), size,
                          L::kMaxFunctionSize));
      trees_upper += size;
    }
  }
  upper += trees_upper;
  for (uint32_t i = 0; i < m.data_slots(); ++i)
    if (m.data_live(DataHandle(i))) lower += m.data(DataHandle(i)).bytes.size();
  for (const CustomSection& c : m.custom_sections())
    if (!c.name.starts_with(".debug")) lower += c.payload.size();
  if (upper > L::kMaxModuleSize)
    return fail(limit("module may be too large (bytes)", upper, L::kMaxModuleSize));
  uint64_t budget = L::kModuleLocalsBase + L::kModuleLocalsPerByte * lower;
  if (all_locals > budget) return fail(limit("too many locals in the module", all_locals, budget));
  return {};
}

}  // namespace zarvane::wasm
