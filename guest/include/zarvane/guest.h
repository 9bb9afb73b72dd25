/*
 * zarvane/guest.h: host references for WebAssembly guests written in C (C99
 * and later) or C++ (C++17 and later), compiled with clang for wasm32 at -O1
 * or higher. Nothing to link: this header is the whole guest side.
 *
 * In the compiled guest a host reference travels as a 32-bit value; after
 * zarvane-cli has processed the module it is a real `externref`. A reference
 * may be a parameter or result of a function declared with ZARVANE_IMPORT or
 * ZARVANE_EXPORT, and a local variable of such an export or of a function that
 * starts with ZARVANE_GUARD(). It cannot live in linear memory (a global, an
 * array, a struct, anything whose address is taken): store it in the module's
 * reference table instead, which gives a handle, a plain integer that can go
 * anywhere. docs/guests.md explains the model and every error.
 *
 * C:
 *
 *     #include <zarvane/guest.h>
 *
 *     ZARVANE_IMPORT("host", "log", void, host_log, (zarvane_ref object, int count));
 *
 *     ZARVANE_EXPORT("remember", zarvane_handle, remember, (zarvane_ref object)) {
 *       return zarvane_insert(object);
 *     }
 *
 *     ZARVANE_EXPORT("repeat", void, repeat, (zarvane_handle handle, int times)) {
 *       zarvane_ref object = zarvane_get(handle);
 *       for (int i = 1; i <= times; ++i) host_log(object, i);
 *     }
 *
 *     static void log_twice(zarvane_handle handle) {
 *       ZARVANE_GUARD();  // keeps a reference in a local: needs the guard
 *       zarvane_ref object = zarvane_get(handle);
 *       host_log(object, 1);
 *       host_log(object, 2);
 *     }
 *
 * C++:
 *
 *     #include <zarvane/guest.h>
 *
 *     ZARVANE_IMPORT("host", "log", void, host_log, (zarvane::ref object, int count));
 *
 *     ZARVANE_EXPORT("keep", zarvane::handle, keep, (zarvane::ref object)) {
 *       zarvane::slot kept(object);     // stored in the table
 *       host_log(kept.get(), 1);
 *       return kept.release();          // the caller owns the handle now
 *     }                                 // (a slot not released drops it here)
 */
#ifndef ZARVANE_GUEST_H
#define ZARVANE_GUEST_H

#if !defined(__clang__) || !defined(__wasm32__)
#error "zarvane/guest.h is for guests compiled with clang for wasm32 (--target=wasm32)"
#endif
#if defined(__cplusplus) && __cplusplus < 201703L
#error "zarvane/guest.h needs C++17 or later (-std=c++17)"
#endif
#if !defined(__cplusplus) && (!defined(__STDC_VERSION__) || __STDC_VERSION__ < 199901L)
#error "zarvane/guest.h needs C99 or later (-std=c99)"
#endif
/* At -O0 clang keeps every local variable in linear memory, and a reference
 * cannot be stored there: the processed module would not validate. */
#if !defined(__OPTIMIZE__)
#error \
    "zarvane/guest.h needs optimisation (-O1 or higher): at -O0 every local lives in linear memory, where references cannot be kept"
#endif

#include <stdint.h>

#define ZARVANE_GUEST_VERSION_MAJOR 0
#define ZARVANE_GUEST_VERSION_MINOR 1

/* ---- Shared by both languages ---------------------------------------------
 * Names that end in `_` (and, in C++, everything in zarvane::detail) are
 * details of the header; the others are its interface. */

#define ZARVANE_IMPORTED_(module, name) __attribute__((import_module(module), import_name(name)))

