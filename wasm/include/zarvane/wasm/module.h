// WasmModule: an editable in-memory WebAssembly module.
//
// Every kind of item lives in an arena of its own and is named by a dense
// handle (handles.h). Deleting an item leaves a tombstone, so other handles
// stay valid; the `*_handles()` ranges skip deleted items. Handles are given
// out in index order when a module is read, so an item read from the input
// has the handle id equal to its index there.
//
// Function bodies read from a module stay in their encoded form, inside the
// module's copy of the input, until something asks for the body as a tree
// (`body()`); the writer re-encodes untouched bodies directly. This keeps
// the memory of a module close to the size of its input.
//
// Locals belong to the module: a local function has a list of parameter
// locals, the locals it declares, and the locals added to it later; the
// writer numbers them in that order, so an untouched function keeps every
// local index.
#pragma once

#include <algorithm>
#include <cassert>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include "zarvane/base/result.h"
#include "zarvane/wasm/body.h"
#include "zarvane/wasm/error.h"
#include "zarvane/wasm/handles.h"
#include "zarvane/wasm/index_space.h"
#include "zarvane/wasm/names.h"
#include "zarvane/wasm/settled_code.h"
#include "zarvane/wasm/value_type.h"

namespace zarvane::wasm {

enum class ExternKind : uint8_t { Func = 0, Table = 1, Memory = 2, Global = 3, Tag = 4 };

std::string_view to_string(ExternKind kind);

struct Limits {
  uint64_t min = 0;
  std::optional<uint64_t> max;
  bool is64 = false;   // 64-bit addresses (memory64 / table64)
  bool shared = false;  // shared memory (threads)
  // Memories: the page size as a power of two, when the module gives one
  // (custom page sizes: 0 or 16); absent means 64 KiB pages.
  std::optional<uint8_t> page_size_log2;

  friend bool operator==(const Limits&, const Limits&) = default;
};

// One instruction of a constant expression.
struct ConstInstr {
  Op op = Op::I32Const;
  uint32_t index = 0;  // global.get: GlobalHandle id; ref.func: FuncHandle id;
                       // ref.null: HeapType bits; struct.new, array.new...:
                       // TypeHandle id
  uint64_t value = 0;  // constant bits; for v128.const the low 8 bytes; the
                       // second index of two (array.new_fixed: the count)
  uint64_t high = 0;   // v128.const: the high 8 bytes
};

// The immediates of a constant instruction, as the instruction table's
// consumers (encoder, walkers) take them.
Immediates const_immediates(const ConstInstr& instr);

// A constant expression (without its `end`): usually one instruction, more
// with the extended arithmetic.
class ConstExpr {
 public:
  ConstExpr() = default;
  explicit ConstExpr(ConstInstr only) : first_(only), size_(1) {}

  uint32_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  const ConstInstr& operator[](uint32_t i) const { return i == 0 ? first_ : rest_[i - 1]; }
  ConstInstr& operator[](uint32_t i) { return i == 0 ? first_ : rest_[i - 1]; }
  void push_back(const ConstInstr& instr) {
    if (size_ == 0)
      first_ = instr;
    else
      rest_.push_back(instr);
    ++size_;
  }

  static ConstExpr i32(int32_t v) { return ConstExpr({Op::I32Const, 0, static_cast<uint32_t>(v), 0}); }
  static ConstExpr ref_func(FuncHandle f) { return ConstExpr({Op::RefFunc, f.id, 0, 0}); }
  static ConstExpr ref_null(HeapType h) { return ConstExpr({Op::RefNull, h.bits(), 0, 0}); }

 private:
  ConstInstr first_;
  std::vector<ConstInstr> rest_;
  uint32_t size_ = 0;
};

struct FuncTypeView {
  std::span<const ValueType> params;
  std::span<const ValueType> results;
};

// Whether two function types have the same parameter and result lists
// (types of different recursion groups or supertypes may have them).
inline bool same_lists(FuncTypeView a, FuncTypeView b) {
  return std::ranges::equal(a.params, b.params) && std::ranges::equal(a.results, b.results);
}

// What a type of the type section defines.
enum class TypeKind : uint8_t { Func, Struct, Array };

// The recursion group a type belongs to: `size` types from `first` on.
struct RecGroup {
  TypeHandle first;
  uint32_t size = 1;
};

struct Import {
  std::string_view module;
  std::string_view name;
  ExternKind kind = ExternKind::Func;
  uint32_t item = 0;  // handle id of the function, table, memory, global or tag
};

// Modules may export every function: 16 bytes each.
struct Export {
 private:
  const char* name_data_ = nullptr;
  uint32_t name_size_ = 0;

 public:
  Export() = default;
  Export(std::string_view name, ExternKind of_kind, uint32_t id)
      : name_data_(name.data()), name_size_(static_cast<uint32_t>(name.size())), item(id), kind(of_kind) {}
  std::string_view name() const { return {name_data_, name_size_}; }

