// The replacement functions through exports: store a reference and return
// its handle, return the reference behind a handle, drop a handle; and an
// export without a record, which must stay as it is.
#include <zarvane/guest.h>

ZARVANE_EXPORT("store", zarvane_handle, store, (zarvane_ref value)) { return zarvane_insert(value); }

ZARVANE_EXPORT("load", zarvane_ref, load, (zarvane_handle handle)) { return zarvane_get(handle); }

ZARVANE_EXPORT("release", void, release, (zarvane_handle handle)) { zarvane_drop(handle); }

__attribute__((export_name("add"))) int add(int a, int b) { return a + b; }
