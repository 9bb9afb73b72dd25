// A guest that never drops: no drop replacement, and so no drop hook.
#include <zarvane/guest.h>

ZARVANE_EXPORT("store", zarvane_handle, store, (zarvane_ref value)) { return zarvane_insert(value); }

ZARVANE_EXPORT("load", zarvane_ref, load, (zarvane_handle handle)) { return zarvane_get(handle); }
