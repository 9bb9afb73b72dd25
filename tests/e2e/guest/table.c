// The replacement functions through exports: store a reference and return
// its handle, return the reference behind a handle, drop a handle; and an
// export without a record, which must stay as it is.
#include "externref.h"

XR_EXPORT("store") xhandle store(xref value) { return xr_insert(value); }
XR_EXPORT_RECORD("store", 2, 0x01);

XR_EXPORT("load") xref load(xhandle handle) { return xr_get(handle); }
XR_EXPORT_RECORD("load", 2, 0x02);

XR_EXPORT("release") void release(xhandle handle) { xr_drop(handle); }

XR_EXPORT("add") int add(int a, int b) { return a + b; }