/* The guard.
 *
 * The processor accepts a guard call only at the top level of the function
 * body, as its first instruction or directly after a `global.set` (the end
 * of the stack prologue). Clang's instruction scheduler may move any
 * computation that does not depend on a call above it, so three things keep
 * the call in place:
 *  - an inline asm statement directly before the call writes the stack
 *    pointer back to itself: a `global.set` that stays adjacent to the call
 *    (it is ordered after every memory access before it, such as a parameter
 *    whose address is taken being saved to the stack);
 *  - a branch on a value that clang cannot know ends the entry block right
 *    after the call, so the scheduler has nothing else to move there, and
 *    code after the guard stays after it even when a later tool (wasm-opt)
 *    removes the no-op `global.set`;
 *  - the import is declared `returns_twice`: clang never inlines a function
 *    that calls such a function, so the guard never ends up inside another
 *    function's loop or block.
 * The stack pointer is declared as a global for the asm, also in files where
 * clang itself never uses it. */
__asm__(".globaltype __stack_pointer, i32\n");
#define ZARVANE_GUARD_WITH_(guard_call, opaque_zero)                                           \
  do {                                                                                         \
    __asm__ volatile("global.get __stack_pointer\n\tglobal.set __stack_pointer" ::: "memory"); \
    guard_call;                                                                                \
    if (opaque_zero) __asm__ volatile("");                                                     \
  } while (0)

/* Records of the "__externrefs" section.
 *
 * One record per imported or exported function: the import module name (or
 * the 4 bytes FF FF FF FF for an export), the function name, the number of
 * parameters plus results, and one bit per parameter and result that is set
 * for a reference, bit 0 the lowest of the first byte. Each record is written
 * by an asm statement in a small function of its own, which the linker
 * discards; the asm takes the count and the bit bytes as constants computed
 * by the compiler from the declared types. The record is a COMDAT group named
 * after the import or export, so an import declared in a header that many
 * files include is recorded once in the linked module. */
#define ZARVANE_ASM_STRING_(s) ".int32 2f-1f\n1:\n.ascii " #s "\n2:\n"
#define ZARVANE_IMPORT_HEAD_(module, name) ZARVANE_ASM_STRING_(module) ZARVANE_ASM_STRING_(name)
#define ZARVANE_EXPORT_HEAD_(name) ".int32 -1\n" ZARVANE_ASM_STRING_(name)
#define ZARVANE_IMPORT_GROUP_(module, name) "\"zarvane import " module " " name "\""
#define ZARVANE_EXPORT_GROUP_(name) "\"zarvane export " name "\""
#define ZARVANE_ASM_BYTE_(k) ".if %0 > " #k "\n.int8 %" ZARVANE_ASM_OPERAND_##k "\n.endif\n"
#define ZARVANE_ASM_OPERAND_0 "1"
#define ZARVANE_ASM_OPERAND_8 "2"
#define ZARVANE_ASM_OPERAND_16 "3"
#define ZARVANE_ASM_OPERAND_24 "4"
#define ZARVANE_ASM_OPERAND_32 "5"
#define ZARVANE_ASM_OPERAND_40 "6"
#define ZARVANE_ASM_OPERAND_48 "7"
#define ZARVANE_ASM_OPERAND_56 "8"
#ifdef __cplusplus
#define ZARVANE_INT_(value) static_cast<int>(value)
#else
#define ZARVANE_INT_(value) ((int)(value))
#endif
#define ZARVANE_BYTE_(bits, k) "i"(ZARVANE_INT_(((bits) >> (k)) & 0xff))

/* The recording function. Its asm switches to the custom section and back to
 * the function's own section, which clang names ".text." and the symbol
 * name; `linkage` is `extern "C"` in C++, so that the name is not mangled. */
