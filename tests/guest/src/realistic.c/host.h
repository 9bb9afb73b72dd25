// The host functions of the realistic C guest, declared once for both of its
// files: objects compared and matched by the host, and the host's trees.
#ifndef REALISTIC_HOST_H
#define REALISTIC_HOST_H

#include <zarvane/guest.h>

// 1 when both are the same object.
ZARVANE_IMPORT("host", "same", int, host_same, (zarvane_ref a, zarvane_ref b));
// 1 when `object` fits `query` (the host decides what that means).
ZARVANE_IMPORT("host", "matches", int, host_matches, (zarvane_ref object, zarvane_ref query));
ZARVANE_IMPORT("host", "visit", void, host_visit, (zarvane_ref object, int id));

// A tree node: a number and children.
ZARVANE_IMPORT("host", "value", int, host_value, (zarvane_ref node));
ZARVANE_IMPORT("host", "children", int, host_children, (zarvane_ref node));
ZARVANE_IMPORT("host", "child", zarvane_ref, host_child, (zarvane_ref node, int index));
ZARVANE_IMPORT("host", "make", zarvane_ref, host_make, (int value));
ZARVANE_IMPORT("host", "adopt", void, host_adopt, (zarvane_ref parent, zarvane_ref child));

// A host array.
ZARVANE_IMPORT("host", "list", zarvane_ref, host_list, (void));
ZARVANE_IMPORT("host", "push", void, host_push, (zarvane_ref list, zarvane_ref item));

#endif
