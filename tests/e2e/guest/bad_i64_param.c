// Rejected: a marked parameter that is an i64.
#include "externref.h"

XR_EXPORT("wide") xhandle wide(xref value, long long extra) { return xr_insert(value) + (int)extra; }
XR_EXPORT_RECORD("wide", 3, 0x03);