#define ZARVANE_RECORD_(linkage, function, group, head, count, bits)                               \
  linkage void zarvane_record_##function(void);                                                    \
  linkage __attribute__((weak, used, visibility("hidden"))) void zarvane_record_##function(void) { \
    __asm__ volatile(".section .custom_section.__externrefs,\"G\",@," group ",comdat\n" head       \
                     ".int32 %0\n" ZARVANE_ASM_BYTE_(0) ZARVANE_ASM_BYTE_(8) ZARVANE_ASM_BYTE_(16) \
                     ZARVANE_ASM_BYTE_(24) ZARVANE_ASM_BYTE_(32) ZARVANE_ASM_BYTE_(40)             \
                     ZARVANE_ASM_BYTE_(48) ZARVANE_ASM_BYTE_(56)                                   \
                     ".section .text.zarvane_record_" #function ",\"\",@\n"                        \
                     :                                                                             \
                     : "i"(ZARVANE_INT_(count)), ZARVANE_BYTE_(bits, 0), ZARVANE_BYTE_(bits, 8),   \
                       ZARVANE_BYTE_(bits, 16), ZARVANE_BYTE_(bits, 24), ZARVANE_BYTE_(bits, 32),  \
                       ZARVANE_BYTE_(bits, 40), ZARVANE_BYTE_(bits, 48), ZARVANE_BYTE_(bits, 56)); \
  }

/* ZARVANE_INLINE: for a helper function that takes or returns a reference.
 * Only the functions declared with ZARVANE_IMPORT and ZARVANE_EXPORT get
 * signatures with real references; any other function that passes one must
 * disappear into its callers. (Those callers keep the references in locals,
 * so they need a guard unless they are exports.) */
#ifdef __cplusplus
#define ZARVANE_INLINE inline __attribute__((always_inline))
#else
#define ZARVANE_INLINE static inline __attribute__((always_inline))
#endif

#ifndef __cplusplus

/* ---- C ------------------------------------------------------------------ */

/* A host reference, as the guest holds it: pass it on, keep it in a local of
 * a guarded function, or store it with zarvane_insert. Its contents mean
 * nothing in the guest. A struct, so that the compiler tells it apart from
 * integers and handles; it is passed and returned as one 32-bit value. */
typedef struct zarvane_ref {
  int32_t zarvane_private_value;
} zarvane_ref;

/* The handle of a stored reference: the index of its slot in the module's
 * reference table, which the host sees as the exported table "externrefs"
 * (or the name given to zarvane-cli --table). ZARVANE_NULL_HANDLE stands for
 * the null reference and names no slot. */
typedef int32_t zarvane_handle;
#define ZARVANE_NULL_HANDLE ((zarvane_handle)-1)

/* Stores a reference in a free slot of the table and returns the slot's
 * handle; a null reference is not stored and gives ZARVANE_NULL_HANDLE. */
ZARVANE_IMPORTED_("externref", "insert") zarvane_handle zarvane_insert(zarvane_ref reference);

/* The reference stored under a handle (null for ZARVANE_NULL_HANDLE). A
 * handle that names no slot traps. */
ZARVANE_IMPORTED_("externref", "get") zarvane_ref zarvane_get(zarvane_handle handle);

/* Frees the slot of a handle (telling the host first, when zarvane-cli was
 * given --drop-fn). Dropping ZARVANE_NULL_HANDLE, or a handle that names no
 * slot, traps. */
ZARVANE_IMPORTED_("externref", "drop") void zarvane_drop(zarvane_handle handle);

/* The null reference. */
ZARVANE_INLINE zarvane_ref zarvane_null_ref(void) { return zarvane_get(ZARVANE_NULL_HANDLE); }

ZARVANE_IMPORTED_("externref", "guard") __attribute__((returns_twice)) void zarvane_guard_import_(void);

ZARVANE_INLINE int zarvane_opaque_zero_(void) {
  int zero;
  __asm__ volatile("i32.const 0\n\tlocal.set %0" : "=r"(zero));
  return zero;
}

/* ZARVANE_GUARD(): the first statement of a function that keeps a reference
 * in a local variable and is not declared with ZARVANE_EXPORT. The function
 * is then never inlined. */
#define ZARVANE_GUARD() ZARVANE_GUARD_WITH_(zarvane_guard_import_(), zarvane_opaque_zero_())