  // Indices stay below 2^29 (ReaderLimits), names below 4 GiB (a module
  // is smaller).
  uint32_t item : 29 = 0;
  ExternKind kind : 3 = ExternKind::Func;
};
static_assert(sizeof(Export) == 16);

struct Table {
  ValueType elem = ValueType::funcref();
  Limits limits;
  ImportHandle import;
  std::optional<ConstExpr> init;  // table with an initialiser expression
};

struct Memory {
  Limits limits;
  ImportHandle import;
};

struct Global {
  ValueType type = ValueType::i32();
  bool is_mutable = false;
  ImportHandle import;
  ConstExpr init;
};

struct Tag {
  TypeHandle type;
  ImportHandle import;
};

enum class SegmentMode : uint8_t { Active, Passive, Declarative };

struct ElemSegment {
  SegmentMode mode = SegmentMode::Active;
  TableHandle table;  // active segments
  ConstExpr offset;   // active segments
  ValueType type = ValueType::funcref();
  // Items are function handles, unless the segment was given as
  // expressions (then `exprs` holds them and `funcs` is empty).
  bool uses_exprs = false;
  std::vector<FuncHandle> funcs;
  std::vector<ConstExpr> exprs;

  uint32_t size() const {
    return static_cast<uint32_t>(uses_exprs ? exprs.size() : funcs.size());
  }
};

struct DataSegment {
  SegmentMode mode = SegmentMode::Active;
  MemoryHandle memory;
  ConstExpr offset;
  std::span<const uint8_t> bytes;  // owned by the module
};

// Where a custom section stands: after the standard section `after` in the
// order the writer emits them (0 = before all of them).
enum class SectionSlot : uint8_t {
  Start = 0,
  Type,
  Import,
  Function,
  Table,
  Memory,
  Tag,
  Global,
  Export,
  StartFunc,
  Element,
  DataCount,
  Code,
  Data,
};

struct CustomSection {
  std::string_view name;
  std::span<const uint8_t> payload;  // owned by the module
  SectionSlot after = SectionSlot::Start;
  // Position among all custom sections (the name and producers sections
  // included), to keep their order within a slot.
  uint32_t order = 0;
};

// The producers section (tool conventions): fields of (name, version) pairs.
struct ProducerEntry {
  std::string_view name;
  std::string_view version;
};
struct ProducerField {
  std::string_view name;
  std::vector<ProducerEntry> entries;
};

class Function {
 public:
  TypeHandle type;
  // Valid for imported functions.
  ImportHandle import() const { return has_body ? ImportHandle() : ImportHandle(first_local); }
  // Imported with an exact type (custom descriptors): references to it are
  // exact, as references to local functions are.
  bool exact_import() const { return exact_import_; }

 private:
  friend class WasmModule;
  friend class ModuleReader;
  friend class ModuleWriter;
  friend class UnusedItemRemover;

  void set_import(ImportHandle i) {
    assert(!has_body);
    first_local = i.id;
  }

  // Locals of a local function: parameters first_local .. + param_count
  // (unless replaced, then the edit's param_overrides holds all of them),
  // the declared locals that follow them, then the added ones. A function
  // is local or imported, never both: an imported one keeps its import's
  // id here instead (import()), kInvalid where it has none.
  uint32_t first_local = ImportHandle::kInvalid;
  // At most ReaderLimits::kMaxParams parameters, in 12 bits beside two
  // flags; at most kMaxFunctionLocals declared locals, in 16.
  uint16_t param_count : 12 = 0;
  bool exact_import_ : 1 = false;
  bool has_body : 1 = false;  // local function
  // The encoded body is a settled one (WasmModule::settle_body), in the
  // module's settled code rather than the input.
  bool settled_ : 1 = false;
  // set_body or settle_body gave it another body: the reader's facts
  // are not those of the body any more.
  bool body_replaced_ : 1 = false;
  uint16_t declared_count = 0;

  // The encoded body (instructions only, after the local declarations, up
  // to and including the final `end`), while it has not been turned into
  // a tree: its offsets in the module's input copy, or, once settled, in
  // the module's settled code.
  uint32_t code_begin = 0;
  uint32_t code_end = 0;
  // What the reader noted of the encoded body, at facts_begin in the
  // module's fact pool: its calls, return_calls and ref.funcs in code order
  // (pack_func_ref), then the other items it names, each once (pack_use).
  uint32_t facts_begin = 0;
  // These four are written while bodies are validated side by side, each
  // by its body's task alone: they share no memory location with what
  // other bodies' validation reads (exact_import_).
  uint32_t func_refs_count : 31 = 0;
  bool has_ref_func : 1 = false;  // the encoded body contains ref.func
  uint32_t uses_count : 31 = 0;
  bool canonical : 1 = false;  // the encoded body has only shortest LEB128 forms
  // What edits gave the function (its tree, replaced parameters, added
  // locals): an index into the module's edits, made on the first edit, so
  // that a function nothing touched costs only this record.
  uint32_t edit = kNoEdit;

