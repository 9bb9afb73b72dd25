// A DOM-like tree builder: the guest builds and inspects a tree of host
// nodes through a small document interface, the way a UI library written in
// C would. References live in locals across switches, if/else joins, loops
// that walk sibling chains, and recursion through a recorded export.
#include "externref.h"

#define INLINE static inline __attribute__((always_inline))

enum { TAG_TEXT = 0, TAG_UL = 1, TAG_LI, TAG_SPAN, TAG_DIV, TAG_P, TAG_TABLE, TAG_TR, TAG_TD, TAG_B, TAG_EM };
enum { ATTR_ID = 1, ATTR_CLASS, ATTR_COLSPAN, ATTR_DEPTH };

XR_IMPORT("dom", "create_element") xref dom_create_element(int tag);
XR_IMPORT_RECORD("dom", "create_element", 2, 0x02);
XR_IMPORT("dom", "create_text") xref dom_create_text(int n);
XR_IMPORT_RECORD("dom", "create_text", 2, 0x02);
XR_IMPORT("dom", "append_child") void dom_append_child(xref parent, xref child);
XR_IMPORT_RECORD("dom", "append_child", 2, 0x03);
XR_IMPORT("dom", "remove_child") void dom_remove_child(xref parent, xref child);
XR_IMPORT_RECORD("dom", "remove_child", 2, 0x03);
XR_IMPORT("dom", "set_attribute") void dom_set_attribute(xref node, int name, int value);
XR_IMPORT_RECORD("dom", "set_attribute", 3, 0x01);
// The first child and the next sibling are null at the end of the chain.
XR_IMPORT("dom", "first_child") xref dom_first_child(xref node);
XR_IMPORT_RECORD("dom", "first_child", 2, 0x03);
XR_IMPORT("dom", "next_sibling") xref dom_next_sibling(xref node);
XR_IMPORT_RECORD("dom", "next_sibling", 2, 0x03);
XR_IMPORT("dom", "is_null") int dom_is_null(xref node);
XR_IMPORT_RECORD("dom", "is_null", 2, 0x01);
XR_IMPORT("dom", "tag_of") int dom_tag_of(xref node);
XR_IMPORT_RECORD("dom", "tag_of", 2, 0x01);

// An element with one text child.
INLINE xref labelled(int tag, int text) {
  xref el = dom_create_element(tag);
  dom_append_child(el, dom_create_text(text));
  return el;
}

// <ul> with n items whose content depends on the index.
XR_EXPORT("build_list") xref build_list(int n) {
  xref list = dom_create_element(TAG_UL);
  dom_set_attribute(list, ATTR_CLASS, n);
  for (int i = 0; i < n; i++) {
    xref item = dom_create_element(TAG_LI);
    xref content;
    switch (i % 3) {
      case 0:
        content = dom_create_text(i);
        break;
      case 1:
        content = labelled(TAG_B, i);
        break;
      default:
        content = dom_create_element(TAG_EM);
        dom_set_attribute(content, ATTR_ID, i);
        break;
    }
    dom_append_child(item, content);
    if (i % 4 == 3) dom_set_attribute(item, ATTR_ID, 1000 + i);
    dom_append_child(list, item);
  }
  return list;
}
XR_EXPORT_RECORD("build_list", 2, 0x02);

XR_EXPORT("count_children") int count_children(xref node) {
  int n = 0;
  for (xref c = dom_first_child(node); !dom_is_null(c); c = dom_next_sibling(c)) n++;
  return n;
}
XR_EXPORT_RECORD("count_children", 2, 0x01);

// Counts the elements of a subtree whose tag is `tag`, by recursion.
XR_EXPORT("count_tag") int count_tag(xref node, int tag) {
  int n = dom_tag_of(node) == tag;
  for (xref c = dom_first_child(node); !dom_is_null(c); c = dom_next_sibling(c)) n += count_tag(c, tag);
  return n;
}
XR_EXPORT_RECORD("count_tag", 3, 0x01);

