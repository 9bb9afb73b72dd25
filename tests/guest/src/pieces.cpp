// Every piece of the C++ side of zarvane/guest.h: zarvane::ref and
// zarvane::handle across imports and exports (also in a namespace, noexcept,
// beyond the first byte of the record), the four imports, and zarvane::slot:
// storing, moving, resetting, releasing, adopting and dropping at the end of
// its scope.
#include <zarvane/guest.h>

ZARVANE_IMPORT("host", "make", zarvane::ref, host_make, (int n));
ZARVANE_IMPORT("host", "log", void, host_log, (zarvane::ref object, int n));
ZARVANE_IMPORT("host", "pair", zarvane::ref, host_pair, (zarvane::ref first, zarvane::ref second) noexcept);
ZARVANE_IMPORT("host", "tick", void, host_tick, ());

namespace host {
// Ten positions: the reference at position 9 is bit 1 of the second byte.
ZARVANE_IMPORT("host", "wide", int, wide_import,
               (int a, int b, int c, int d, int e, int f, int g, int h, const char *text, zarvane::ref last));
}  // namespace host

ZARVANE_EXPORT("store", zarvane::handle, store, (zarvane::ref object)) { return zarvane::insert(object); }

ZARVANE_EXPORT("load", zarvane::ref, load, (zarvane::handle stored)) { return zarvane::get(stored); }

ZARVANE_EXPORT("release", void, release, (zarvane::handle stored)) { zarvane::drop(stored); }

ZARVANE_EXPORT("null_handle", zarvane::handle, null_handle, () noexcept) { return zarvane::handle::null; }

namespace app {

ZARVANE_EXPORT("pair", zarvane::ref, pair, (int tag, zarvane::ref first, zarvane::ref second)) {
  host_log(first, tag);
  return host_pair(second, first);
}

constexpr char kText[] = "wide";

ZARVANE_EXPORT("wide", int, wide, (zarvane::ref object, int base)) {
  return host::wide_import(base, base + 1, base + 2, base + 3, base + 4, base + 5, base + 6, base + 7, kText, object);
}

}  // namespace app

// A slot stores the reference and drops it when the function returns.
ZARVANE_EXPORT("scoped", void, scoped, (zarvane::ref object)) {
  zarvane::slot kept(object);
  host_tick();
  host_log(kept.get(), static_cast<int>(kept.handle()));
}

// Released: the handle outlives the slot.
ZARVANE_EXPORT("keep", zarvane::handle, keep, (zarvane::ref object)) {
  zarvane::slot kept(object);
  host_log(kept.get(), 0);
  return kept.release();
}

// Moves hand the handle on; only the last owner drops it. An empty slot
// (from a null reference) drops nothing.
ZARVANE_EXPORT("moves", int, moves, (zarvane::ref object, zarvane::ref maybe_null)) {
  zarvane::slot first(object);
  zarvane::slot second(static_cast<zarvane::slot &&>(first));
  zarvane::slot third;
  third = static_cast<zarvane::slot &&>(second);
  zarvane::slot empty(maybe_null);
  host_log(third.get(), (first ? 1 : 0) + (second ? 2 : 0) + (third ? 4 : 0) + (empty ? 8 : 0));
  return static_cast<int>(third.handle());
}

// reset() drops early; reset(ref) replaces; adopt() takes over a handle.
ZARVANE_EXPORT("resets", zarvane::handle, resets, (zarvane::ref a, zarvane::ref b, zarvane::handle adopted)) {
  zarvane::slot kept(a);
  kept.reset();
  host_log(kept.get(), kept ? 1 : 0);
  kept.reset(b);
  zarvane::slot owner = zarvane::slot::adopt(adopted);
  host_log(owner.get(), 2);
  return kept.release();
}

// A guarded helper that keeps references in locals; called in a loop.
static void log_both(zarvane::handle a, zarvane::handle b, int step) {
  ZARVANE_GUARD();
  zarvane::ref first = zarvane::get(a);
  zarvane::ref second = zarvane::get(b);
  host_tick();
  host_log(second, step);
  host_log(first, step);
}

ZARVANE_EXPORT("log_both", void, log_both_export, (zarvane::handle a, zarvane::handle b, int n)) {
  for (int i = 0; i < n; i++) log_both(a, b, i);
}

// Slots live in linear memory; a global one needs no destructor at exit.
[[clang::no_destroy]] static zarvane::slot remembered[3];

ZARVANE_EXPORT("remember", void, remember, (int index, zarvane::ref object)) {
  remembered[index].reset(object);
}

ZARVANE_EXPORT("recall", zarvane::ref, recall, (int index)) { return remembered[index].get(); }

ZARVANE_EXPORT("forget", void, forget, (int index)) { remembered[index] = zarvane::slot(); }
