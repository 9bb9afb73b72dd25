// A small guest module written against the host-reference interface: host
// references travel as i32 handles through the imports of module
// "externref", and the "__externrefs" section says which parameters and
// results are references. zarvane-cli turns it into a module with real
// externref values.
//
// Built with:
//   clang-14 --target=wasm32 -nostdlib -O2 -c guest.c -o guest.o
//   wasm-ld-14 --no-entry --allow-undefined guest.o -o guest.wasm

#define IMPORT(module, name) __attribute__((import_module(module), import_name(name)))
#define EXPORT(name) __attribute__((export_name(name)))

IMPORT("externref", "insert") int ref_insert(int reference);
IMPORT("externref", "get") int ref_get(int handle);
IMPORT("externref", "drop") void ref_drop(int handle);
IMPORT("externref", "guard") void ref_guard(void);

// The host's console.log, taking a reference and a number.
IMPORT("host", "log") void host_log(int reference, int count);

// Keeps a host object and gives back its handle.
EXPORT("remember") int remember(int reference) { return ref_insert(reference); }

// Logs the object behind a handle `times` times; the reference lives in a
// local between the calls, which the guard call allows.
EXPORT("repeat") void repeat(int handle, int times) {
  ref_guard();
  int reference = ref_get(handle);
  for (int i = 1; i <= times; ++i) host_log(reference, i);
}

// Lets go of a handle.
EXPORT("forget") void forget(int handle) { ref_drop(handle); }

// The records: export "remember" (1 parameter, 1 result: bits 0b01 mark the
// parameter) and import host::log (2 parameters: 0b01 marks the first).
__asm__(
    ".section .custom_section.__externrefs,\"\",@\n"
    ".int32 -1\n.int32 8\n.ascii \"remember\"\n.int32 2\n.byte 0x01\n"
    ".int32 4\n.ascii \"host\"\n.int32 3\n.ascii \"log\"\n.int32 2\n.byte 0x01\n");