/* The record's positions, derived from the declared types: a parameter
 * counts as a reference when a function taking just that parameter has the
 * type of one taking a zarvane_ref (names and qualifiers do not matter). An
 * empty list and (void) are no parameters. Up to 16 parameters. */
#define ZARVANE_C_TAKES_(param, type) __builtin_types_compatible_p(void (*)(param), void (*)(type))
#define ZARVANE_C_NO_PARAMS_(params) ZARVANE_C_TAKES_(ZARVANE_FIRST_ params, void)
#define ZARVANE_FIRST_(...) ZARVANE_FIRST_I_(__VA_ARGS__, ~)
#define ZARVANE_FIRST_I_(first, ...) first
#define ZARVANE_COUNT_(...) \
  ZARVANE_COUNT_I_(__VA_ARGS__, 16, 15, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1, ~)
#define ZARVANE_COUNT_I_(p1, p2, p3, p4, p5, p6, p7, p8, p9, p10, p11, p12, p13, p14, p15, p16, n, ...) n
#define ZARVANE_CAT_(a, b) ZARVANE_CAT_I_(a, b)
#define ZARVANE_CAT_I_(a, b) a##b
/* ZARVANE_EACH_(m, (p0, p1, ...)): m(0, p0) m(1, p1) ... */
#define ZARVANE_EACH_(m, params) ZARVANE_CAT_(ZARVANE_EACH_, ZARVANE_COUNT_ params)(m, ZARVANE_UNPAREN_ params)
#define ZARVANE_UNPAREN_(...) __VA_ARGS__
#define ZARVANE_EACH_1(m, ...) ZARVANE_EACH_I_(1, m, __VA_ARGS__)
#define ZARVANE_EACH_2(m, ...) ZARVANE_EACH_I_(2, m, __VA_ARGS__)
#define ZARVANE_EACH_3(m, ...) ZARVANE_EACH_I_(3, m, __VA_ARGS__)
#define ZARVANE_EACH_4(m, ...) ZARVANE_EACH_I_(4, m, __VA_ARGS__)
#define ZARVANE_EACH_5(m, ...) ZARVANE_EACH_I_(5, m, __VA_ARGS__)
#define ZARVANE_EACH_6(m, ...) ZARVANE_EACH_I_(6, m, __VA_ARGS__)
#define ZARVANE_EACH_7(m, ...) ZARVANE_EACH_I_(7, m, __VA_ARGS__)
#define ZARVANE_EACH_8(m, ...) ZARVANE_EACH_I_(8, m, __VA_ARGS__)
#define ZARVANE_EACH_9(m, ...) ZARVANE_EACH_I_(9, m, __VA_ARGS__)
#define ZARVANE_EACH_10(m, ...) ZARVANE_EACH_I_(10, m, __VA_ARGS__)
#define ZARVANE_EACH_11(m, ...) ZARVANE_EACH_I_(11, m, __VA_ARGS__)
#define ZARVANE_EACH_12(m, ...) ZARVANE_EACH_I_(12, m, __VA_ARGS__)
#define ZARVANE_EACH_13(m, ...) ZARVANE_EACH_I_(13, m, __VA_ARGS__)
#define ZARVANE_EACH_14(m, ...) ZARVANE_EACH_I_(14, m, __VA_ARGS__)
#define ZARVANE_EACH_15(m, ...) ZARVANE_EACH_I_(15, m, __VA_ARGS__)
#define ZARVANE_EACH_16(m, ...) ZARVANE_EACH_I_(16, m, __VA_ARGS__)
#define ZARVANE_EACH_I_(n, m, ...) ZARVANE_CAT_(ZARVANE_APPLY_, n)(m, __VA_ARGS__)
#define ZARVANE_APPLY_1(m, a) m(0, a)
#define ZARVANE_APPLY_2(m, a, b) m(0, a) m(1, b)
#define ZARVANE_APPLY_3(m, a, b, c) ZARVANE_APPLY_2(m, a, b) m(2, c)
#define ZARVANE_APPLY_4(m, a, b, c, d) ZARVANE_APPLY_3(m, a, b, c) m(3, d)
#define ZARVANE_APPLY_5(m, a, b, c, d, e) ZARVANE_APPLY_4(m, a, b, c, d) m(4, e)
#define ZARVANE_APPLY_6(m, a, b, c, d, e, f) ZARVANE_APPLY_5(m, a, b, c, d, e) m(5, f)
#define ZARVANE_APPLY_7(m, a, b, c, d, e, f, g) ZARVANE_APPLY_6(m, a, b, c, d, e, f) m(6, g)
#define ZARVANE_APPLY_8(m, a, b, c, d, e, f, g, h) ZARVANE_APPLY_7(m, a, b, c, d, e, f, g) m(7, h)
#define ZARVANE_APPLY_9(m, a, b, c, d, e, f, g, h, i) ZARVANE_APPLY_8(m, a, b, c, d, e, f, g, h) m(8, i)
#define ZARVANE_APPLY_10(m, a, b, c, d, e, f, g, h, i, j) ZARVANE_APPLY_9(m, a, b, c, d, e, f, g, h, i) m(9, j)
#define ZARVANE_APPLY_11(m, a, b, c, d, e, f, g, h, i, j, k) \
  ZARVANE_APPLY_10(m, a, b, c, d, e, f, g, h, i, j) m(10, k)
