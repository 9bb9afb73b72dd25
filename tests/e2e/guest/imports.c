// Host imports that take and return references, mixed with plain integers
// in one signature, and exports that pass references straight through.
#include "externref.h"

XR_IMPORT("host", "combine") xref combine(xref first, int n, xref second);
XR_IMPORT_RECORD("host", "combine", 4, 0x0d);
XR_IMPORT("host", "make") xref make(int n);
XR_IMPORT_RECORD("host", "make", 2, 0x02);
XR_IMPORT("host", "weigh") int weigh(xref value, int scale);
XR_IMPORT_RECORD("host", "weigh", 3, 0x01);

// Reference parameters handed on to an import unchanged.
XR_EXPORT("relay") xref relay(xref first, int n, xref second) { return combine(first, n, second); }
XR_EXPORT_RECORD("relay", 4, 0x0d);

// A reference returned by an import, stored without passing a local.
XR_EXPORT("made") xhandle made(int n) { return xr_insert(make(n)); }

XR_EXPORT("weigh_stored") int weigh_stored(xhandle handle, int scale) { return weigh(xr_get(handle), scale); }

// An import's reference result kept in a local across other calls.
XR_EXPORT("combine_made") xhandle combine_made(xhandle handle, int n) {
  xr_guard();
  xref fresh = make(n);
  xref stored = xr_get(handle);
  int w = weigh(stored, n) + weigh(fresh, 1);
  return xr_insert(combine(fresh, w, stored));
}
