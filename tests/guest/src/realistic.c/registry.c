// A registry of host objects: the host adds objects with a tag and gets an
// id back, which stays valid until the object is removed (an id names a
// registry entry and its generation, so a stale id is recognised). The
// objects themselves live in the module's reference table; the entries keep
// their handles.
#include "host.h"

#include <stdint.h>

#define CAPACITY 64
#define NO_ENTRY (-1)

struct entry {
  zarvane_handle handle;  // ZARVANE_NULL_HANDLE when the entry is free
  int32_t tag;
  int32_t next_free;
  uint16_t generation;
};

static struct entry entries[CAPACITY];
static int32_t first_free = NO_ENTRY;
static int32_t used;  // entries[0..used) have been handed out at least once
static int32_t live;

static int32_t id_of(int32_t index) { return (int32_t)entries[index].generation << 8 | index; }

// The index of the live entry an id names, or NO_ENTRY.
static int32_t index_of_id(int32_t id) {
  int32_t index = id & 0xff;
  if (id < 0 || index >= used) return NO_ENTRY;
  if (entries[index].handle == ZARVANE_NULL_HANDLE) return NO_ENTRY;
  if (entries[index].generation != (uint16_t)(id >> 8)) return NO_ENTRY;
  return index;
}

static void release_entry(int32_t index) {
  zarvane_drop(entries[index].handle);
  entries[index].handle = ZARVANE_NULL_HANDLE;
  entries[index].generation++;
  entries[index].next_free = first_free;
  first_free = index;
  live--;
}

// Adds an object under a tag; -1 for a null object or a full registry.
ZARVANE_EXPORT("add", int32_t, add, (zarvane_ref object, int32_t tag)) {
  int32_t index;
  zarvane_handle handle = zarvane_insert(object);
  if (handle == ZARVANE_NULL_HANDLE) return -1;
  if (first_free != NO_ENTRY) {
    index = first_free;
    first_free = entries[index].next_free;
  } else if (used < CAPACITY) {
    index = used++;
  } else {
    zarvane_drop(handle);
    return -1;
  }
  entries[index].handle = handle;
  entries[index].tag = tag;
  live++;
  return id_of(index);
}

// 1 when the id named a live entry, which is gone now.
ZARVANE_EXPORT("remove", int32_t, remove_entry, (int32_t id)) {
  int32_t index = index_of_id(id);
  if (index == NO_ENTRY) return 0;
  release_entry(index);
  return 1;
}

// The object of an id; null for a stale id.
ZARVANE_EXPORT("lookup", zarvane_ref, lookup, (int32_t id)) {
  int32_t index = index_of_id(id);
  return zarvane_get(index == NO_ENTRY ? ZARVANE_NULL_HANDLE : entries[index].handle);
}

ZARVANE_EXPORT("count", int32_t, count, (void)) { return live; }

// The id of the first entry whose object matches `query`, or -1.
ZARVANE_EXPORT("find", int32_t, find, (zarvane_ref query)) {
  for (int32_t i = 0; i < used; i++) {
    if (entries[i].handle == ZARVANE_NULL_HANDLE) continue;
    if (host_matches(zarvane_get(entries[i].handle), query)) return id_of(i);
  }
  return -1;
}

// The id under which `object` itself is registered, or -1.
ZARVANE_EXPORT("id_of", int32_t, id_of_object, (zarvane_ref object)) {
  for (int32_t i = 0; i < used; i++)
    if (entries[i].handle != ZARVANE_NULL_HANDLE && host_same(zarvane_get(entries[i].handle), object)) return id_of(i);
  return -1;
}

// Shows the host every object with the tag (any tag for -1), in entry order.
ZARVANE_EXPORT("each", int32_t, each, (int32_t tag)) {
  int32_t shown = 0;
  for (int32_t i = 0; i < used; i++) {
    if (entries[i].handle == ZARVANE_NULL_HANDLE) continue;
    if (tag != -1 && entries[i].tag != tag) continue;
    host_visit(zarvane_get(entries[i].handle), id_of(i));
    shown++;
  }
  return shown;
}

// Puts another object under an id; 0 for a stale id or a null object.
ZARVANE_EXPORT("replace", int32_t, replace, (int32_t id, zarvane_ref object)) {
  int32_t index = index_of_id(id);
  if (index == NO_ENTRY) return 0;
  zarvane_handle handle = zarvane_insert(object);
  if (handle == ZARVANE_NULL_HANDLE) return 0;
  zarvane_drop(entries[index].handle);
  entries[index].handle = handle;
  return 1;
}

// Exchanges the objects of two entries. Both references are held in locals
// while their slots are freed and taken again.
static void exchange(struct entry *a, struct entry *b) {
  ZARVANE_GUARD();
  zarvane_ref first = zarvane_get(a->handle);
  zarvane_ref second = zarvane_get(b->handle);
  zarvane_drop(a->handle);
  zarvane_drop(b->handle);
  a->handle = zarvane_insert(second);
  b->handle = zarvane_insert(first);
}

ZARVANE_EXPORT("swap", int32_t, swap, (int32_t first, int32_t second)) {
  int32_t a = index_of_id(first);
  int32_t b = index_of_id(second);
  if (a == NO_ENTRY || b == NO_ENTRY || a == b) return 0;
  exchange(&entries[a], &entries[b]);
  return 1;
}

// Whether the object of entry `index` is also the object of an earlier
// live entry.
static int registered_before(int32_t index) {
  ZARVANE_GUARD();
  zarvane_ref object = zarvane_get(entries[index].handle);
  for (int32_t j = 0; j < index; j++) {
    if (entries[j].handle == ZARVANE_NULL_HANDLE) continue;
    if (host_same(zarvane_get(entries[j].handle), object)) return 1;
  }
  return 0;
}

// Removes every entry whose object was registered before; returns how many.
ZARVANE_EXPORT("dedupe", int32_t, dedupe, (void)) {
  int32_t removed = 0;
  for (int32_t i = 0; i < used; i++) {
    if (entries[i].handle == ZARVANE_NULL_HANDLE || !registered_before(i)) continue;
    release_entry(i);
    removed++;
  }
  return removed;
}

// Removes every entry with the tag (all for -1).
ZARVANE_EXPORT("clear", int32_t, clear, (int32_t tag)) {
  int32_t removed = 0;
  for (int32_t i = 0; i < used; i++) {
    if (entries[i].handle == ZARVANE_NULL_HANDLE || (tag != -1 && entries[i].tag != tag)) continue;
    release_entry(i);
    removed++;
  }
  return removed;
}
