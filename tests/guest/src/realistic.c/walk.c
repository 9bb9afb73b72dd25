// Walks over trees of host objects: each node has a number and children,
// which the host hands out one by one. The exports recurse into themselves
// with references; the helpers recurse with handles, since only imports and
// exports take references as parameters.
#include "host.h"

#include <stdint.h>

// The sum of the numbers of all nodes.
ZARVANE_EXPORT("sum", int32_t, sum, (zarvane_ref node)) {
  int32_t total = host_value(node);
  int32_t children = host_children(node);
  for (int32_t i = 0; i < children; i++) total += sum(host_child(node, i));
  return total;
}

// The number of nodes on the longest path from `node` down to a leaf.
ZARVANE_EXPORT("depth", int32_t, depth, (zarvane_ref node)) {
  int32_t deepest = 0;
  int32_t children = host_children(node);
  for (int32_t i = 0; i < children; i++) {
    int32_t below = depth(host_child(node, i));
    if (below > deepest) deepest = below;
  }
  return deepest + 1;
}

// How many nodes match `query`.
ZARVANE_EXPORT("count_matching", int32_t, count_matching, (zarvane_ref node, zarvane_ref query)) {
  int32_t found = host_matches(node, query);
  int32_t children = host_children(node);
  for (int32_t i = 0; i < children; i++) found += count_matching(host_child(node, i), query);
  return found;
}

// A copy of the tree with the children of every node in reverse order.
ZARVANE_EXPORT("mirror", zarvane_ref, mirror, (zarvane_ref node)) {
  zarvane_ref copy = host_make(host_value(node));
  for (int32_t i = host_children(node) - 1; i >= 0; i--) host_adopt(copy, mirror(host_child(node, i)));
  return copy;
}

// Pre-order: adds the node behind `node` and the nodes below it whose number
// is at least `min` to the list behind `list`.
static void collect_into(zarvane_handle list, zarvane_handle node, int32_t min) {
  ZARVANE_GUARD();
  zarvane_ref here = zarvane_get(node);
  if (host_value(here) >= min) host_push(zarvane_get(list), here);
  int32_t children = host_children(here);
  for (int32_t i = 0; i < children; i++) {
    zarvane_handle child = zarvane_insert(host_child(here, i));
    collect_into(list, child, min);
    zarvane_drop(child);
  }
}

ZARVANE_EXPORT("collect", zarvane_ref, collect, (zarvane_ref node, int32_t min)) {
  zarvane_ref list = host_list();
  zarvane_handle list_handle = zarvane_insert(list);
  zarvane_handle node_handle = zarvane_insert(node);
  collect_into(list_handle, node_handle, min);
  zarvane_drop(node_handle);
  zarvane_drop(list_handle);
  return list;
}

// The nodes from `root` down to the first node (depth first) whose number is
// `target`, as a list; null when there is none. Without recursion: a stack
// of handles and child positions in linear memory.
#define MAX_DEPTH 32

static zarvane_handle path_nodes[MAX_DEPTH];
static int32_t path_next_child[MAX_DEPTH];

static int32_t search(zarvane_handle root, int32_t target) {
  ZARVANE_GUARD();
  int32_t top = 0;
  path_nodes[0] = root;
  path_next_child[0] = 0;
  while (top >= 0) {
    zarvane_ref node = zarvane_get(path_nodes[top]);
    if (path_next_child[top] == 0 && host_value(node) == target) return top + 1;
    if (path_next_child[top] < host_children(node) && top + 1 < MAX_DEPTH) {
      path_nodes[top + 1] = zarvane_insert(host_child(node, path_next_child[top]++));
      path_next_child[++top] = 0;
    } else {
      if (top > 0) zarvane_drop(path_nodes[top]);
      top--;
    }
  }
  return 0;
}

ZARVANE_EXPORT("find_path", zarvane_ref, find_path, (zarvane_ref root, int32_t target)) {
  zarvane_handle root_handle = zarvane_insert(root);
  int32_t length = search(root_handle, target);
  zarvane_drop(root_handle);
  if (length == 0) return zarvane_null_ref();
  zarvane_ref list = host_list();
  host_push(list, root);
  for (int32_t i = 1; i < length; i++) {
    host_push(list, zarvane_get(path_nodes[i]));
    zarvane_drop(path_nodes[i]);
  }
  return list;
}
