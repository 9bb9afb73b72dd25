// The import that both files of the mixed guest declare.
#ifndef MIXED_SHARED_H
#define MIXED_SHARED_H
#include <zarvane/guest.h>
#ifdef __cplusplus
ZARVANE_IMPORT("host", "log", void, host_log, (zarvane::ref object, int n));
#else
ZARVANE_IMPORT("host", "log", void, host_log, (zarvane_ref object, int n));
#endif
#endif
