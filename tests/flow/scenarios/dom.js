// The DOM guest's scenario: lists, uneven trees and tables built by the
// guest, inspected and rearranged through handles, and the documents
// serialised at the end.
'use strict';

const TAGS = ['#text', 'ul', 'li', 'span', 'div', 'p', 'table', 'tr', 'td', 'b', 'em', 'body', 'section'];
const TAG = Object.fromEntries(TAGS.map((t, i) => [t, i]));

function document() {
  let serial = 0;
  const make = (tag) => ({ label: `${TAGS[tag]}${++serial}`, tag, children: [], parent: null, attrs: [] });
  const detach = (child) => {
    if (!child.parent) return;
    const siblings = child.parent.children;
    siblings.splice(siblings.indexOf(child), 1);
    child.parent = null;
  };
  const dom = {
    create_element: (tag) => make(tag),
    create_text: (n) => Object.assign(make(TAG['#text']), { text: n }),
    append_child(parent, child) {
      detach(child);
      parent.children.push(child);
      child.parent = parent;
    },
    remove_child(parent, child) {
      if (child.parent !== parent) throw new Error(`${child.label} is no child of ${parent.label}`);
      detach(child);
    },
    set_attribute: (node, name, value) => void node.attrs.push(`${name}=${value}`),
    first_child: (node) => node.children[0] ?? null,
    next_sibling(node) {
      const p = node.parent;
      return p ? (p.children[p.children.indexOf(node) + 1] ?? null) : null;
    },
    is_null: (node) => (node === null ? 1 : 0),
    tag_of: (node) => node.tag,
  };
  return { dom, make };
}

function countTag(node, tag) {
  return (node.tag === tag ? 1 : 0) + node.children.reduce((n, c) => n + countTag(c, tag), 0);
}

function serialise(node) {
  if (node.tag === TAG['#text']) return `"${node.text}"`;
  const attrs = node.attrs.length ? ` ${node.attrs.join(' ')}` : '';
  return `<${TAGS[node.tag]}${attrs}>${node.children.map(serialise).join('')}</${TAGS[node.tag]}>`;
}

module.exports = {
  host(w) {
    const { dom, make } = document();
    w.make = make;
    return { dom };
  },
  run(w) {
    const x = w.x;
    const list = x.build_list(14);
    w.check('children of the list', x.count_children(list), 14);
    w.check('<b> in the list', x.count_tag(list, TAG.b), 5);
    w.check('the deepest last node of the list', x.deepest_last(list).text, 13);
    const tree = x.build_tree(4, 3);
    w.check('<div> in the tree', x.count_tag(tree, TAG.div), countTag(tree, TAG.div));
    x.deepest_last(tree);
    w.check('a <span> in the tree', x.find_tag(tree, TAG.span).tag, TAG.span);
    w.check('no <table> in the tree', x.find_tag(tree, TAG.table), null);
    x.find_tag(list, TAG.em);

    const body = w.make(TAG.body);
    const hb = x.keep(body);
    const ht = x.mount_table(hb, 8, 3);
    const table = w.table()[ht];
    w.check('the table is in the body', table.parent, body);
    x.count_children(table);
    w.check('<tr> in the table', x.count_tag(table, TAG.tr), 8);
    w.check('<td> in the body', x.count_tag(body, TAG.td), countTag(body, TAG.td));
    const ht2 = x.mount_table(hb, 2, 5);
    w.check('rows there were', x.thin_out(ht), 3);
    x.thin_out(hb);
    const section = w.make(TAG.section);
    const hs = x.keep(section);
    x.move_reversed(ht, hs);
    x.move_reversed(hs, hb);
    x.move_reversed(ht2, hs);
    x.release(ht);
    x.release(ht2);
    x.keep(x.find_tag(body, TAG.td));
    x.release(hs);
    for (const [name, node] of [['list', list], ['tree', tree], ['body', body], ['section', section]])
      w.note(name, serialise(node));
  },
};
