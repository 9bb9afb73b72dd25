// The host functions of the realistic C++ guest, declared once for both of
// its files.
#ifndef REALISTIC_HOST_H
#define REALISTIC_HOST_H

#include <zarvane/guest.h>

namespace host {

// Tests identity: dedupe and id_of use it to find an entry that already holds this object.
ZARVANE_IMPORT("host", "same", bool, same, (zarvane::ref a, zarvane::ref b));
ZARVANE_IMPORT("host", "matches", bool, matches, (zarvane::ref object, zarvane::ref query));
// The id packs generation and entry index: entry 3 in generation 2 arrives as 2 << 8 | 3 = 515.
ZARVANE_IMPORT("host", "visit", void, visit, (zarvane::ref object, int id));

ZARVANE_IMPORT("host", "value", int, value, (zarvane::ref node));
ZARVANE_IMPORT("host", "children", int, children, (zarvane::ref node));
// Valid indexes run from 0 to children(node) - 1, so a leaf has none.
ZARVANE_IMPORT("host", "child", zarvane::ref, child, (zarvane::ref node, int index));
ZARVANE_IMPORT("host", "make", zarvane::ref, make, (int value));
ZARVANE_IMPORT("host", "adopt", void, adopt, (zarvane::ref parent, zarvane::ref child));

ZARVANE_IMPORT("host", "list", zarvane::ref, list, ());
ZARVANE_IMPORT("host", "push", void, push, (zarvane::ref list, zarvane::ref item));

}  // namespace host

#endif