  static constexpr uint32_t kNoEdit = UINT32_MAX;
  static constexpr uint32_t kMostParams = (1u << 12) - 1;
};
// Modules of many small functions keep one of these per function.
static_assert(sizeof(Function) <= 36);

// A call, return_call or ref.func of a function, in 32 bits: the facts the
// reader keeps about each encoded body (function ids stay below 2^30).
constexpr uint32_t pack_func_ref(Op op, uint32_t target) {
  return target | (op == Op::Call ? 0u : op == Op::ReturnCall ? 1u << 30 : 2u << 30);
}
constexpr Op func_ref_op(uint32_t packed) {
  uint32_t k = packed >> 30;
  return k == 0 ? Op::Call : k == 1 ? Op::ReturnCall : Op::RefFunc;
}
constexpr uint32_t func_ref_target(uint32_t packed) { return packed & ((1u << 30) - 1); }

// An item of another space an encoded body names (table, memory, global,
// type, tag, element or data segment), in 32 bits: the space in the top 4
// bits (ids stay below 2^28).
constexpr uint32_t pack_use(IndexSpace space, uint32_t id) { return (static_cast<uint32_t>(space) << 28) | id; }
constexpr IndexSpace use_space(uint32_t packed) { return static_cast<IndexSpace>(packed >> 28); }
constexpr uint32_t use_id(uint32_t packed) { return packed & ((1u << 28) - 1); }

// An allocator whose default construction leaves trivial values unset, so
// that growing a list by resize writes nothing: the lists that use it are
// written right after they grow, and filling them first would touch every
// new page twice, on one thread.
template <class T>
struct UnfilledAllocator : std::allocator<T> {
  template <class U>
  struct rebind {
    using other = UnfilledAllocator<U>;
  };
  UnfilledAllocator() = default;
  template <class U>
  UnfilledAllocator(const UnfilledAllocator<U>&) noexcept {}
  template <class U>
  void construct(U* p) noexcept(std::is_nothrow_default_constructible_v<U>) {
    ::new (static_cast<void*>(p)) U;
  }
  template <class U, class... Args>
  void construct(U* p, Args&&... args) {
    ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
  }
};
// Facts of encoded bodies (pack_func_ref, pack_use).
using FactList = std::vector<uint32_t, UnfilledAllocator<uint32_t>>;

// Options of read_module (reader.h).
struct ReadOptions {
  // Record the toolkit itself under "processed-by" in the producers section,
  // replacing the version of an entry of the same name.
  bool add_processed_by = true;
  // The features the module may use: by default all that the toolkit knows
  // (WebAssembly 3.0, threads, legacy exceptions, wide arithmetic, custom
  // page sizes, custom descriptors). Using one that is not in the set is an
  // Unsupported error.
  FeatureSet features = FeatureSet::all();
  // For testing the validator: false has the decoder decode every
  // instruction before it is typed, instead of the validator reading the
  // common ones straight from the bytes. The typing rules are the same;
  // the verdict and message must be the same either way.
  bool validator_direct_decoding = true;
  // For read_module with an owner: the owner's bytes are the module's
  // alone, and writable. The code of bodies it has replaced by settled
  // ones may then hold the code of settled bodies, or go back to the
  // system (its pages read as zeros after). The module always may where
  // it owns the bytes (the other forms of read_module).
  bool release_input = false;
};

// A tree made final (validate.h, settle_tree): its instructions encoded
// with handle ids as indices and its locals numbered as the writer numbers
// them, with the facts the reader keeps of an encoded body.
struct SettledBody {
  std::vector<uint8_t> code;     // up to and including the final `end`
  std::vector<ValueType> locals;  // every local, the parameters first
  // The locals the function listed, which the first of `locals` were
  // (their names carry over); locals only the tree named come after.
  std::vector<LocalHandle> listed;
  FactList facts;                 // func_refs function references, then the other uses
  uint32_t func_refs = 0;
  bool has_ref_func = false;

  struct Size {
    uint32_t code, locals, facts;
  };
  Size size() const {
    return {static_cast<uint32_t>(code.size()), static_cast<uint32_t>(locals.size()),
            static_cast<uint32_t>(facts.size())};
  }
};

class WasmModule {
 public:
  WasmModule();
  ~WasmModule();
  WasmModule(WasmModule&&) noexcept;
  WasmModule& operator=(WasmModule&&) noexcept;
  WasmModule(const WasmModule&) = delete;
  WasmModule& operator=(const WasmModule&) = delete;

  // --- Types -----------------------------------------------------------------
  // Types are kept in the recursion groups of the input; a group is kept or
  // removed as a whole, and the writer keeps the order of types.
  uint32_t type_count() const { return static_cast<uint32_t>(types_.size()); }
  bool type_live(TypeHandle t) const { return t.id < types_.size() && !types_[t.id].deleted; }
  TypeKind type_kind(TypeHandle t) const { return types_[t.id].kind; }
  bool is_func_type(TypeHandle t) const { return types_[t.id].kind == TypeKind::Func; }
  // The parameters and results of a function type.
  FuncTypeView func_type(TypeHandle t) const;
  // The fields of a struct type, and the element of an array type.
  std::span<const FieldType> struct_fields(TypeHandle t) const;
  const FieldType& array_field(TypeHandle t) const { return field_pool_[types_[t.id].begin]; }
  // The declared supertype (invalid when there is none), whether the type is
  // final, and how many supertypes are above it.
  TypeHandle supertype(TypeHandle t) const { return types_[t.id].super; }
  bool type_final(TypeHandle t) const { return types_[t.id].is_final; }
  uint32_t subtype_depth(TypeHandle t) const { return types_[t.id].depth; }
  // Custom descriptors: the type's descriptor type, and the type a
  // descriptor type describes (invalid when absent).
  TypeHandle descriptor(TypeHandle t) const { return types_[t.id].descriptor; }
  TypeHandle described(TypeHandle t) const { return types_[t.id].describes; }
  RecGroup rec_group(TypeHandle t) const { return {TypeHandle(types_[t.id].group), types_[t.id].group_size}; }
  // An existing function type with these parameters and results that is a
  // recursion group of its own, final and without supertype, or a new one
  // appended to the type section.
  TypeHandle find_or_add_func_type(std::span<const ValueType> params, std::span<const ValueType> results);
  // The representative of the types equivalent to `t` (iso-recursive
  // equivalence of their recursion groups): equivalent types have the same
  // canonical type.
  TypeHandle canonical_type(TypeHandle t) const { return types_[t.id].canonical; }

