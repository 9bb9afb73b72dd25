// A registry of host objects in C++: the same exports as the C guest, built
// on zarvane::slot. An entry owns the slot of its object, so removing an
// entry, replacing its object or clearing the registry drops the reference
// without any explicit call. Functions inside the module pass slots (by
// reference) or handles, never zarvane::ref: only imports and exports take
// references as parameters.
#include "host.h"

namespace {

template <int Capacity>
class registry {
 public:
  // The id of the new entry, or -1 for an empty slot or a full registry.
  int add(zarvane::slot &&object, int tag) {
    if (!object) return -1;
    int index;
    if (first_free_ != kNone) {
      index = first_free_;
      first_free_ = entries_[index].next_free;
    } else if (used_ < Capacity) {
      index = used_++;
    } else {
      return -1;
    }
    entries_[index].object = static_cast<zarvane::slot &&>(object);
    entries_[index].tag = tag;
    live_++;
    return id_of(index);
  }

  bool remove(int id) {
    int index = index_of(id);
    if (index == kNone) return false;
    release(index);
    return true;
  }

  // The entry's slot, or nullptr for a stale id.
  const zarvane::slot *find(int id) const {
    int index = index_of(id);
    return index == kNone ? nullptr : &entries_[index].object;
  }

  bool replace(int id, zarvane::slot &&object) {
    int index = index_of(id);
    if (index == kNone || !object) return false;
    entries_[index].object = static_cast<zarvane::slot &&>(object);
    return true;
  }

  // Calls visit(slot, id) for each live entry with the tag (any for -1) and
  // returns how many; stops at the first call that returns true when
  // `until_true`, returning that entry's id instead.
  template <class Visit>
  int each(int tag, Visit &&visit) const {
    int shown = 0;
    for (int i = 0; i < used_; i++) {
      if (!entries_[i].object || (tag != -1 && entries_[i].tag != tag)) continue;
      visit(entries_[i].object, id_of(i));
      shown++;
    }
    return shown;
  }

  template <class Predicate>
  int first_id(Predicate &&fits) const {
    for (int i = 0; i < used_; i++)
      if (entries_[i].object && fits(entries_[i].object)) return id_of(i);
    return -1;
  }

  // Exchanges the objects of two entries through their references, which
  // stay in locals while both slots are emptied and filled again.
  bool exchange(int first, int second) {
    ZARVANE_GUARD();
    int a = index_of(first);
    int b = index_of(second);
    if (a == kNone || b == kNone || a == b) return false;
    zarvane::ref one = entries_[a].object.get();
    zarvane::ref other = entries_[b].object.get();
    entries_[a].object.reset();
    entries_[b].object.reset();
    entries_[a].object.reset(other);
    entries_[b].object.reset(one);
    return true;
  }

  int dedupe() {
    int removed = 0;
    for (int i = 0; i < used_; i++) {
      if (!entries_[i].object || !registered_before(i)) continue;
      release(i);
      removed++;
    }
    return removed;
  }

  int clear(int tag) {
    int removed = 0;
    for (int i = 0; i < used_; i++) {
      if (!entries_[i].object || (tag != -1 && entries_[i].tag != tag)) continue;
      release(i);
      removed++;
    }
    return removed;
  }

  int live() const { return live_; }

 private:
  static constexpr int kNone = -1;

  struct entry {
    zarvane::slot object;
    int tag = 0;
    int next_free = kNone;
    unsigned generation = 0;
  };

  int id_of(int index) const { return static_cast<int>(entries_[index].generation << 8) | index; }

  int index_of(int id) const {
    int index = id & 0xff;
    if (id < 0 || index >= used_ || !entries_[index].object) return kNone;
    if (entries_[index].generation != (static_cast<unsigned>(id) >> 8)) return kNone;
    return index;
  }

  void release(int index) {
    entries_[index].object.reset();
    entries_[index].generation++;
    entries_[index].next_free = first_free_;
    first_free_ = index;
    live_--;
  }

  bool registered_before(int index) const {
    ZARVANE_GUARD();
    zarvane::ref object = entries_[index].object.get();
    for (int j = 0; j < index; j++)
      if (entries_[j].object && host::same(entries_[j].object.get(), object)) return true;
    return false;
  }

  entry entries_[Capacity];
  int first_free_ = kNone;
  int used_ = 0;
  int live_ = 0;
};

// The module lives as long as its instance; nothing runs static destructors.
[[clang::no_destroy]] registry<64> objects;

}  // namespace

ZARVANE_EXPORT("add", int, add, (zarvane::ref object, int tag)) { return objects.add(zarvane::slot(object), tag); }

ZARVANE_EXPORT("remove", int, remove_entry, (int id)) { return objects.remove(id) ? 1 : 0; }

ZARVANE_EXPORT("lookup", zarvane::ref, lookup, (int id)) {
  const zarvane::slot *found = objects.find(id);
  return found ? found->get() : zarvane::null_ref();
}

ZARVANE_EXPORT("count", int, count, ()) { return objects.live(); }

ZARVANE_EXPORT("find", int, find, (zarvane::ref query)) {
  zarvane::slot wanted(query);
  return objects.first_id([&wanted](const zarvane::slot &object) { return host::matches(object.get(), wanted.get()); });
}

ZARVANE_EXPORT("id_of", int, id_of_object, (zarvane::ref object)) {
  zarvane::slot wanted(object);
  return objects.first_id([&wanted](const zarvane::slot &entry) { return host::same(entry.get(), wanted.get()); });
}

ZARVANE_EXPORT("each", int, each, (int tag)) {
  return objects.each(tag, [](const zarvane::slot &object, int id) { host::visit(object.get(), id); });
}

ZARVANE_EXPORT("replace", int, replace, (int id, zarvane::ref object)) {
  return objects.replace(id, zarvane::slot(object)) ? 1 : 0;
}

ZARVANE_EXPORT("swap", int, swap, (int first, int second)) { return objects.exchange(first, second) ? 1 : 0; }

ZARVANE_EXPORT("dedupe", int, dedupe, ()) { return objects.dedupe(); }

ZARVANE_EXPORT("clear", int, clear, (int tag)) { return objects.clear(tag); }
