// A hash map from host references to host references, open addressing with
// linear probing and tombstones. Keys and values are kept as handles; the
// host hashes and compares keys. The table grows by rehashing the stored
// hashes, which needs no reference at all.
#include "externref.h"

#define INLINE static inline __attribute__((always_inline))
#define MAX_CAPACITY 8192
#define EMPTY (-2)
#define TOMBSTONE (-3)

XR_IMPORT("map", "hash_of") int map_hash_of(xref key);
XR_IMPORT_RECORD("map", "hash_of", 2, 0x01);
XR_IMPORT("map", "equals") int map_equals(xref a, xref b);
XR_IMPORT_RECORD("map", "equals", 3, 0x03);
XR_IMPORT("map", "emit") void map_emit(xref sink, xref key, xref value);
XR_IMPORT_RECORD("map", "emit", 3, 0x07);

static xhandle keys[MAX_CAPACITY];
static xhandle values[MAX_CAPACITY];
static int hashes[MAX_CAPACITY];
static int capacity;
static int live;
static int used;  // live entries and tombstones

static void place(int hash, xhandle key, xhandle value) {
  int i = hash & (capacity - 1);
  while (keys[i] != EMPTY) i = (i + 1) & (capacity - 1);
  keys[i] = key;
  values[i] = value;
  hashes[i] = hash;
}

static int old_keys[MAX_CAPACITY], old_values[MAX_CAPACITY], old_hashes[MAX_CAPACITY];

// Doubles the capacity (up to the maximum) and drops the tombstones.
static __attribute__((noinline)) void grow(void) {
  int kept = 0;
  for (int i = 0; i < capacity; i++)
    if (keys[i] >= 0) {
      old_keys[kept] = keys[i];
      old_values[kept] = values[i];
      old_hashes[kept] = hashes[i];
      kept++;
    }
  if (capacity < MAX_CAPACITY) capacity *= 2;
  for (int i = 0; i < capacity; i++) keys[i] = EMPTY;
  for (int i = 0; i < kept; i++) place(old_hashes[i], old_keys[i], old_values[i]);
  used = kept;
}

XR_EXPORT("map_init") void map_init(int initial_capacity) {
  for (int i = 0; i < capacity; i++)
    if (keys[i] >= 0) {
      xr_drop(keys[i]);
      xr_drop(values[i]);
    }
  capacity = initial_capacity;
  for (int i = 0; i < capacity; i++) keys[i] = EMPTY;
  live = 0;
  used = 0;
}

// The slot of `key`, or -1.
INLINE int find_slot(xref key, int hash) {
  int i = hash & (capacity - 1);
  for (int probes = 0; probes < capacity; probes++) {
    xhandle k = keys[i];
    if (k == EMPTY) return -1;
    if (k != TOMBSTONE && hashes[i] == hash && map_equals(xr_get(k), key)) return i;
    i = (i + 1) & (capacity - 1);
  }
  return -1;
}

// 1 when the key is new, 0 when its value was replaced.
XR_EXPORT("map_set") int map_set(xref key, xref value) {
  if ((used + 1) * 4 > capacity * 3) grow();
  int hash = map_hash_of(key);
  int i = hash & (capacity - 1);
  int reuse = -1;
  for (;;) {
    xhandle k = keys[i];
    if (k == EMPTY) break;
    if (k == TOMBSTONE) {
      if (reuse < 0) reuse = i;
    } else if (hashes[i] == hash) {
      xref existing = xr_get(k);
      if (map_equals(existing, key)) {
        xr_drop(values[i]);
        values[i] = xr_insert(value);
        return 0;
      }
    }
    i = (i + 1) & (capacity - 1);
  }
  if (reuse >= 0)
    i = reuse;
  else
    used++;
  keys[i] = xr_insert(key);
  values[i] = xr_insert(value);
  hashes[i] = hash;
  live++;
  return 1;
}
XR_EXPORT_RECORD("map_set", 3, 0x03);

XR_EXPORT("map_get") xref map_get(xref key) {
  int i = find_slot(key, map_hash_of(key));
  return i < 0 ? xr_get(-1) : xr_get(values[i]);
}
XR_EXPORT_RECORD("map_get", 2, 0x03);

XR_EXPORT("map_get_or") xref map_get_or(xref key, xref fallback) {
  xref found = fallback;
  int i = find_slot(key, map_hash_of(key));
  if (i >= 0) found = xr_get(values[i]);
  return found;
}
XR_EXPORT_RECORD("map_get_or", 3, 0x07);

XR_EXPORT("map_delete") int map_delete(xref key) {
  int i = find_slot(key, map_hash_of(key));
  if (i < 0) return 0;
  xr_drop(keys[i]);
  xr_drop(values[i]);
  keys[i] = TOMBSTONE;
  live--;
  return 1;
}
XR_EXPORT_RECORD("map_delete", 2, 0x01);

// Exchanges the values of two keys; 0 when either is missing.
XR_EXPORT("map_swap") int map_swap(xref a, xref b) {
  int ia = find_slot(a, map_hash_of(a));
  if (ia < 0) return 0;
  int ib = find_slot(b, map_hash_of(b));
  if (ib < 0) return 0;
  xref va = xr_get(values[ia]);
  xref vb = xr_get(values[ib]);
  xr_drop(values[ia]);
  xr_drop(values[ib]);
  values[ia] = xr_insert(vb);
  values[ib] = xr_insert(va);
  return 1;
}
XR_EXPORT_RECORD("map_swap", 3, 0x03);

// Emits every entry to `sink` in slot order; returns their number.
XR_EXPORT("map_each") int map_each(xref sink) {
  int n = 0;
  for (int i = 0; i < capacity; i++) {
    if (keys[i] < 0) continue;
    map_emit(sink, xr_get(keys[i]), xr_get(values[i]));
    n++;
  }
  return n;
}
XR_EXPORT_RECORD("map_each", 2, 0x01);

// Moves the value of the key behind `from` to the key behind `to`, keeping
// the value `to` had when `from` has none. Returns 1 when `to` was new.
XR_EXPORT("map_rename") int map_rename(xhandle from, xhandle to) {
  xr_guard();
  xref old_key = xr_get(from);
  xref new_key = xr_get(to);
  int i = find_slot(old_key, map_hash_of(old_key));
  xref value;
  if (i >= 0) {
    value = xr_get(values[i]);
    map_delete(old_key);
  } else {
    int j = find_slot(new_key, map_hash_of(new_key));
    if (j < 0) return 0;
    value = xr_get(values[j]);
  }
  return map_set(new_key, value);
}

XR_EXPORT("map_size") int map_size(void) { return live; }

XR_EXPORT("keep") xhandle keep(xref value) { return xr_insert(value); }
XR_EXPORT_RECORD("keep", 2, 0x01);

XR_EXPORT("release") void release(xhandle handle) { xr_drop(handle); }