  // --- Functions -------------------------------------------------------------
  uint32_t function_slots() const { return static_cast<uint32_t>(functions_.size()); }
  bool function_live(FuncHandle f) const { return f.id < functions_.size() && !function_deleted_[f.id]; }
  const Function& function(FuncHandle f) const { return functions_[f.id]; }
  // Live functions in arena order: imported and local ones as they were read
  // or added (the writer puts imported ones first in the index space).
  std::vector<FuncHandle> function_handles() const;
  // Live local functions in function order.
  std::vector<FuncHandle> local_function_handles() const;
  bool is_imported(FuncHandle f) const { return functions_[f.id].import().valid(); }
  bool is_local(FuncHandle f) const { return functions_[f.id].has_body; }
  TypeHandle function_type(FuncHandle f) const { return functions_[f.id].type; }
  // Sets the type of an imported function (a local function's type follows
  // its body, see set_body).
  void set_import_function_type(FuncHandle f, TypeHandle type);
  void delete_function(FuncHandle f);

  // The function's body as a tree, decoding it on first use. Like every
  // edit (set_body, add_local, attach_local, replace_param), the first one
  // of a function adds to a module-wide list: call these from one thread at
  // a time, and make trees side by side through make_trees. Reading
  // (tree_if_made, locals, for_each_*) is safe from many threads.
  Body& body(FuncHandle f);
  // Makes the trees of these local functions (those not made yet), decoding
  // the bodies side by side on the worker threads (threads.h), into trees
  // given back through recycle_tree first.
  void make_trees(std::span<const FuncHandle> functions);
  // Trees made inside the caller's own tasks, each beside the rest of the
  // work on its function (a run of tasks less to wait for): open_tree_slots,
  // on one thread, readies the listed local functions that have no tree;
  // make_opened_tree then makes the tree of one of them, from any thread
  // (no two for the same function, and no other edit meanwhile), into a
  // spare tree if given one (take_spare_trees); close_tree_slots, on one
  // thread again, undoes the opening where no tree was made.
  void open_tree_slots(std::span<const FuncHandle> functions);
  void make_opened_tree(FuncHandle f, std::unique_ptr<Body> spare) { decode_body(f, std::move(spare)); }
  void close_tree_slots(std::span<const FuncHandle> functions);
  // As many of the trees given back through recycle_tree as `out` holds
  // (or as there are), from out[0] on, in the order they came back; the
  // rest of `out` is null.
  void take_spare_trees(std::span<std::unique_ptr<Body>> out);
  // A tree no longer needed (settle_body gave it back), kept for make_trees
  // to decode another body into: a pass that makes and settles trees batch
  // by batch then neither frees nor allocates their storage again. One
  // thread at a time.
  void recycle_tree(std::unique_ptr<Body> tree);
  // Frees the trees kept for recycling and hands back the input's code
  // that no settled body took, once no more trees are to be made nor
  // bodies settled.
  void release_spare_memory() {
    std::vector<std::unique_ptr<Body>>().swap(spare_trees_);
    settled_store_.release_free();
  }
  // The tree if it has been made, else nullptr.
  const Body* tree_if_made(FuncHandle f) const { return tree_of(functions_[f.id]); }
  // Replaces the function's tree by its settled encoding: the tree is
  // taken out, and the function is an encoded body again, with locals of its
  // own in the order the encoding numbers them (its parameters and
  // further locals are those of `settled.locals`, with the names of the
  // locals they were). Its instructions have no input offsets from then
  // on. One thread at a time. The tree is handed back, for the caller
  // to free where it likes: freeing 100,000 trees costs, and they were
  // made on many threads.
  [[nodiscard]] std::unique_ptr<Body> settle_body(FuncHandle f, const SettledBody& settled);
  // settle_body for many functions at once, the copying side by side on
  // the worker pool; trees[i] receives the tree of fns[i]. Not from within
  // a pool task.
  // `sizes`, where given, are the bodies' sizes (SettledBody::size), which
  // place them: a caller that settles many bodies made on other threads
  // notes them there, in a list of its own, so that placing reads that
  // list and leaves the bodies in the cache of the threads that made them
  // (and make the next ones there).
  void settle_bodies(std::span<const FuncHandle> fns, std::span<const SettledBody* const> bodies,
                     std::span<std::unique_ptr<Body>> trees, std::span<const SettledBody::Size> sizes = {});
  // For walks of many trees: trees made long before are out of the cache,
  // and a walk that waits on memory at every one of 100,000 small trees
  // spends most of its time waiting. The walk asks, a few functions ahead,
  // for each tree in three steps that each read only what the step before
  // brought in: the function's edit, then the tree's record, then its
  // instructions. prefetch_trees_after does so for walks in id order,
  // prefetch_trees_ahead for walks of a list. With a few thousand trees
  // the cache holds them, and asking costs more than it brings.
  bool trees_worth_prefetching() const { return edits_.size() - free_edits_.size() >= 4096; }
  void prefetch_trees_after(FuncHandle f) const {
    if (!trees_worth_prefetching()) return;
    const size_t n = functions_.size();
    if (f.id + 12 < n) prefetch_edit(FuncHandle(f.id + 12));
    if (f.id + 8 < n) prefetch_tree_record(FuncHandle(f.id + 8));
    if (f.id + 4 < n) prefetch_tree_code(FuncHandle(f.id + 4));
  }
  // `only`, where given, says which of the walk's functions to ask for
  // (by position in the walk): trees that others may be making meanwhile
  // are not read.
  void prefetch_trees_ahead(std::span<const FuncHandle> walk, size_t i, const uint8_t* only = nullptr) const {
    if (!trees_worth_prefetching()) return;
    auto asked = [&](size_t k) { return k < walk.size() && (!only || only[k]); };
    if (asked(i + 12)) prefetch_edit(walk[i + 12]);
    if (asked(i + 8)) prefetch_tree_record(walk[i + 8]);
    if (asked(i + 4)) prefetch_tree_code(walk[i + 4]);
  }
  void prefetch_edit(FuncHandle f) const {
    if (functions_[f.id].edit != Function::kNoEdit) __builtin_prefetch(&edits_[functions_[f.id].edit]);
  }
  void prefetch_tree_record(FuncHandle f) const {
    if (const FunctionEdit* e = edit_of(functions_[f.id])) __builtin_prefetch(e->tree.get());
  }
  void prefetch_tree_code(FuncHandle f) const {
    if (const Body* tree = tree_of(functions_[f.id])) tree->prefetch();
  }
  // The encoded body, while the tree has not been made (from the input, or
  // settled); its offset in the input (0 for a settled body, which has no
  // place there); and the local that local index i of the encoded body names.
  std::span<const uint8_t> encoded_body(FuncHandle f) const;
  // Its size, without finding where it is (0 where there is none).
  size_t encoded_body_size(FuncHandle f) const {
    const Function& fn = functions_[f.id];
    if (!fn.has_body) return 0;
    if (const FunctionEdit* e = edit_of(fn); e && e->tree) return 0;
    return fn.code_end - fn.code_begin;
  }
  uint32_t encoded_body_offset(FuncHandle f) const {
    const Function& fn = functions_[f.id];
    return fn.settled_ ? 0 : fn.code_begin;
  }
  LocalHandle encoded_local(FuncHandle f, uint32_t index) const {
    return LocalHandle(functions_[f.id].first_local + index);
  }
  // Whether the function's locals are still those it was read with (no
  // parameter replaced, none added): its encoded body then names them by
  // the indices the writer gives them.
  bool locals_as_read(FuncHandle f) const {
    const EditLocals* e = edit_locals_of(functions_[f.id]);
    return !e || (e->param_overrides.empty() && e->added_locals.empty());
  }
  // How many locals the encoded body names (parameters and declared locals).
  uint32_t encoded_local_count(FuncHandle f) const {
    return functions_[f.id].param_count + functions_[f.id].declared_count;
  }

