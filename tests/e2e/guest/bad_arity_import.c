// Rejected: the record of an import counts three positions, the import has
// one.
#include "externref.h"

XR_IMPORT("host", "touch") void touch(xref value);
XR_IMPORT_RECORD("host", "touch", 3, 0x01);

XR_EXPORT("show") void show(xhandle h) { touch(xr_get(h)); }
