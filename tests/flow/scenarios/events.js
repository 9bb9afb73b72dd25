// The event registry's scenario: two thousand listeners (JavaScript
// functions) on a page of targets, events dispatched and broadcast while
// once-listeners drop out, listeners and whole targets removed and added
// again, so that freed slots of the reference table are reused.
'use strict';

const { random } = require('../random.js');

const OPT_ONCE = 1;
const OPT_CAPTURE = 2;
const LISTENERS = 2000;
const TYPES = 40;

// window > document > body > 8 sections > 5 buttons each.
function page() {
  const node = (label, parent) => ({ label, parent });
  const window = node('window', null);
  const document = node('document', window);
  const body = node('body', document);
  const sections = Array.from({ length: 8 }, (_, i) => node(`section${i}`, body));
  const buttons = sections.flatMap((s, i) => Array.from({ length: 5 }, (_, j) => node(`button${i}.${j}`, s)));
  return { window, document, body, sections, buttons, all: [window, document, body, ...sections, ...buttons] };
}

// A listener that records its calls on the event and stops the dispatch
// when the event names it.
function listener(k) {
  const fn = (event, current, phase) => {
    event.calls++;
    return event.stopAt === k ? 1 : 0;
  };
  Object.defineProperty(fn, 'name', { value: `listener${k}` });
  return fn;
}

module.exports = {
  host(w) {
    return {
      ev: {
        same: (a, b) => (a === b ? 1 : 0),
        is_null: (v) => (v === null ? 1 : 0),
        parent_of: (t) => t.parent,
        invoke: (callback, event, current, phase) => callback(event, current, phase),
      },
    };
  },
  run(w) {
    const x = w.x;
    const rand = random(0xe7e7);
    const p = page();
    const listeners = Array.from({ length: LISTENERS }, (_, k) => listener(k));
    const ids = [];
    x.init();
    for (let k = 0; k < LISTENERS; k++) {
      const target = k % 3 === 0 ? rand.pick(p.sections) : k % 17 === 0 ? p.body : rand.pick(p.buttons);
      const opts = k % 13 === 0 ? OPT_ONCE : k % 29 === 0 ? OPT_CAPTURE : 0;
      ids.push(x.add_listener(target, k % TYPES, listeners[k], opts));
    }
    w.check('listeners after adding', x.listener_count(), LISTENERS);
    // The same listener again gets the same id.
    w.check('an added listener added again', x.add_listener(p.all[0], 0, listeners[0], 0), x.add_listener(p.all[0], 0, listeners[0], 0));
    const event = (type, stopAt = -1) => ({ label: `event${type}`, type, stopAt, calls: 0 });
    for (let round = 0; round < 12; round++) {
      const type = rand.int(TYPES);
      const e = event(type, round % 4 === 3 ? rand.int(LISTENERS) : -1);
      const called = x.dispatch(rand.pick(p.buttons), type, e);
      w.check('callbacks called by dispatch', called, e.calls);
    }
    for (let i = 0; i < 300; i++) x.remove_listener(ids[rand.int(LISTENERS)]);
    w.note('listeners after removals', x.listener_count());
    x.remove_target(p.sections[2]);
    x.remove_target(p.buttons[7]);
    w.note('listeners after removing targets', x.listener_count());
    for (let k = 0; k < 200; k++) x.add_listener(rand.pick(p.all), rand.int(TYPES), listeners[rand.int(LISTENERS)], k % 5 === 0 ? OPT_ONCE : 0);
    w.note('listeners after adding again', x.listener_count());
    const broadcastEvent = event(7, 1200);
    const hb = x.keep(broadcastEvent);
    w.check('callbacks called by broadcast', x.broadcast(7, hb), broadcastEvent.calls);
    x.broadcast(13, hb);
    x.release(hb);
    for (let round = 0; round < 6; round++) {
      const e = event(round * 5);
      w.check('callbacks called by dispatch', x.dispatch(rand.pick(p.all), e.type, e), e.calls);
    }
    x.remove_target(p.body);
    w.note('listeners at the end', x.listener_count());
  },
};
