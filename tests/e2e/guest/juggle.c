// A guarded function keeps two references in locals across calls, a loop
// and branches, while the host drops their handles and fills the slots with
// other objects in between.
#include "externref.h"

XR_IMPORT("host", "churn") void churn(int step);
XR_IMPORT("host", "check") void check(int step, xref first, xref second);
XR_IMPORT_RECORD("host", "check", 3, 0x06);

XR_EXPORT("juggle") int juggle(xhandle ha, xhandle hb, int n) {
  xr_guard();
  xref a = xr_get(ha);
  xref b = xr_get(hb);
  int firsts = 0;
  for (int i = 0; i < n; i++) {
    churn(i);
    if (i % 3 == 0) {
      check(i, a, b);
      firsts++;
    } else if (i % 3 == 1) {
      check(i, b, a);
    } else {
      churn(-i);
      check(i, a, a);
    }
  }
  return firsts;
}

XR_EXPORT("store") xhandle store(xref value) { return xr_insert(value); }
XR_EXPORT_RECORD("store", 2, 0x01);

XR_EXPORT("release") void release(xhandle handle) { xr_drop(handle); }
