// A hand-made guest side of the host-reference interface, for the end-to-end
// guests that need what zarvane/guest.h rules out: records written by hand
// (wrong ones too) and a plain guard call, so that the tests control exactly
// what the compiler sees. Other guests use zarvane/guest.h.
//
// In the guest a reference travels as a 32-bit value (`xref`), a stored
// reference as its handle (`xhandle`, a slot index, -1 for null). The records
// tell the processor which i32 positions of an imported or exported function
// are references: bit i of the record is position i, parameters first, then
// results, bit 0 the lowest bit of the first byte.
#pragma once

typedef int xref;
typedef int xhandle;

#define XR_IMPORT(module, name) __attribute__((import_module(module), import_name(name)))
#define XR_EXPORT(name) __attribute__((export_name(name)))

XR_IMPORT("externref", "insert") xhandle xr_insert(xref value);
XR_IMPORT("externref", "get") xref xr_get(xhandle handle);
XR_IMPORT("externref", "drop") void xr_drop(xhandle handle);
// Marks a function that may keep references in its locals; it must be the
// function's first call, before anything but the stack prologue.
XR_IMPORT("externref", "guard") void xr_guard(void);

// The assembler fills in a string's length from two local labels, so the
// names are written only once.
#define XR_SECTION_ ".section .custom_section.__externrefs,\"\",@\n"
#define XR_STRING_(s) ".int32 2f-1f\n1:\n.ascii " #s "\n2:\n"
#define XR_BITS_(count, ...) ".int32 " #count "\n.byte " #__VA_ARGS__ "\n"

// Every guest carries the section, also one without records: a module
// without it is not processed at all.
__asm__(XR_SECTION_);

// The record of the exported function `name` (a string literal) whose
// signature has `count` positions; the rest are the bit bytes, for example
// XR_EXPORT_RECORD("store", 2, 0x01) for (ref) -> handle.
#define XR_EXPORT_RECORD(name, count, ...) \
  __asm__(XR_SECTION_ ".int32 -1\n" XR_STRING_(name) XR_BITS_(count, __VA_ARGS__))

// The record of the function imported as `module`::`name`.
#define XR_IMPORT_RECORD(module, name, count, ...) \
  __asm__(XR_SECTION_ XR_STRING_(module) XR_STRING_(name) XR_BITS_(count, __VA_ARGS__))
