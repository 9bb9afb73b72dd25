// Guarded functions whose guard clang would misplace without the header's
// measures: the first statement computes from a parameter (`TAGS[tag % 8]`,
// `&nodes[id]`, `n > 0 ? n : 0`), a guarded helper is called in a loop or
// from one place only, a parameter's address is taken, the function
// recurses. Built with -DNAIVE_GUARD the guard is a plain call of the
// import, to show that these functions are tricky at all.
#include <zarvane/guest.h>

#ifdef NAIVE_GUARD
__attribute__((import_module("externref"), import_name("guard"))) void naive_guard(void);
#define GUARD() naive_guard()
#else
#define GUARD() ZARVANE_GUARD()
#endif

ZARVANE_IMPORT("host", "touch", void, touch, (zarvane_ref object, int n));
ZARVANE_IMPORT("host", "tick", void, tick, (int n));
ZARVANE_IMPORT("host", "peek", void, peek, (int *where));

static const int TAGS[8] = {10, 11, 12, 13, 14, 15, 16, 17};

struct node {
  int value;
  int weight;
  zarvane_handle handle;
};
static struct node nodes[8];

static void tagged(zarvane_handle h, unsigned tag, int n) {
  GUARD();
  int t = TAGS[tag % 8];
  zarvane_ref r = zarvane_get(h);
  for (int i = 0; i < n; i++) touch(r, t + i);
}

static int noded(int id, int n) {
  GUARD();
  struct node *p = &nodes[id];
  zarvane_ref r = zarvane_get(p->handle);
  int sum = 0;
  for (int i = 0; i < n; i++) {
    touch(r, p->value);
    sum += p->weight;
  }
  return sum;
}

static void clamped(zarvane_handle h, int n) {
  GUARD();
  int k = n > 0 ? n : 0;
  zarvane_ref r = zarvane_get(h);
  for (int i = 0; i < k; i++) touch(r, i);
}

// Called in a loop: inlined, its guard would sit inside the caller's loop.
static void in_loop(zarvane_handle h, int step) {
  GUARD();
  zarvane_ref r = zarvane_get(h);
  tick(step);
  touch(r, step);
}

// Called from one place: the first candidate for inlining.
static void once(zarvane_handle h) {
  GUARD();
  zarvane_ref r = zarvane_get(h);
  tick(-1);
  touch(r, -1);
}

// The parameter's address is taken: it is saved to the stack first.
static void addressed(zarvane_handle h, int n) {
  GUARD();
  zarvane_ref r = zarvane_get(h);
  peek(&n);
  touch(r, n);
}

static int depth(zarvane_handle h, int n) {
  GUARD();
  zarvane_ref r = zarvane_get(h);
  if (n == 0) return 0;
  int below = depth(h, n - 1);
  touch(r, n);
  return below + 1;
}

ZARVANE_EXPORT("store", zarvane_handle, store, (zarvane_ref object)) { return zarvane_insert(object); }

ZARVANE_EXPORT("setup", void, setup, (int id, int value, int weight, zarvane_handle h)) {
  nodes[id].value = value;
  nodes[id].weight = weight;
  nodes[id].handle = h;
}

ZARVANE_EXPORT("tagged", void, tagged_export, (zarvane_handle h, unsigned tag, int n)) { tagged(h, tag, n); }
ZARVANE_EXPORT("noded", int, noded_export, (int id, int n)) { return noded(id, n); }
ZARVANE_EXPORT("clamped", void, clamped_export, (zarvane_handle h, int n)) { clamped(h, n); }
ZARVANE_EXPORT("loop", void, loop_export, (zarvane_handle h, int n)) {
  for (int i = 0; i < n; i++) in_loop(h, i);
}
ZARVANE_EXPORT("once", void, once_export, (zarvane_handle h)) {
  tick(0);
  once(h);
}
ZARVANE_EXPORT("addressed", void, addressed_export, (zarvane_handle h, int n)) { addressed(h, n); }
ZARVANE_EXPORT("depth", int, depth_export, (zarvane_handle h, int n)) { return depth(h, n); }
