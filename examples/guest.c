// A small guest in C: the host hands it JavaScript objects, it keeps them in
// the module's reference table and hands them back to the host's console.
// Built with CMakeLists.txt here; by hand:
//   clang-14 --target=wasm32 -nostdlib -O2 -I <zarvane>/include -c guest.c -o guest.o
//   wasm-ld-14 --no-entry guest.o -o guest-c.wasm
//   zarvane-cli guest-c.wasm -o guest-c.processed.wasm
#include <zarvane/guest.h>

// The host's console.log of an object and a count.
ZARVANE_IMPORT("host", "log", void, host_log, (zarvane_ref object, int count));

// Keeps a host object and gives back its handle.
ZARVANE_EXPORT("remember", zarvane_handle, remember, (zarvane_ref object)) { return zarvane_insert(object); }

// Logs the object behind a handle `times` times.
ZARVANE_EXPORT("repeat", void, repeat, (zarvane_handle handle, int times)) {
  zarvane_ref object = zarvane_get(handle);
  for (int i = 1; i <= times; ++i) host_log(object, i);
}

// Logs the objects behind two handles, the second one first: a helper that
// keeps references in locals starts with the guard.
static void log_swapped(zarvane_handle first, zarvane_handle second) {
  ZARVANE_GUARD();
  zarvane_ref a = zarvane_get(first);
  zarvane_ref b = zarvane_get(second);
  host_log(b, 1);
  host_log(a, 2);
}

ZARVANE_EXPORT("swapped", void, swapped, (zarvane_handle first, zarvane_handle second)) {
  log_swapped(first, second);
}

// Lets go of a handle.
ZARVANE_EXPORT("forget", void, forget, (zarvane_handle handle)) { zarvane_drop(handle); }
