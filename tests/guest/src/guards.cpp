// The guard in C++ code that clang would otherwise rearrange: parameter
// expressions in the first statement, a guarded member function called in a
// loop, a guarded function template, a guarded lambda called once. Built
// with -DNAIVE_GUARD the guard is a plain call of the import.
#include <zarvane/guest.h>

#ifdef NAIVE_GUARD
__attribute__((import_module("externref"), import_name("guard"))) void naive_guard();
#define GUARD() naive_guard()
#else
#define GUARD() ZARVANE_GUARD()
#endif

ZARVANE_IMPORT("host", "touch", void, touch, (zarvane::ref object, int n));
ZARVANE_IMPORT("host", "tick", void, tick, (int n));

namespace {

constexpr int kTags[8] = {10, 11, 12, 13, 14, 15, 16, 17};

struct node {
  int value;
  int weight;
  zarvane::handle stored;
};
node nodes[8];

void tagged(zarvane::handle h, unsigned tag, int n) {
  GUARD();
  int t = kTags[tag % 8];
  zarvane::ref r = zarvane::get(h);
  for (int i = 0; i < n; i++) touch(r, t + i);
}

int noded(int id, int n) {
  GUARD();
  const node &p = nodes[id];
  zarvane::ref r = zarvane::get(p.stored);
  int sum = 0;
  for (int i = 0; i < n; i++) {
    touch(r, p.value);
    sum += p.weight;
  }
  return sum;
}

void clamped(zarvane::handle h, int n) {
  GUARD();
  int k = n > 0 ? n : 0;
  zarvane::ref r = zarvane::get(h);
  for (int i = 0; i < k; i++) touch(r, i);
}

class counter {
 public:
  explicit counter(int base) : base_(base) {}
  // Called in a loop.
  void show(zarvane::handle h, int step) {
    GUARD();
    zarvane::ref r = zarvane::get(h);
    tick(base_ + step);
    touch(r, base_ + step);
  }

 private:
  int base_;
};

template <int Scale>
void scaled(zarvane::handle h, int n) {
  GUARD();
  zarvane::ref r = zarvane::get(h);
  tick(n * Scale);
  touch(r, n * Scale);
}

}  // namespace

ZARVANE_EXPORT("store", zarvane::handle, store, (zarvane::ref object)) { return zarvane::insert(object); }

ZARVANE_EXPORT("setup", void, setup, (int id, int value, int weight, zarvane::handle h)) {
  nodes[id] = node{value, weight, h};
}

ZARVANE_EXPORT("tagged", void, tagged_export, (zarvane::handle h, unsigned tag, int n)) { tagged(h, tag, n); }
ZARVANE_EXPORT("noded", int, noded_export, (int id, int n)) { return noded(id, n); }
ZARVANE_EXPORT("clamped", void, clamped_export, (zarvane::handle h, int n)) { clamped(h, n); }
ZARVANE_EXPORT("loop", void, loop_export, (zarvane::handle h, int n)) {
  counter c(100);
  for (int i = 0; i < n; i++) c.show(h, i);
}
ZARVANE_EXPORT("scaled", void, scaled_export, (zarvane::handle h, int n)) {
  scaled<3>(h, n);
  scaled<5>(h, n);
}
ZARVANE_EXPORT("once", void, once_export, (zarvane::handle h)) {
  auto once = [h]() {
    GUARD();
    zarvane::ref r = zarvane::get(h);
    tick(-1);
    touch(r, -1);
  };
  tick(0);
  once();
}