#define ZARVANE_APPLY_12(m, a, b, c, d, e, f, g, h, i, j, k, l) \
  ZARVANE_APPLY_11(m, a, b, c, d, e, f, g, h, i, j, k) m(11, l)
#define ZARVANE_APPLY_13(m, a, b, c, d, e, f, g, h, i, j, k, l, n) \
  ZARVANE_APPLY_12(m, a, b, c, d, e, f, g, h, i, j, k, l) m(12, n)
#define ZARVANE_APPLY_14(m, a, b, c, d, e, f, g, h, i, j, k, l, n, o) \
  ZARVANE_APPLY_13(m, a, b, c, d, e, f, g, h, i, j, k, l, n) m(13, o)
#define ZARVANE_APPLY_15(m, a, b, c, d, e, f, g, h, i, j, k, l, n, o, p) \
  ZARVANE_APPLY_14(m, a, b, c, d, e, f, g, h, i, j, k, l, n, o) m(14, p)
#define ZARVANE_APPLY_16(m, a, b, c, d, e, f, g, h, i, j, k, l, n, o, p, q) \
  ZARVANE_APPLY_15(m, a, b, c, d, e, f, g, h, i, j, k, l, n, o, p) m(15, q)

#define ZARVANE_C_REF_BIT_(index, param) | ((uint64_t)ZARVANE_C_TAKES_(param, zarvane_ref) << (index))
#define ZARVANE_C_REF_POINTER_(index, param) \
  || ZARVANE_C_TAKES_(param, zarvane_ref *) || ZARVANE_C_TAKES_(param, const zarvane_ref *)
#define ZARVANE_C_PARAMS_(params) (ZARVANE_COUNT_ params - ZARVANE_C_NO_PARAMS_(params))
#define ZARVANE_C_RESULT_IS_(result, type) __builtin_types_compatible_p(result, type)
#define ZARVANE_C_COUNT_(result, params) (ZARVANE_C_PARAMS_(params) + !ZARVANE_C_RESULT_IS_(result, void))
#define ZARVANE_C_BITS_(result, params)                                                \
  (ZARVANE_C_NO_PARAMS_(params) ? 0 : (0 ZARVANE_EACH_(ZARVANE_C_REF_BIT_, params))) | \
      ((uint64_t)ZARVANE_C_RESULT_IS_(result, zarvane_ref) << ZARVANE_C_PARAMS_(params))