  // A new empty body for a function of the given signature (the function
  // type is found or added).
  Body make_body(std::span<const ValueType> params, std::span<const ValueType> results);
  // Replaces a local function's body, keeping its handle, name and locals;
  // its type becomes the type of the body's entry sequence.
  void set_body(FuncHandle f, Body body);

  // A new local function with the given parameter locals (their types must
  // match the type's parameters), further declared locals, and body.
  FuncHandle add_function(TypeHandle type, std::span<const LocalHandle> params,
                          std::span<const LocalHandle> locals, Body body);
  // A new imported function; the import is appended after the existing ones.
  FuncHandle add_imported_function(std::string_view module, std::string_view name, TypeHandle type);

  // Calls f(IndexSpace, uint32_t) once for each table, memory, global, type,
  // tag, element and data segment the function's encoded body names, as the
  // reader noted them; false (and no call) when the body is a tree.
  template <class F>
  bool for_each_encoded_use(FuncHandle fn, F&& f) const {
    const Function& fun = functions_[fn.id];
    if (tree_of(fun) || !fun.has_body) return false;
    const uint32_t* uses = fact_pool_.data() + fun.facts_begin + fun.func_refs_count;
    for (uint32_t i = 0; i < fun.uses_count; ++i) {
      uint32_t packed = uses[i];
      f(use_space(packed), use_id(packed));
    }
    return true;
  }

  // Calls f(Op, FuncHandle) for every call, return_call and ref.func in the
  // function's body, in code order, without making the tree.
  template <class F>
  void for_each_func_ref(FuncHandle fn, F&& f) const {
    const Function& fun = functions_[fn.id];
    if (!fun.has_body) return;
    if (!tree_of(fun)) {
      // What the reader noted while it validated the body, read in place.
      const uint32_t* refs = fact_pool_.data() + fun.facts_begin;
      for (uint32_t i = 0; i < fun.func_refs_count; ++i)
        f(func_ref_op(refs[i]), FuncHandle(func_ref_target(refs[i])));
      return;
    }
    visit_tree_func_refs(
        fn, [](void* context, Op op, FuncHandle target) { (*static_cast<std::remove_reference_t<F>*>(context))(op, target); },
        &f);
  }
  // Calls f(Op, FuncHandle) for every call, return_call and ref.func of the
  // body as the reader found it, in code order, whether or not its tree was
  // made (and changed) since; false, with no call, for a body that was not
  // read from the input or was replaced by set_body. A pass that knows what
  // it changed in a tree can take its facts from here instead of walking
  // the tree.
  template <class F>
  bool for_each_read_func_ref(FuncHandle fn, F&& f) const {
    const Function& fun = functions_[fn.id];
    if (!fun.has_body || fun.body_replaced_ || fun.code_end == fun.code_begin) return false;
    for (uint32_t i = 0; i < fun.func_refs_count; ++i) {
      uint32_t packed = fact_pool_[fun.facts_begin + i];
      f(func_ref_op(packed), FuncHandle(func_ref_target(packed)));
    }
    return true;
  }
  // How many bodies held a ref.func as the reader found them; and whether
  // the function's body may hold one now (the reader's note of an encoded
  // body; a tree would have to be walked to tell).
  uint32_t bodies_read_with_ref_func() const { return read_ref_func_bodies_; }
  bool may_hold_ref_func(FuncHandle fn) const {
    const Function& fun = functions_[fn.id];
    return fun.has_body && (tree_of(fun) != nullptr || fun.has_ref_func);
  }
  using FuncRefVisitor = void (*)(void* context, Op op, FuncHandle target);
  // The walk of a tree for for_each_func_ref.
  void visit_tree_func_refs(FuncHandle fn, FuncRefVisitor visitor, void* context) const;

