// Rejected: the guard call after ordinary code.
#include "externref.h"

XR_IMPORT("host", "tick") void tick(int n);
XR_IMPORT("host", "touch") void touch(xref value);
XR_IMPORT_RECORD("host", "touch", 1, 0x01);

XR_EXPORT("late") void late(xhandle h) {
  tick(h);
  xr_guard();
  xref r = xr_get(h);
  tick(0);
  touch(r);
}