/* __builtin_classify_type: 9 complex, 12 struct, 13 union. Such a result is
 * returned through memory, which shifts the positions of the record. */
#define ZARVANE_C_RESULT_CLASS_(result) __builtin_classify_type(((result(*)(void))0)())

/* An empty list gives the test an unprototyped function type, which
 * -Wstrict-prototypes would report once per position. */
#define ZARVANE_C_RECORD_(function, group, head, result, params)                                              \
  _Pragma("clang diagnostic push") _Pragma("clang diagnostic ignored \"-Wstrict-prototypes\"")                \
  __extension__ _Static_assert(                                                                               \
      !(ZARVANE_C_NO_PARAMS_(params) ? 0 : (0 ZARVANE_EACH_(ZARVANE_C_REF_POINTER_, params))),                \
      "zarvane_ref is passed by value: a reference cannot live in linear memory");                            \
  __extension__ _Static_assert(ZARVANE_C_RESULT_IS_(result, zarvane_ref) ||                                   \
                                   (ZARVANE_C_RESULT_CLASS_(result) != 9 &&                                   \
                                    ZARVANE_C_RESULT_CLASS_(result) != 12 &&                                  \
                                    ZARVANE_C_RESULT_CLASS_(result) != 13),                                   \
                               "an imported or exported function cannot return a struct, a union or a "       \
                               "complex number: it would be returned through memory");                        \
  ZARVANE_RECORD_(, function, group, head, ZARVANE_C_COUNT_(result, params), ZARVANE_C_BITS_(result, params)) \
  _Pragma("clang diagnostic pop")

/* ZARVANE_IMPORT(module, name, result, function, (parameters));
 *
 * Declares `result function(parameters)` as the function imported from the
 * host as `module`.`name`, and records which of its parameters and its result
 * are zarvane_ref. Parameters may be named or not; `()` and `(void)` both
 * mean none. Declare an import once in a program (in one header). */
#define ZARVANE_IMPORT(module, name, result, function, params)          \
  ZARVANE_IMPORTED_(module, name) result function params;               \
  ZARVANE_C_RECORD_(function, ZARVANE_IMPORT_GROUP_(module, name),      \
                    ZARVANE_IMPORT_HEAD_(module, name), result, params) \
  extern int zarvane_import_needs_a_semicolon_

/* ZARVANE_EXPORT(name, result, function, (parameters)) { body }
 *
 * Defines `result function(parameters)` and exports it to the host as
 * `name`, recording which of its parameters and its result are zarvane_ref.
 * Such a function may keep references in its locals without a guard; it is
 * never inlined into its callers inside the module. */
#define ZARVANE_EXPORT(name, result, function, params)                                                 \
  __attribute__((export_name(name), noinline)) result function params;                                 \
  ZARVANE_C_RECORD_(function, ZARVANE_EXPORT_GROUP_(name), ZARVANE_EXPORT_HEAD_(name), result, params) \
  result function params

#else /* __cplusplus */

/* ---- C++ ---------------------------------------------------------------- */

namespace zarvane {

/* The handle of a stored reference: the index of its slot in the module's
 * reference table, which the host sees as the exported table "externrefs"
 * (or the name given to zarvane-cli --table). handle::null stands for the
 * null reference and names no slot. Convert with static_cast<std::int32_t>
 * where a number is needed. */
enum class handle : int32_t { null = -1 };

/* A host reference borrowed from the caller: a parameter or result of an
 * imported or exported function, or a local of such an export or of a
 * guarded function. It cannot be stored in linear memory, so it has no
 * address and no default value; keep it with zarvane::slot or
 * zarvane::insert. */
class ref {
 public:
  ref() = delete;
  ref(const ref&) noexcept = default;
  ref& operator=(const ref&) noexcept = default;
  ~ref() = default;
  ref* operator&() const = delete;

