// Rejected: a function without a guard keeps a get result in a local.
#include "externref.h"

XR_IMPORT("host", "tick") void tick(int n);
XR_IMPORT("host", "touch") void touch(xref value);
XR_IMPORT_RECORD("host", "touch", 1, 0x01);

XR_EXPORT("unguarded") void unguarded(xhandle h) {
  xref r = xr_get(h);
  tick(0);
  touch(r);
}
