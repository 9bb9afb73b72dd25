// What clang -O2 really emits around references in locals; each function is
// about one pattern (the tests check that the compiler produced it).
#include "externref.h"

XR_IMPORT("host", "touch") void touch(xref value);
XR_IMPORT_RECORD("host", "touch", 1, 0x01);
XR_IMPORT("host", "tick") int tick(int n);
XR_IMPORT("host", "fill") void fill(int *buf, int n);

// A stack prologue ending in global.set stands before the guard call; the
// handle parameter's local then holds the reference, then a plain integer.
XR_EXPORT("prologue") int prologue(xhandle h) {
  xr_guard();
  int buf[4];
  fill(buf, 4);
  xref r = xr_get(h);
  tick(buf[0]);
  touch(r);
  return buf[1];
}

// The handle parameter's local is reused for the get result.
XR_EXPORT("reuse_param") void reuse_param(xhandle h) {
  xr_guard();
  xref r = xr_get(h);
  tick(0);
  touch(r);
}

// One local holds a handle, then a reference, then an unrelated integer.
XR_EXPORT("one_local") int one_local(int n) {
  xr_guard();
  xhandle h = tick(n);
  tick(h);
  xref r = xr_get(h);
  tick(2);
  touch(r);
  int k = tick(3);
  tick(k);
  return k;
}

// The exported reference parameter's local is reused for the handle that
// insert returns: by local.set, and by local.tee.
XR_EXPORT("keep") xhandle keep(xref r) {
  xhandle h = xr_insert(r);
  tick(0);
  tick(h);
  return h;
}
XR_EXPORT_RECORD("keep", 2, 0x01);

XR_EXPORT("keep_tee") xhandle keep_tee(xref r) {
  xhandle h = xr_insert(r);
  tick(h);
  tick(h);
  return h;
}
XR_EXPORT_RECORD("keep_tee", 2, 0x01);

// A select over two references.
XR_EXPORT("pick") void pick(int c, xhandle a, xhandle b) {
  xr_guard();
  xref ra = xr_get(a);
  xref rb = xr_get(b);
  touch(c ? ra : rb);
}