 private:
  friend struct detail_access;
  int32_t value_;
};

/* Stores a reference in a free slot of the table and returns the slot's
 * handle; a null reference is not stored and gives handle::null. */
ZARVANE_IMPORTED_("externref", "insert") handle insert(ref reference) __asm__("zarvane_insert");

/* The reference stored under a handle (null for handle::null). A handle that
 * names no slot traps. */
ZARVANE_IMPORTED_("externref", "get") ref get(handle stored) __asm__("zarvane_get");

/* Frees the slot of a handle (telling the host first, when zarvane-cli was
 * given --drop-fn). Dropping handle::null, or a handle that names no slot,
 * traps. */
ZARVANE_IMPORTED_("externref", "drop") void drop(handle stored) __asm__("zarvane_drop");

/* The null reference. */
ZARVANE_INLINE ref null_ref() noexcept { return zarvane::get(handle::null); }

/* An owned slot of the reference table: holds the handle of a stored
 * reference and drops it when it goes out of scope. Move-only. A slot holds
 * only an integer, so unlike a ref it can live anywhere, in structs and
 * arrays too (a global slot needs [[clang::no_destroy]] or
 * -fno-c++-static-destructors when there is no C++ runtime to run static
 * destructors). */
class slot {
 public:
  /* An empty slot. */
  constexpr slot() noexcept : stored_(zarvane::handle::null) {}
  /* Stores `reference`; a null reference leaves the slot empty. */
  ZARVANE_INLINE explicit slot(ref reference) noexcept : stored_(zarvane::insert(reference)) {}
  /* Takes ownership of a handle that the caller stored before. */
  static slot adopt(zarvane::handle stored) noexcept {
    slot owner;
    owner.stored_ = stored;
    return owner;
  }

  slot(slot&& other) noexcept : stored_(other.release()) {}
  slot& operator=(slot&& other) noexcept {
    if (this != &other) {
      reset();
      stored_ = other.release();
    }
    return *this;
  }
  slot(const slot&) = delete;
  slot& operator=(const slot&) = delete;
  ~slot() { reset(); }

  /* The stored reference (null for an empty slot). */
  ZARVANE_INLINE ref get() const noexcept { return zarvane::get(stored_); }
  /* The handle, which stays owned by the slot. */
  zarvane::handle handle() const noexcept { return stored_; }
  explicit operator bool() const noexcept { return stored_ != zarvane::handle::null; }

  /* Drops the stored reference now; the slot is empty afterwards. */
  void reset() noexcept {
    if (stored_ != zarvane::handle::null) zarvane::drop(stored_);
    stored_ = zarvane::handle::null;
  }
  /* Stores `reference` instead of the current one. */
  ZARVANE_INLINE void reset(ref reference) noexcept {
    zarvane::handle replaced = stored_;
    stored_ = zarvane::insert(reference);
    if (replaced != zarvane::handle::null) zarvane::drop(replaced);
  }
  /* Gives up ownership without dropping: the caller owns the handle now. */
  zarvane::handle release() noexcept {
    zarvane::handle stored = stored_;
    stored_ = zarvane::handle::null;
    return stored;
  }

