// The C half of a guest written in both languages: C and C++ files call the
// same four imports, so the linked module imports each of them once.
#include "shared.h"

ZARVANE_EXPORT("c_store", zarvane_handle, c_store, (zarvane_ref object)) { return zarvane_insert(object); }

static void log_copies(zarvane_handle handle) {
  ZARVANE_GUARD();
  zarvane_ref object = zarvane_get(handle);
  zarvane_handle copy = zarvane_insert(object);
  host_log(zarvane_get(copy), 1);
  zarvane_drop(copy);
  host_log(object, 2);
}

ZARVANE_EXPORT("c_log", void, c_log, (zarvane_handle handle)) { log_copies(handle); }