  // --- Locals ----------------------------------------------------------------
  uint32_t local_count() const { return static_cast<uint32_t>(local_types_.size()); }
  ValueType local_type(LocalHandle l) const { return local_types_[l.id]; }
  // A new local of the module, not yet part of any function.
  LocalHandle add_local(ValueType type);
  // A new local added to a function (after its declared locals).
  LocalHandle add_local(FuncHandle f, ValueType type);
  void attach_local(FuncHandle f, LocalHandle l);
  // add_local(f, ...) `count` times in two steps, for many functions side
  // by side: reserve_locals makes room for the locals (the handles
  // add_local would give, the first returned) and the function's list of
  // added locals, one function at a time; take_reserved_local then sets
  // one's type and adds it to the function, changing nothing but the
  // function's own (side by side for different functions, the locals in
  // handle order for each).
  LocalHandle reserve_locals(FuncHandle f, uint32_t count);
  void take_reserved_local(FuncHandle f, LocalHandle l, ValueType type) {
    local_types_[l.id] = type;
    edit_locals_[edits_[functions_[f.id].edit].locals].added_locals.push_back(l);
  }
  uint32_t param_count(FuncHandle f) const { return functions_[f.id].param_count; }
  LocalHandle param(FuncHandle f, uint32_t i) const;
  std::vector<LocalHandle> params(FuncHandle f) const;
  // Makes `replacement` parameter i; the old parameter local stays in the
  // function as an added local.
  void replace_param(FuncHandle f, uint32_t i, LocalHandle replacement);
  // Every local of the function in the order the writer numbers them.
  std::vector<LocalHandle> locals(FuncHandle f) const;
  // The same into `out`, whose storage is reused.
  void locals(FuncHandle f, std::vector<LocalHandle>& out) const;
  // Calls f(LocalHandle) for each of them, in that order, without a list.
  template <class F>
  void for_each_local(FuncHandle fn, F&& f) const {
    const Function& fun = functions_[fn.id];
    const EditLocals* e = edit_locals_of(fun);
    if (e && !e->param_overrides.empty())
      for (LocalHandle l : e->param_overrides) f(l);
    else
      for (uint32_t k = 0; k < fun.param_count; ++k) f(LocalHandle(fun.first_local + k));
    for (uint32_t k = 0; k < fun.declared_count; ++k) f(LocalHandle(fun.first_local + fun.param_count + k));
    if (e)
      for (LocalHandle l : e->added_locals) f(l);
  }

  // --- Tables, memories, globals, tags ---------------------------------------
  uint32_t table_slots() const { return static_cast<uint32_t>(tables_.size()); }
  bool table_live(TableHandle t) const { return t.id < tables_.size() && !table_deleted_[t.id]; }
  const Table& table(TableHandle t) const { return tables_[t.id]; }
  Table& table(TableHandle t) { return tables_[t.id]; }
  TableHandle add_table(ValueType elem, Limits limits);

  uint32_t memory_slots() const { return static_cast<uint32_t>(memories_.size()); }
  bool memory_live(MemoryHandle m) const { return m.id < memories_.size() && !memory_deleted_[m.id]; }
  const Memory& memory(MemoryHandle m) const { return memories_[m.id]; }

  uint32_t global_slots() const { return static_cast<uint32_t>(globals_.size()); }
  bool global_live(GlobalHandle g) const { return g.id < globals_.size() && !global_deleted_[g.id]; }
  const Global& global(GlobalHandle g) const { return globals_[g.id]; }
  GlobalHandle add_global(ValueType type, bool is_mutable, ConstExpr init);

  uint32_t tag_slots() const { return static_cast<uint32_t>(tags_.size()); }
  bool tag_live(TagHandle t) const { return t.id < tags_.size() && !tag_deleted_[t.id]; }
  const Tag& tag(TagHandle t) const { return tags_[t.id]; }

  // --- Imports and exports ---------------------------------------------------
  uint32_t import_slots() const { return static_cast<uint32_t>(imports_.size()); }
  bool import_live(ImportHandle i) const { return i.id < imports_.size() && !import_deleted_[i.id]; }
  const Import& import(ImportHandle i) const { return imports_[i.id]; }
  std::vector<ImportHandle> import_handles() const;
  // The first live import with this module name and name, in import order.
  ImportHandle find_import(std::string_view module, std::string_view name) const;
  // Deletes the import entry. A function it defined stays, now with neither
  // import nor body, until it is deleted too (the writer leaves such a
  // function out); a table, memory, global or tag it defined is deleted.
  void delete_import(ImportHandle i);
  // Undoes delete_import for a function import whose function is still
  // live: the import comes back in its old place in import order.
  void restore_import(ImportHandle i);