 private:
  zarvane::handle stored_;
};

namespace detail {

ZARVANE_IMPORTED_("externref", "guard")
__attribute__((returns_twice)) void guard_import() __asm__("zarvane_guard_import_");

ZARVANE_INLINE int opaque_zero() noexcept {
  int zero;
  __asm__ volatile("i32.const 0\n\tlocal.set %0" : "=r"(zero));
  return zero;
}

template <class T, class U>
struct same {
  static constexpr bool value = false;
};
template <class T>
struct same<T, T> {
  static constexpr bool value = true;
};

/* Whether a type names a zarvane::ref through a pointer or a reference. */
template <class T>
struct refers_to_ref {
  static constexpr bool value = false;
};
template <class T>
struct refers_to_ref<T*> {
  static constexpr bool value = same<T, ref>::value || same<T, const ref>::value;
};
template <class T>
struct refers_to_ref<T&> : refers_to_ref<T*> {};
template <class T>
struct refers_to_ref<T&&> : refers_to_ref<T*> {};

/* One position of a recorded signature: a reference, or any other value that
 * WebAssembly passes as one value. */
template <class T>
constexpr bool position_is_ref() {
  static_assert(!refers_to_ref<T>::value, "zarvane::ref is passed by value: a reference cannot live in linear memory");
  static_assert(same<T, ref>::value || !(__is_class(T) || __is_union(T)),
                "imported and exported functions take and return zarvane::ref, zarvane::handle, numbers, enums "
                "and pointers: a class would travel through linear memory");
  static_assert(sizeof(T) <= 8, "a 128-bit value is not one WebAssembly value");
  return same<T, ref>::value;
}

template <class R>
struct result_position {
  static constexpr unsigned count = 1;
  static constexpr bool is_ref = position_is_ref<R>();
};
template <>
struct result_position<void> {
  static constexpr unsigned count = 0;
  static constexpr bool is_ref = false;
};

template <class R, class... Params>
struct record_of_signature {
  static constexpr unsigned params = sizeof...(Params);
  static constexpr unsigned count = params + result_position<R>::count;
  static_assert(count <= 64, "a recorded function has at most 64 parameters and results");
  static constexpr uint64_t param_bits() {
    uint64_t found = 0;
    unsigned index = 0;
    ((found |= uint64_t(position_is_ref<Params>()) << index++), ...);
    return found;
  }
  static constexpr uint64_t bits = param_bits() | (uint64_t(result_position<R>::is_ref) << params);
};

template <class F>
struct record_of;
template <class R, class... Params>
struct record_of<R(Params...)> : record_of_signature<R, Params...> {};
template <class R, class... Params>
struct record_of<R(Params...) noexcept> : record_of_signature<R, Params...> {};

}  // namespace detail
}  // namespace zarvane

/* ZARVANE_GUARD(): the first statement of a function that keeps a reference
 * in a local variable and is not declared with ZARVANE_EXPORT. The function
 * is then never inlined. */
#define ZARVANE_GUARD() ZARVANE_GUARD_WITH_(::zarvane::detail::guard_import(), ::zarvane::detail::opaque_zero())

#define ZARVANE_CXX_RECORD_(function, group, head)                         \
  ZARVANE_RECORD_(extern "C", function, group, head,                       \
                  ::zarvane::detail::record_of<decltype(function)>::count, \
                  ::zarvane::detail::record_of<decltype(function)>::bits)

/* ZARVANE_IMPORT(module, name, result, function, (parameters));
 *
 * Declares `result function(parameters)` (with C linkage) as the function
 * imported from the host as `module`.`name`, and records which of its
 * parameters and its result are zarvane::ref. Declare an import once in a
 * program (in one header); at namespace scope. */
#define ZARVANE_IMPORT(module, name, result, function, params)                                           \
  extern "C" ZARVANE_IMPORTED_(module, name) result function params;                                     \
  ZARVANE_CXX_RECORD_(function, ZARVANE_IMPORT_GROUP_(module, name), ZARVANE_IMPORT_HEAD_(module, name)) \
  static_assert(true, "")

/* ZARVANE_EXPORT(name, result, function, (parameters)) { body }
 *
 * Defines `result function(parameters)` (with C linkage) and exports it to
 * the host as `name`, recording which of its parameters and its result are
 * zarvane::ref. Such a function may keep references in its locals without a
 * guard; it is never inlined into its callers inside the module. */
#define ZARVANE_EXPORT(name, result, function, params)                                   \
  extern "C" __attribute__((export_name(name), noinline)) result function params;        \
  ZARVANE_CXX_RECORD_(function, ZARVANE_EXPORT_GROUP_(name), ZARVANE_EXPORT_HEAD_(name)) \
  extern "C" result function params

#endif /* __cplusplus */

#endif /* ZARVANE_GUEST_H */
