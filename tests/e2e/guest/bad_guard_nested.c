// Rejected: the guard call inside a branch, so in a nested block.
#include "externref.h"

XR_IMPORT("host", "tick") void tick(int n);

XR_EXPORT("nested") void nested(int c) {
  if (c) xr_guard();
  tick(c);
}
