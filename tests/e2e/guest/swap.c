// Two references that swap locals in a loop: clang -O2 copies them from
// local to local.
#include "externref.h"

XR_IMPORT("host", "check") void check(int step, xref first, xref second);
XR_IMPORT_RECORD("host", "check", 3, 0x06);

XR_EXPORT("swap") void swap(xhandle ha, xhandle hb, int n) {
  xr_guard();
  xref a = xr_get(ha);
  xref b = xr_get(hb);
  for (int i = 0; i < n; i++) {
    check(i, a, b);
    xref t = a;
    a = b;
    b = t;
  }
}
