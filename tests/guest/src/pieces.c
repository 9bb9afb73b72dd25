// Every piece of the C side of zarvane/guest.h, one small export each: the
// four imports, imports and exports whose references sit at every kind of
// position (first, last, result, beyond the first byte of the record), lists
// written `()` and `(void)`, and guarded functions that keep references in
// locals.
#include <zarvane/guest.h>

ZARVANE_IMPORT("host", "make", zarvane_ref, host_make, (int n));
ZARVANE_IMPORT("host", "log", void, host_log, (zarvane_ref object, int n));
ZARVANE_IMPORT("host", "pair", zarvane_ref, host_pair, (zarvane_ref first, zarvane_ref second));
ZARVANE_IMPORT("host", "nothing", zarvane_ref, host_nothing, (void));
ZARVANE_IMPORT("host", "tick", void, host_tick, ());
// Ten positions: the reference at position 9 is bit 1 of the second byte.
ZARVANE_IMPORT("host", "wide", int, host_wide,
               (int a, int b, int c, int d, int e, int f, int g, int h, const char *text, zarvane_ref last));

ZARVANE_EXPORT("store", zarvane_handle, store, (zarvane_ref object)) { return zarvane_insert(object); }

ZARVANE_EXPORT("load", zarvane_ref, load, (zarvane_handle handle)) { return zarvane_get(handle); }

ZARVANE_EXPORT("release", void, release, (zarvane_handle handle)) { zarvane_drop(handle); }

ZARVANE_EXPORT("null_handle", zarvane_handle, null_handle, (void)) { return ZARVANE_NULL_HANDLE; }

// References in and out of one export, passed straight on.
ZARVANE_EXPORT("pair", zarvane_ref, pair, (int tag, zarvane_ref first, zarvane_ref second)) {
  host_log(first, tag);
  return host_pair(second, first);
}

// An import's reference result kept in a local of an export across calls.
ZARVANE_EXPORT("made", zarvane_handle, made, (int n)) {
  zarvane_ref fresh = host_make(n);
  host_tick();
  host_log(fresh, n);
  return zarvane_insert(fresh);
}

ZARVANE_EXPORT("nothing", zarvane_handle, nothing, (void)) { return zarvane_insert(host_nothing()); }

static const char kText[] = "wide";

ZARVANE_EXPORT("wide", int, wide, (zarvane_ref object, int base)) {
  return host_wide(base, base + 1, base + 2, base + 3, base + 4, base + 5, base + 6, base + 7, kText, object);
}

// A guarded function that is not exported: two references in locals, used
// in both orders after other calls.
static zarvane_handle swap_pair(zarvane_handle a, zarvane_handle b) {
  ZARVANE_GUARD();
  zarvane_ref first = zarvane_get(a);
  zarvane_ref second = zarvane_get(b);
  host_tick();
  host_log(second, 1);
  host_log(first, 2);
  return zarvane_insert(host_pair(second, first));
}

ZARVANE_EXPORT("swap_pair", zarvane_handle, swap_pair_export, (zarvane_handle a, zarvane_handle b)) {
  return swap_pair(a, b);
}

// Handles live in linear memory like any integer; the references behind
// them come back through get.
static zarvane_handle kept[4];

ZARVANE_EXPORT("keep_all", void, keep_all, (zarvane_ref a, zarvane_ref b, zarvane_ref c, zarvane_ref d)) {
  kept[0] = zarvane_insert(a);
  kept[1] = zarvane_insert(b);
  kept[2] = zarvane_insert(c);
  kept[3] = zarvane_insert(d);
}

ZARVANE_EXPORT("log_kept", void, log_kept, (int from)) {
  for (int i = from; i < 4; i++) host_log(zarvane_get(kept[i]), i);
}

ZARVANE_EXPORT("drop_kept", void, drop_kept, (int i)) {
  zarvane_drop(kept[i]);
  kept[i] = ZARVANE_NULL_HANDLE;
}