  uint32_t export_slots() const { return static_cast<uint32_t>(exports_.size()); }
  bool export_live(ExportHandle e) const { return e.id < exports_.size() && !export_deleted_[e.id]; }
  const Export& get_export(ExportHandle e) const { return exports_[e.id]; }
  std::vector<ExportHandle> export_handles() const;
  ExportHandle find_export(std::string_view name) const;
  ExportHandle add_export(std::string_view name, ExternKind kind, uint32_t item);
  void delete_export(ExportHandle e);

  // --- Start, segments ---------------------------------------------------------
  std::optional<FuncHandle> start() const { return start_; }
  void set_start(std::optional<FuncHandle> f) { start_ = f; }

  uint32_t elem_slots() const { return static_cast<uint32_t>(elems_.size()); }
  bool elem_live(ElemHandle e) const { return e.id < elems_.size() && !elem_deleted_[e.id]; }
  const ElemSegment& elem(ElemHandle e) const { return elems_[e.id]; }
  ElemSegment& elem(ElemHandle e) { return elems_[e.id]; }
  ElemHandle add_elem(ElemSegment segment);

  uint32_t data_slots() const { return static_cast<uint32_t>(datas_.size()); }
  bool data_live(DataHandle d) const { return d.id < datas_.size() && !data_deleted_[d.id]; }
  const DataSegment& data(DataHandle d) const { return datas_[d.id]; }

  // --- Custom sections, names, producers ---------------------------------------
  // Custom sections other than "name" and "producers", which the module keeps
  // in parsed form (names(), producers()), in module order.
  const std::vector<CustomSection>& custom_sections() const { return customs_; }
  // Removes the custom section at `index` of custom_sections() and returns its
  // payload (which stays valid as long as the module lives).
  std::span<const uint8_t> remove_custom_section(uint32_t index);
  void add_custom_section(std::string_view name, std::span<const uint8_t> payload, SectionSlot after);

  NameSection& names() { return names_; }
  const NameSection& names() const { return names_; }
  std::optional<std::string_view> function_name(FuncHandle f) const { return names_.functions.get(f.id); }

  // Producers; absent when the module has no (well-formed) producers section
  // and none was added.
  std::optional<std::vector<ProducerField>>& producers() { return producers_; }
  const std::optional<std::vector<ProducerField>>& producers() const { return producers_; }
  SectionSlot producers_slot() const { return producers_slot_; }
  SectionSlot names_slot() const { return names_slot_; }

  // --- Storage -------------------------------------------------------------------
  // Copies a string or bytes into storage owned by the module.
  std::string_view intern(std::string_view text);
  std::span<const uint8_t> intern_bytes(std::span<const uint8_t> bytes);

  // Memory held by the module, for benchmarks.
  size_t memory_bytes() const;
  // The size of the input the module was read from.
  size_t input_size() const { return input_.size(); }

 private:
  friend class ModuleReader;
  friend class ModuleWriter;
  friend class UnusedItemRemover;
  friend Result<WasmModule, WasmError> read_module(std::shared_ptr<const void> owner, std::span<const uint8_t> bytes,
                                                   const ReadOptions& options);

  struct TypeEntry {
    // Function types: parameters and results in type_pool_ from `begin`;
    // struct types: `param_count` fields in field_pool_ from `begin`; array
    // types: the one field there.
    uint32_t begin = 0;
    uint32_t param_count = 0;
    uint32_t result_count = 0;
    TypeHandle canonical;
    TypeHandle super;
    TypeHandle descriptor;
    TypeHandle describes;
    uint32_t group = 0;  // the first type of its recursion group
    uint32_t group_size = 1;
    TypeKind kind = TypeKind::Func;
    uint8_t depth = 0;
    bool is_final = true;
    bool deleted = false;
  };
  friend class TypeSectionReader;

  // The locals edits gave a function: all its parameters once one is
  // replaced, and the locals after its declared ones.
  struct EditLocals {
    std::vector<LocalHandle> param_overrides;
    std::vector<LocalHandle> added_locals;
  };
  static constexpr uint32_t kNoLocals = UINT32_MAX;
  // What edits gave a function; Function::edit indexes edits_. The tree is
  // held by pointer so that a Body& stays valid as other functions are
  // edited. A settled body needs neither, and its function gives its edit
  // back (release_edit): a pass that changes every function of a large
  // module holds only the edits of the functions it is working on.
  struct FunctionEdit {
    std::unique_ptr<Body> tree;
    uint32_t locals = kNoLocals;  // in edit_locals_
  };
  const FunctionEdit* edit_of(const Function& fn) const {
    return fn.edit == Function::kNoEdit ? nullptr : &edits_[fn.edit];
  }
  const EditLocals* edit_locals_of(const Function& fn) const {
    const FunctionEdit* e = edit_of(fn);
    return e && e->locals != kNoLocals ? &edit_locals_[e->locals] : nullptr;
  }
  // The function's edit locals, made when first needed; a slot given back
  // (release_edit_locals) serves the next function.
  EditLocals& edit_locals(Function& fn);
  void release_edit_locals(FunctionEdit& e);
  static void empty_edit_locals(EditLocals& l);
  // A slot of `slots`: one given back, else a new one.
  template <class T>
  static uint32_t take_slot(std::vector<T>& slots, std::vector<uint32_t>& given_back) {
    if (given_back.empty()) {
      slots.emplace_back();
      return static_cast<uint32_t>(slots.size() - 1);
    }
    const uint32_t slot = given_back.back();
    given_back.pop_back();
    return slot;
  }
  FunctionEdit& edit(Function& fn) {
    if (fn.edit == Function::kNoEdit) fn.edit = take_slot(edits_, free_edits_);
    return edits_[fn.edit];
  }
  // Gives the function's edit back, with its locals, for the next function.
  void release_edit(Function& fn);
  const Body* tree_of(const Function& fn) const {
    const FunctionEdit* e = edit_of(fn);
    return e ? e->tree.get() : nullptr;
  }
  // Whether the encoded body lies in the module's own storage, not the input.
  bool settled(const Function& fn) const { return fn.settled_; }
  // The code of a settled body.
  std::span<const uint8_t> settled_code(const Function& fn) const;
  std::span<const LocalHandle> added_locals_of(const Function& fn) const {
    const EditLocals* l = edit_locals_of(fn);
    return l ? std::span<const LocalHandle>(l->added_locals) : std::span<const LocalHandle>();
  }
  bool params_replaced(const Function& fn) const {
    const EditLocals* l = edit_locals_of(fn);
    return l && !l->param_overrides.empty();
  }

