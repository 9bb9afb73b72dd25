// The guest of the slot benchmark: loops of inserts and drops run inside the
// module, so that the figures are the replacement functions' own cost and
// not that of calls from JavaScript. Every insert stores the same reference;
// the slot search does not look at it.
#include <zarvane/guest.h>

#define MAX_LIVE (1 << 20)

static zarvane_handle live[MAX_LIVE];
static int count;
static unsigned state = 1;

static unsigned next(void) {
  state = state * 1664525u + 1013904223u;
  return state >> 8;
}

// n inserts, no drops.
ZARVANE_EXPORT("fill", void, fill, (zarvane_ref value, int n)) {
  for (int i = 0; i < n; i++) live[count++] = zarvane_insert(value);
}

// n steps, each an insert or (half of them) a drop of a random live handle;
// returns the number of inserts.
ZARVANE_EXPORT("mixed_random", int, mixed_random, (zarvane_ref value, int n)) {
  int inserts = 0;
  for (int i = 0; i < n; i++) {
    unsigned r = next();
    if ((r & 1) && count > 0) {
      int k = (int)((r >> 1) % (unsigned)count);
      zarvane_drop(live[k]);
      live[k] = live[--count];
    } else {
      live[count++] = zarvane_insert(value);
      inserts++;
    }
  }
  return inserts;
}

// The same with the newest live handle dropped, as when references are
// released in the order opposite to their creation.
ZARVANE_EXPORT("mixed_newest", int, mixed_newest, (zarvane_ref value, int n)) {
  int inserts = 0;
  for (int i = 0; i < n; i++) {
    if ((next() & 1) && count > 0) {
      zarvane_drop(live[--count]);
    } else {
      live[count++] = zarvane_insert(value);
      inserts++;
    }
  }
  return inserts;
}

// Drops one handle without taking it off the live list (for a setup that
// only inserts afterwards).
ZARVANE_EXPORT("release", void, release, (zarvane_handle h)) { zarvane_drop(h); }

// Takes the handles 0 to n - 1, which the host has filled, as live.
ZARVANE_EXPORT("adopt", void, adopt, (int n)) {
  for (int i = 0; i < n; i++) live[count++] = i;
}

ZARVANE_EXPORT("live_count", int, live_count, (void)) { return count; }