// A tree of <div>s, `fanout` children each, with text at the leaves; odd
// children get one child fewer, so the tree is uneven.
XR_EXPORT("build_tree") xref build_tree(int depth, int fanout) {
  if (depth <= 0 || fanout <= 0) return dom_create_text(fanout);
  xref el = dom_create_element(depth % 2 ? TAG_DIV : TAG_SPAN);
  dom_set_attribute(el, ATTR_DEPTH, depth);
  for (int i = 0; i < fanout; i++) dom_append_child(el, build_tree(depth - 1, fanout - (i & 1)));
  return el;
}
XR_EXPORT_RECORD("build_tree", 3, 0x04);

// Follows the last child down to a leaf: two nested loops carry references
// round their back edges, and the result leaves from inside the outer one.
XR_EXPORT("deepest_last") xref deepest_last(xref root) {
  xref node = root;
  for (;;) {
    xref child = dom_first_child(node);
    if (dom_is_null(child)) return node;
    xref last = child;
    for (xref s = dom_next_sibling(child); !dom_is_null(s); s = dom_next_sibling(s)) last = s;
    node = last;
  }
}
XR_EXPORT_RECORD("deepest_last", 2, 0x03);

// The first descendant (depth first) with the given tag, or null.
XR_EXPORT("find_tag") xref find_tag(xref node, int tag) {
  for (xref c = dom_first_child(node); !dom_is_null(c); c = dom_next_sibling(c)) {
    if (dom_tag_of(c) == tag) return c;
    xref found = find_tag(c, tag);
    if (!dom_is_null(found)) return found;
  }
  return xr_get(-1);
}
XR_EXPORT_RECORD("find_tag", 3, 0x05);

// Appends a rows x cols table to the node behind `parent`; every third row
// starts a nested section that the following rows go into. Returns the
// handle of the table, which the caller releases.
XR_EXPORT("mount_table") xhandle mount_table(xhandle parent, int rows, int cols) {
  xr_guard();
  xref host = xr_get(parent);
  xref table = dom_create_element(TAG_TABLE);
  xref section = table;
  for (int r = 0; r < rows; r++) {
    xref row = dom_create_element(TAG_TR);
    for (int c = 0; c < cols; c++) {
      xref cell;
      if (c == 0)
        cell = labelled(TAG_TD, r);
      else if ((r + c) % 3 == 0)
        cell = dom_create_element(TAG_TD);
      else
        cell = labelled(TAG_TD, r * cols + c);
      if (c == cols - 1 && cols < 4) dom_set_attribute(cell, ATTR_COLSPAN, 4 - cols);
      dom_append_child(row, cell);
    }
    dom_append_child(section, row);
    if (r % 3 == 2) section = row;
  }
  dom_append_child(host, table);
  return xr_insert(table);
}

// Removes every other child of the node behind `parent`, starting with the
// second; the next sibling is read before the child is removed. Returns the
// number of children there were.
XR_EXPORT("thin_out") int thin_out(xhandle parent) {
  xr_guard();
  xref p = xr_get(parent);
  int i = 0;
  xref c = dom_first_child(p);
  while (!dom_is_null(c)) {
    xref next = dom_next_sibling(c);
    if (i & 1) dom_remove_child(p, c);
    c = next;
    i++;
  }
  return i;
}

// Moves the children of `from` to `to` in reverse order, two at a time:
// each step swaps which of two locals holds the earlier node.
XR_EXPORT("move_reversed") int move_reversed(xhandle from, xhandle to) {
  xr_guard();
  xref src = xr_get(from);
  xref dst = xr_get(to);
  int moved = 0;
  for (;;) {
    xref a = dom_first_child(src);
    if (dom_is_null(a)) break;
    xref b = dom_next_sibling(a);
    if (dom_is_null(b)) {
      dom_remove_child(src, a);
      dom_append_child(dst, a);
      return moved + 1;
    }
    dom_remove_child(src, a);
    dom_remove_child(src, b);
    xref first = b, second = a;
    if (moved % 4 == 2) {
      xref t = first;
      first = second;
      second = t;
    }
    dom_append_child(dst, first);
    dom_append_child(dst, second);
    moved += 2;
  }
  return moved;
}

XR_EXPORT("keep") xhandle keep(xref node) { return xr_insert(node); }
XR_EXPORT_RECORD("keep", 2, 0x01);

XR_EXPORT("release") void release(xhandle handle) { xr_drop(handle); }