  // Decodes the encoded body into the tree of the function's edit, which
  // must exist (decoding side by side only fills slots made beforehand).
  void decode_body(FuncHandle f, std::unique_ptr<Body> into = nullptr);
  void delete_type(TypeHandle t) { types_[t.id].deleted = true; }
  uint64_t type_shape_hash(std::span<const ValueType> params, std::span<const ValueType> results) const;
  bool plain_func_type(TypeHandle t) const;
  void index_type(TypeHandle t);

  // The input bytes, kept alive by their owner; encoded bodies, names, data
  // and custom sections point into them.
  std::shared_ptr<const void> input_owner_;
  // What the bodies being settled replace, for later settled bodies to
  // take: their code in the input goes to the settled code (runs of
  // functions that follow one another join, with the headers between
  // them), their locals to free runs of ids [first, second), which the
  // next bodies' locals take in order where they fit.
  void free_replaced(std::span<const FuncHandle> fns);
  FuncHandle last_freed_;
  uint32_t last_freed_end_ = 0;
  std::optional<uint32_t> take_free_locals(uint32_t count);
  std::vector<std::pair<uint32_t, uint32_t>> free_locals_;
  size_t first_free_local_ = 0;
  std::span<const uint8_t> input_;
  std::deque<std::string> strings_;
  std::deque<std::vector<uint8_t>> blobs_;
  // Trees for make_trees to decode into (recycle_tree).
  std::vector<std::unique_ptr<Body>> spare_trees_;
  SettledCode settled_store_;

  std::vector<TypeEntry> types_;
  std::vector<ValueType> type_pool_;
  std::vector<FieldType> field_pool_;
  // find_or_add_func_type's index of plain function types: shape hash ->
  // type id, for the first `type_lookup_size_` types (rebuilt when the
  // reader added more).
  std::unordered_multimap<uint64_t, uint32_t> type_lookup_;
  size_t type_lookup_size_ = 0;

  std::vector<Function> functions_;
  std::vector<bool> function_deleted_;
  FactList fact_pool_;
  uint32_t read_ref_func_bodies_ = 0;
  std::vector<FunctionEdit> edits_;
  std::vector<uint32_t> free_edits_;  // slots of edits_ given back
  std::vector<EditLocals> edit_locals_;
  std::vector<uint32_t> free_edit_locals_;  // slots of edit_locals_ given back
  std::vector<ValueType> local_types_;

  std::vector<Table> tables_;
  std::vector<bool> table_deleted_;
  std::vector<Memory> memories_;
  std::vector<bool> memory_deleted_;
  std::vector<Global> globals_;
  std::vector<bool> global_deleted_;
  std::vector<Tag> tags_;
  std::vector<bool> tag_deleted_;
  std::vector<Import> imports_;
  std::vector<bool> import_deleted_;
  std::vector<Export> exports_;
  std::vector<bool> export_deleted_;
  // The exports read from the input, when their section had only shortest
  // forms: the first exports_read_ of exports_, whose entries lie in the
  // input from export_entries_begin_ to export_entries_end_ (the writer
  // hands them over as they are when all of them stay as read).
  uint32_t exports_read_ = 0;
  uint32_t export_entries_begin_ = 0;
  uint32_t export_entries_end_ = 0;
  std::vector<ElemSegment> elems_;
  std::vector<bool> elem_deleted_;
  std::vector<DataSegment> datas_;
  std::vector<bool> data_deleted_;
  std::optional<FuncHandle> start_;
  bool had_data_count_ = false;

  std::vector<CustomSection> customs_;
  NameSection names_;
  SectionSlot names_slot_ = SectionSlot::Data;
  // The slot after the input's last section (Start for none): custom
  // sections there stay after the last section written, whatever sections
  // an edit adds.
  SectionSlot last_section_slot_ = SectionSlot::Start;
  uint32_t names_order_ = UINT32_MAX - 1;
  std::optional<std::vector<ProducerField>> producers_;
  SectionSlot producers_slot_ = SectionSlot::Data;
  uint32_t producers_order_ = UINT32_MAX;
  uint32_t next_custom_order_ = 0;
};

// Inline: every body read and validated asks for its function's type.
inline FuncTypeView WasmModule::func_type(TypeHandle t) const {
  const TypeEntry& e = types_[t.id];
  assert(e.kind == TypeKind::Func);
  const ValueType* base = type_pool_.data() + e.begin;
  return {{base, e.param_count}, {base + e.param_count, e.result_count}};
}

}  // namespace zarvane::wasm
