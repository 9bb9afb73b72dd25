// The guest of the guard benchmark: the same step, a get and a store to
// memory, in a guarded helper called from a loop, in a helper inlined into
// the loop (no call, no guard), and a call of a helper that does no get, so
// that the figures separate the cost of the guard from that of the call.
#include <zarvane/guest.h>

ZARVANE_IMPORT("host", "tick", void, tick, (zarvane_ref r, int n));
static int counter;

// A guarded helper: a call and the guard per step.
static void guarded(zarvane_handle h, int i) {
  ZARVANE_GUARD();
  zarvane_ref r = zarvane_get(h);
  if ((i & 0xffff) == 0) tick(r, i);
  counter += i;
}

// The same helper inlined into the export: no call, no guard.
ZARVANE_INLINE void inlined(zarvane_handle h, int i) {
  zarvane_ref r = zarvane_get(h);
  if ((i & 0xffff) == 0) tick(r, i);
  counter += i;
}

// A helper without references, not inlined: a call and nothing else.
__attribute__((noinline)) static void plain(zarvane_handle h, int i) {
  if ((i & 0xffff) == 0) counter += h;
  counter += i;
}

ZARVANE_EXPORT("run_guarded", int, run_guarded, (zarvane_handle h, int n)) { for (int i = 0; i < n; i++) guarded(h, i); return counter; }
ZARVANE_EXPORT("run_inlined", int, run_inlined, (zarvane_handle h, int n)) { for (int i = 0; i < n; i++) inlined(h, i); return counter; }
ZARVANE_EXPORT("run_plain", int, run_plain, (zarvane_handle h, int n)) { for (int i = 0; i < n; i++) plain(h, i); return counter; }
ZARVANE_EXPORT("store", zarvane_handle, store, (zarvane_ref r)) { return zarvane_insert(r); }
