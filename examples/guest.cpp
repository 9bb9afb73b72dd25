// The same guest in C++, with zarvane::slot: a small shelf of host objects
// that owns the handles of its slots and drops them when they are replaced.
// Built with CMakeLists.txt here.
#include <zarvane/guest.h>

ZARVANE_IMPORT("host", "log", void, host_log, (zarvane::ref object, int count));

namespace {

// A global object without a destructor to run: there is no C++ runtime.
[[clang::no_destroy]] zarvane::slot shelf[4];

}  // namespace

// Puts an object on the shelf at `place`; the object there before is dropped.
ZARVANE_EXPORT("put", void, put, (int place, zarvane::ref object)) { shelf[place].reset(object); }

// The object at `place` (null when the place is empty).
ZARVANE_EXPORT("take", zarvane::ref, take, (int place)) { return shelf[place].get(); }

// Logs every object on the shelf, `times` times each.
ZARVANE_EXPORT("show", int, show, (int times)) {
  int shown = 0;
  for (const zarvane::slot &place : shelf) {
    if (!place) continue;
    zarvane::ref object = place.get();
    for (int i = 1; i <= times; ++i) host_log(object, i);
    shown++;
  }
  return shown;
}

// Empties a place; its object is dropped.
ZARVANE_EXPORT("clear", void, clear, (int place)) { shelf[place].reset(); }
