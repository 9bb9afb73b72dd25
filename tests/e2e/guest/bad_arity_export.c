// Rejected: the record of an export counts one position, the export has two.
#include "externref.h"

XR_EXPORT("store") xhandle store(xref value) { return xr_insert(value); }
XR_EXPORT_RECORD("store", 1, 0x01);
