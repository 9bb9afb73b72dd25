// Walks over trees of host objects in C++. The exports recurse into
// themselves with references; the helpers hold nodes in slots, which drop
// each child when the loop moves on.
#include "host.h"

ZARVANE_EXPORT("sum", int, sum, (zarvane::ref node)) {
  int total = host::value(node);
  for (int i = 0, n = host::children(node); i < n; i++) total += sum(host::child(node, i));
  return total;
}

ZARVANE_EXPORT("depth", int, depth, (zarvane::ref node)) {
  int deepest = 0;
  for (int i = 0, n = host::children(node); i < n; i++) {
    int below = depth(host::child(node, i));
    deepest = below > deepest ? below : deepest;
  }
  return deepest + 1;
}

ZARVANE_EXPORT("count_matching", int, count_matching, (zarvane::ref node, zarvane::ref query)) {
  int found = host::matches(node, query) ? 1 : 0;
  for (int i = 0, n = host::children(node); i < n; i++) found += count_matching(host::child(node, i), query);
  return found;
}

ZARVANE_EXPORT("mirror", zarvane::ref, mirror, (zarvane::ref node)) {
  zarvane::ref copy = host::make(host::value(node));
  for (int i = host::children(node) - 1; i >= 0; i--) host::adopt(copy, mirror(host::child(node, i)));
  return copy;
}

namespace {

// Calls visit(node, depth) for `node` and every node below it, pre-order.
template <class Visit>
void walk(const zarvane::slot &node, int level, Visit &visit) {
  ZARVANE_GUARD();
  visit(node, level);
  zarvane::ref here = node.get();
  for (int i = 0, n = host::children(here); i < n; i++) {
    zarvane::slot child(host::child(here, i));
    walk(child, level + 1, visit);
  }
}

// The nodes from the root down to the first node with the number, kept in
// slots while the search goes on.
struct path {
  static constexpr int kMax = 32;
  zarvane::slot nodes[kMax];
  int length = 0;
};

bool search(zarvane::slot &&node, int target, path &found) {
  ZARVANE_GUARD();
  if (found.length == path::kMax) return false;
  zarvane::ref here = node.get();
  int at = found.length++;
  found.nodes[at] = static_cast<zarvane::slot &&>(node);
  if (host::value(here) == target) return true;
  for (int i = 0, n = host::children(here); i < n; i++)
    if (search(zarvane::slot(host::child(here, i)), target, found)) return true;
  found.nodes[--found.length].reset();
  return false;
}

}  // namespace

ZARVANE_EXPORT("collect", zarvane::ref, collect, (zarvane::ref node, int min)) {
  zarvane::slot list(host::list());
  auto keep = [&list, min](const zarvane::slot &visited, int) {
    if (host::value(visited.get()) >= min) host::push(list.get(), visited.get());
  };
  walk(zarvane::slot(node), 0, keep);
  return list.get();
}

ZARVANE_EXPORT("levels", int, levels, (zarvane::ref node)) {
  int deepest = 0;
  auto show = [&deepest](const zarvane::slot &visited, int level) {
    host::visit(visited.get(), level);
    deepest = level > deepest ? level : deepest;
  };
  walk(zarvane::slot(node), 0, show);
  return deepest;
}

ZARVANE_EXPORT("find_path", zarvane::ref, find_path, (zarvane::ref root, int target)) {
  [[clang::no_destroy]] static path found;
  found.length = 0;
  if (!search(zarvane::slot(root), target, found)) return zarvane::null_ref();
  zarvane::ref list = host::list();
  for (int i = 0; i < found.length; i++) {
    host::push(list, found.nodes[i].get());
    found.nodes[i].reset();
  }
  return list;
}
