// The C++ half of the mixed guest: loads and drops what the C half stored.
#include "shared.h"

ZARVANE_EXPORT("cpp_load", zarvane::ref, cpp_load, (zarvane::handle stored)) { return zarvane::get(stored); }

ZARVANE_EXPORT("cpp_take", void, cpp_take, (zarvane::handle stored)) {
  zarvane::slot owner = zarvane::slot::adopt(stored);
  host_log(owner.get(), 3);
}
