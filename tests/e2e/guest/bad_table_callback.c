// Rejected: an export with a reference result whose address the guest also
// keeps and calls through. Its table slot would hold the function with its
// new signature, and the call through the pointer, still of the old one,
// would trap.
#include "externref.h"

XR_IMPORT("host", "make") xref make(int n);
XR_IMPORT_RECORD("host", "make", 2, 0x02);

XR_EXPORT("fresh") xref fresh(int n) { return make(n + 1); }
XR_EXPORT_RECORD("fresh", 2, 0x02);

typedef xref (*maker)(int);
static maker volatile chosen = fresh;

XR_EXPORT("made_some") int made_some(int n) { return chosen(n) != 0; }
