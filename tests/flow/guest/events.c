// An event registry: listeners (a target and a callback, both host
// references) are kept as handles in linear memory, thousands at a time.
// Dispatch bubbles from the target up through its ancestors, calls every
// matching listener, drops once-listeners on the way and stops early when a
// callback asks for it.
#include "externref.h"

#define INLINE static inline __attribute__((always_inline))
#define MAX_LISTENERS 8192

enum { OPT_ONCE = 1, OPT_CAPTURE = 2 };
enum { PHASE_CAPTURE = 1, PHASE_TARGET = 2, PHASE_BUBBLE = 3, PHASE_BROADCAST = 4 };
enum { NO_TYPE = -1 };

XR_IMPORT("ev", "same") int ev_same(xref a, xref b);
XR_IMPORT_RECORD("ev", "same", 3, 0x03);
XR_IMPORT("ev", "is_null") int ev_is_null(xref value);
XR_IMPORT_RECORD("ev", "is_null", 2, 0x01);
XR_IMPORT("ev", "parent_of") xref ev_parent_of(xref target);
XR_IMPORT_RECORD("ev", "parent_of", 2, 0x03);
// Calls the callback; a result other than 0 stops the dispatch.
XR_IMPORT("ev", "invoke") int ev_invoke(xref callback, xref event, xref current, int phase);
XR_IMPORT_RECORD("ev", "invoke", 5, 0x07);

static xhandle targets[MAX_LISTENERS];
static xhandle callbacks[MAX_LISTENERS];
static int types[MAX_LISTENERS];
static int options[MAX_LISTENERS];
// Slots below `high` whose type is NO_TYPE are free; `free_count` of them.
static int high;
static int free_count;
static int live;

INLINE int matches(int i, int type, xref target) {
  if (types[i] != type) return 0;
  return ev_same(xr_get(targets[i]), target);
}

static int take_slot(void) {
  if (free_count) {
    for (int i = high - 1; i >= 0; i--)
      if (types[i] == NO_TYPE) {
        free_count--;
        return i;
      }
  }
  return high < MAX_LISTENERS ? high++ : -1;
}

// Handle-only bookkeeping: no reference is kept in a local here.
static __attribute__((noinline)) void free_slot(int id) {
  xr_drop(targets[id]);
  xr_drop(callbacks[id]);
  types[id] = NO_TYPE;
  free_count++;
  live--;
}

// The id of the listener; adding the same (target, type, callback) again
// returns the existing id. -1 when the registry is full.
XR_EXPORT("add_listener") int add_listener(xref target, int type, xref callback, int opts) {
  for (int i = 0; i < high; i++) {
    if (!matches(i, type, target)) continue;
    if (ev_same(xr_get(callbacks[i]), callback)) {
      options[i] |= opts;
      return i;
    }
  }
  int id = take_slot();
  if (id < 0) return -1;
  targets[id] = xr_insert(target);
  callbacks[id] = xr_insert(callback);
  types[id] = type;
  options[id] = opts;
  live++;
  return id;
}
XR_EXPORT_RECORD("add_listener", 5, 0x05);

XR_EXPORT("remove_listener") int remove_listener(int id) {
  if (id < 0 || id >= high || types[id] == NO_TYPE) return 0;
  free_slot(id);
  return 1;
}

// Removes every listener of `target`, of any type.
XR_EXPORT("remove_target") int remove_target(xref target) {
  int removed = 0;
  for (int i = 0; i < high; i++) {
    if (types[i] == NO_TYPE) continue;
    xref t = xr_get(targets[i]);
    if (!ev_same(t, target)) continue;
    free_slot(i);
    removed++;
  }
  return removed;
}
XR_EXPORT_RECORD("remove_target", 2, 0x01);

// Runs the listeners of one node for one phase; returns the number called,
// negated when a callback stopped the dispatch.
INLINE int run_node(xref node, int type, xref event, int phase, int capture) {
  int called = 0;
  for (int i = 0; i < high; i++) {
    if (((options[i] & OPT_CAPTURE) != 0) != capture) continue;
    if (!matches(i, type, node)) continue;
    xref callback = xr_get(callbacks[i]);
    if (options[i] & OPT_ONCE) free_slot(i);
    called++;
    if (ev_invoke(callback, event, node, phase)) return -called;
  }
  return called;
}

// Capture listeners from the root down are left out for brevity; capture
// listeners of the target itself run first, then bubbling from the target
// up. Returns the number of callbacks called.
XR_EXPORT("dispatch") int dispatch(xref target, int type, xref event) {
  int total = 0;
  int n = run_node(target, type, event, PHASE_CAPTURE, 1);
  if (n < 0) return total - n;
  total += n;
  xref node = target;
  int phase = PHASE_TARGET;
  while (!ev_is_null(node)) {
    n = run_node(node, type, event, phase, 0);
    if (n < 0) return total - n;
    total += n;
    node = ev_parent_of(node);
    phase = PHASE_BUBBLE;
  }
  return total;
}
XR_EXPORT_RECORD("dispatch", 4, 0x05);

// Calls every listener of `type` with the event behind `event`, whatever
// its target, in registration slot order; stops at the first callback that
// asks for it and returns the number called.
XR_EXPORT("broadcast") int broadcast(int type, xhandle event) {
  xr_guard();
  xref ev = xr_get(event);
  xref previous = xr_get(-1);
  int called = 0;
  for (int i = 0; i < high; i++) {
    if (types[i] != type) continue;
    xref callback = xr_get(callbacks[i]);
    // Consecutive listeners of one target are told the target only once.
    xref current = xr_get(targets[i]);
    if (!ev_is_null(previous) && ev_same(previous, current)) current = xr_get(-1);
    else previous = current;
    called++;
    if (ev_invoke(callback, ev, current, PHASE_BROADCAST)) break;
  }
  return called;
}

XR_EXPORT("listener_count") int listener_count(void) { return live; }

XR_EXPORT("init") void init(void) {
  for (int i = 0; i < high; i++)
    if (types[i] != NO_TYPE) free_slot(i);
  high = 0;
  free_count = 0;
  live = 0;
}

XR_EXPORT("keep") xhandle keep(xref value) { return xr_insert(value); }
XR_EXPORT_RECORD("keep", 2, 0x01);

XR_EXPORT("release") void release(xhandle handle) { xr_drop(handle); }
