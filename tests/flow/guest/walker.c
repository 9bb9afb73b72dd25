// A walker over host values shaped like JSON (numbers, strings, booleans,
// arrays, objects): recursive descents through recorded exports that switch
// on the kind of a value and return early, and an iterative walk with an
// explicit stack of handles in linear memory.
#include "externref.h"

#define INLINE static inline __attribute__((always_inline))

enum { KIND_NULL = 0, KIND_NUMBER, KIND_STRING, KIND_BOOL, KIND_ARRAY, KIND_OBJECT };
// Keys the walkers treat specially.
enum { KEY_SKIP = 1, KEY_STOP = 2, KEY_REF = 3 };

XR_IMPORT("obj", "kind_of") int obj_kind_of(xref value);
XR_IMPORT_RECORD("obj", "kind_of", 2, 0x01);
XR_IMPORT("obj", "length_of") int obj_length_of(xref value);
XR_IMPORT_RECORD("obj", "length_of", 2, 0x01);
XR_IMPORT("obj", "number_of") int obj_number_of(xref value);
XR_IMPORT_RECORD("obj", "number_of", 2, 0x01);
XR_IMPORT("obj", "item_at") xref obj_item_at(xref array, int index);
XR_IMPORT_RECORD("obj", "item_at", 3, 0x05);
XR_IMPORT("obj", "key_at") xref obj_key_at(xref object, int index);
XR_IMPORT_RECORD("obj", "key_at", 3, 0x05);
XR_IMPORT("obj", "value_at") xref obj_value_at(xref object, int index);
XR_IMPORT_RECORD("obj", "value_at", 3, 0x05);
XR_IMPORT("obj", "key_code") int obj_key_code(xref key);
XR_IMPORT_RECORD("obj", "key_code", 2, 0x01);
XR_IMPORT("obj", "visit") void obj_visit(xref value, int depth, int kind);
XR_IMPORT_RECORD("obj", "visit", 3, 0x01);

INLINE xref null_ref(void) { return xr_get(-1); }

// Null is stored as the handle -1, which names no slot.
INLINE void release_handle(xhandle h) {
  if (h >= 0) xr_drop(h);
}

// The sum of the numbers; a string counts its length, true counts 1. Keys
// with the code KEY_SKIP are left out, KEY_STOP ends the object early.
XR_EXPORT("sum") int sum(xref value) {
  switch (obj_kind_of(value)) {
    case KIND_NUMBER:
    case KIND_BOOL:
      return obj_number_of(value);
    case KIND_STRING:
      return obj_length_of(value);
    case KIND_ARRAY: {
      int s = 0;
      int n = obj_length_of(value);
      for (int i = 0; i < n; i++) s += sum(obj_item_at(value, i));
      return s;
    }
    case KIND_OBJECT: {
      int s = 0;
      int n = obj_length_of(value);
      for (int i = 0; i < n; i++) {
        xref key = obj_key_at(value, i);
        int code = obj_key_code(key);
        if (code == KEY_SKIP) continue;
        if (code == KEY_STOP) return s;
        s += sum(obj_value_at(value, i));
      }
      return s;
    }
    default:
      return 0;
  }
}
XR_EXPORT_RECORD("sum", 2, 0x01);

// The first number equal to `target`, depth first, or null. Under a key
// with the code KEY_REF the search returns the object that holds the key.
XR_EXPORT("find") xref find(xref value, int target) {
  int n;
  switch (obj_kind_of(value)) {
    case KIND_NUMBER:
      return obj_number_of(value) == target ? value : null_ref();
    case KIND_ARRAY:
      n = obj_length_of(value);
      for (int i = 0; i < n; i++) {
        xref found = find(obj_item_at(value, i), target);
        if (obj_kind_of(found) != KIND_NULL) return found;
      }
      break;
    case KIND_OBJECT:
      n = obj_length_of(value);
      for (int i = 0; i < n; i++) {
        xref child = obj_value_at(value, i);
        xref found = find(child, target);
        if (obj_kind_of(found) == KIND_NULL) continue;
        if (obj_key_code(obj_key_at(value, i)) == KEY_REF) return value;
        return found;
      }
      break;
  }
  return null_ref();
}
XR_EXPORT_RECORD("find", 3, 0x05);

// The deepest leaf under `value` (the first of equals); its depth is left
// in `deepest_depth`.
static int deepest_depth;
XR_EXPORT("deepest") xref deepest(xref value, int depth) {
  xref best = value;
  int best_depth = depth;
  int kind = obj_kind_of(value);
  if (kind == KIND_ARRAY || kind == KIND_OBJECT) {
    int n = obj_length_of(value);
    for (int i = 0; i < n; i++) {
      xref child = kind == KIND_ARRAY ? obj_item_at(value, i) : obj_value_at(value, i);
      xref leaf = deepest(child, depth + 1);
      if (deepest_depth > best_depth) {
        best = leaf;
        best_depth = deepest_depth;
      }
    }
  }
  deepest_depth = best_depth;
  return best;
}
XR_EXPORT_RECORD("deepest", 3, 0x05);

XR_EXPORT("deepest_depth_of_last") int deepest_depth_of_last(void) { return deepest_depth; }

#define STACK_MAX 4096
static xhandle stack[STACK_MAX];
static int stack_depth[STACK_MAX];

// Visits every value under the one behind `root`, depth first with an
// explicit stack of handles: each value is inserted when it is pushed and
// dropped when it is popped. A KEY_STOP key ends the walk; the handles still
// on the stack are dropped. Returns the number of values visited, or -1
// when the stack overflows.
XR_EXPORT("walk") int walk(xhandle root) {
  xr_guard();
  int sp = 0;
  int visited = 0;
  stack_depth[sp] = 0;
  stack[sp++] = xr_insert(xr_get(root));
  while (sp > 0) {
    sp--;
    xhandle h = stack[sp];
    int depth = stack_depth[sp];
    xref v = xr_get(h);
    release_handle(h);
    int kind = obj_kind_of(v);
    obj_visit(v, depth, kind);
    visited++;
    int n;
    switch (kind) {
      case KIND_ARRAY:
        n = obj_length_of(v);
        for (int i = n - 1; i >= 0; i--) {
          if (sp == STACK_MAX) goto overflow;
          stack_depth[sp] = depth + 1;
          stack[sp++] = xr_insert(obj_item_at(v, i));
        }
        break;
      case KIND_OBJECT:
        n = obj_length_of(v);
        for (int i = 0; i < n; i++) {
          xref key = obj_key_at(v, i);
          switch (obj_key_code(key)) {
            case KEY_STOP:
              goto done;
            case KEY_SKIP:
              continue;
            default:
              break;
          }
          if (sp == STACK_MAX) goto overflow;
          stack_depth[sp] = depth + 1;
          stack[sp++] = xr_insert(obj_value_at(v, i));
        }
        break;
      case KIND_NUMBER:
        if (obj_number_of(v) < 0) obj_visit(v, -depth, kind);
        break;
      default:
        break;
    }
  }
done:
  while (sp > 0) release_handle(stack[--sp]);
  return visited;
overflow:
  while (sp > 0) release_handle(stack[--sp]);
  return -1;
}

XR_EXPORT("keep") xhandle keep(xref value) { return xr_insert(value); }
XR_EXPORT_RECORD("keep", 2, 0x01);

XR_EXPORT("release") void release(xhandle handle) { xr_drop(handle); }
