// A guest that never drops: no drop replacement, and so no drop hook.
#include "externref.h"

XR_EXPORT("store") xhandle store(xref value) { return xr_insert(value); }
XR_EXPORT_RECORD("store", 2, 0x01);

XR_EXPORT("load") xref load(xhandle handle) { return xr_get(handle); }
XR_EXPORT_RECORD("load", 2, 0x02);
