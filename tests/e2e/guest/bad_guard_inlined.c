// Rejected: a guarded helper that clang inlines into its caller, after the
// caller's own code.
#include "externref.h"

XR_IMPORT("host", "tick") void tick(int n);
XR_IMPORT("host", "touch") void touch(xref value);
XR_IMPORT_RECORD("host", "touch", 1, 0x01);

static void helper(xhandle h) {
  xr_guard();
  xref r = xr_get(h);
  tick(0);
  touch(r);
}

XR_EXPORT("caller") void caller(xhandle h) {
  tick(h);
  helper(h);
}
