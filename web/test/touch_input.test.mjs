// What gestures do in touch and in trackpad mode, under node: the gestures' actions played into
// a TouchInput whose view is a stand-in that records what it is asked.
import assert from 'node:assert/strict';
import { describe, it } from 'node:test';

import { TouchInput } from '../src/input/touch_input.js';

// A 1000 x 500 picture filling the window from (0, 0) at `zoom`.
function fakeView(zoom) {
  const asked = [];
  return {
    asked,
    camera: { zoom, cx: 0.5, cy: 0.5 },
    viewW: 1000,
    viewH: 500,
    layout: { ox: 0, oy: 0, dw: 1000 * zoom, dh: 500 * zoom },
    screenPoint: (x, y) => ({ x: x / 1000, y: y / 500 }),
    pixelSize: () => ({ x: 0.0015, y: 0.003 }),
    zoomBy: (...args) => asked.push(['zoomBy', ...args]),
    panBy: (...args) => asked.push(['panBy', ...args]),
    bringIntoView: (rect, options) => asked.push(['bringIntoView', rect, options]),
    sendView: () => asked.push(['sendView']),
    invalidate: () => {},
    pointerMoved: () => {},
  };
}

function setUp({ trackpad = false, zoom = 1 } = {}) {
  const view = fakeView(zoom);
  const sent = [];
  const holds = [];
  const frames = [];
  const hold = { show: (x, y) => holds.push(['show', x, y]), hide: () => holds.push(['hide']) };
  const input = new TouchInput(view, (c) => sent.push(c), { hold, frames: { request: (step) => frames.push(step), cancel: () => {} } });
  if (trackpad) input.toggleMode();
  return { input, view, sent, holds, frames };
}

const tap = (x, y, count = 1) => ({ type: 'tap', x, y, count });
const at = (type, x, y) => ({ type, x, y });
const swipe = (dx, dy) => ({ type: 'swipe', x: 0, y: 0, dx, dy });

describe('touch input', () => {
  // [name, setup, actions, commands sent, what the view was asked]
  const table = [
    ['touch: a tap clicks where it lands', {}, [tap(250, 100)], [{ t: 'click', b: 'left', n: 1, x: 0.25, y: 0.2 }], []],
    ['touch: a long tap and a two-finger tap click right there', {}, [at('longTap', 500, 250), at('twoFingerTap', 100, 400)], [{ t: 'click', b: 'right', n: 1, x: 0.5, y: 0.5 }, { t: 'click', b: 'right', n: 1, x: 0.1, y: 0.8 }], []],
    [
      'touch: a drag holds the left button from where it starts to where it ends',
      {},
      [at('dragStart', 100, 100), at('dragMove', 200, 150), at('dragEnd', 200, 150)],
      [{ t: 'btn', b: 'left', down: true, x: 0.1, y: 0.2 }, { t: 'move', x: 0.2, y: 0.3 }, { t: 'btn', b: 'left', down: false, x: 0.2, y: 0.3 }],
      [],
    ],
    ['touch: a swipe on the whole screen scrolls the other way', {}, [swipe(10, -20)], [{ t: 'scroll', dx: -10, dy: 20 }], []],
    ['touch: a swipe on a zoomed screen pans the view', { zoom: 2 }, [swipe(10, -20)], [], [['panBy', 10, -20]]],
    ['touch: a double tap on the whole screen zooms in to it, clicking nothing', {}, [tap(200, 100, 2)], [], [['zoomBy', 3, 200, 100, 300, 150]]],
    ['touch: a double tap on a zoomed screen is a second click', { zoom: 2 }, [tap(200, 100, 2)], [{ t: 'click', b: 'left', n: 1, x: 0.2, y: 0.2 }], []],
    ['touch: a pinch zooms the view, and its end sends the view', {}, [{ type: 'pinch', factor: 1.5, x: 10, y: 20, dx: 1, dy: 2 }, { type: 'pinchEnd' }], [], [['zoomBy', 1.5, 10, 20, 1, 2], ['sendView']]],
    ['trackpad: taps click where the pointer is', { trackpad: true }, [tap(250, 100), at('longTap', 1, 1)], [{ t: 'click', b: 'left', n: 1 }, { t: 'click', b: 'right', n: 1 }], []],
    [
      'trackpad: a drag holds the button at the pointer and moves it by the finger',
      { trackpad: true },
      [at('dragStart', 100, 100), at('dragMove', 150, 100), at('dragEnd', 150, 100)],
      // One pixel of stroke has a gain of 1.04: 50 px move the pointer by 52 of 1000.
      [{ t: 'btn', b: 'left', down: true }, { t: 'move', x: 0.552, y: 0.5 }, { t: 'btn', b: 'left', down: false }],
      [],
    ],
    // A quick stroke goes further: 30 px with a gain of 2.2 move the pointer by 66 of 1000.
    ['trackpad: a swipe moves the pointer, faster for a quick stroke', { trackpad: true }, [swipe(30, 0)], [{ t: 'move', x: 0.566, y: 0.5 }], []],
    ['trackpad: on a zoomed screen the view keeps the pointer in sight', { trackpad: true, zoom: 2 }, [swipe(30, 0)], [{ t: 'move', x: 0.533, y: 0.5 }], [['bringIntoView', { x: 0.533, y: 0.5, w: 0, h: 0 }, { margin: 48 }]]],
  ];
  for (const [name, options, actions, commands, asked] of table) {
    it(name, () => {
      const { input, view, sent } = setUp(options);
      for (const a of actions) input.gesture(a);
      const rounded = view.asked.map((entry) => JSON.parse(JSON.stringify(entry, (k, v) => (typeof v === 'number' ? Math.round(v * 1e9) / 1e9 : v))));
      assert.deepEqual(sent, commands);
      assert.deepEqual(rounded, asked);
    });
  }

  it('a long press shows its sign while held, and a long tap or a drag takes it away', () => {
    const { input, holds } = setUp();
    input.gesture(at('hold', 40, 50));
    input.gesture(at('longTap', 40, 50));
    input.gesture(at('hold', 60, 70));
    input.gesture(at('dragStart', 60, 70));
    assert.deepEqual(holds, [['show', 40, 50], ['hide'], ['show', 60, 70], ['hide']]);
  });

  it('a fling scrolls on, a trackpad stroke stops where the finger left', () => {
    const table = [[{}, 1], [{ zoom: 2 }, 1], [{ trackpad: true }, 0]];
    for (const [options, momentum] of table) {
      const { input, frames } = setUp(options);
      input.gesture(swipe(10, 0));
      input.gesture({ type: 'swipeEnd', vx: 2, vy: 0 });
      assert.equal(frames.length, momentum, JSON.stringify(options));
    }
  });
});

describe("the computer's pointer", () => {
  it('reports older than the last stroke leave the trackpad pointer where the stroke put it', () => {
    const { input } = setUp({ trackpad: true });
    input.gesture(swipe(30, 0));
    input.gesture({ type: 'swipeEnd', vx: 0, vy: 0 });
    const moved = { x: 0.566, y: 0.5 };
    const table = [
      [[0.5, 0.5], moved], // sent before the stroke
      [[0.5661, 0.5], moved], // caught up: the app's own fraction of a pixel stays
      [[NaN, 0.5], moved], // no position at all
      [[0.2, 0.3], { x: 0.2, y: 0.3 }], // moved on the computer itself
    ];
    for (const [[x, y], expected] of table) {
      input.cursorAt(x, y, true);
      assert.deepEqual({ x: Math.round(input.pointer.x * 1e9) / 1e9, y: input.pointer.y }, expected, `${x}, ${y}`);
    }
  });

  it("switching modes takes the computer's last report, even one set aside after a stroke", () => {
    const { input } = setUp({ trackpad: true });
    input.gesture(swipe(30, 0));
    input.cursorAt(0.3, 0.7, true);
    assert.notDeepEqual(input.pointer, { x: 0.3, y: 0.7 });
    input.toggleMode();
    assert.equal(input.trackpad, false);
    assert.deepEqual(input.pointer, { x: 0.3, y: 0.7 });
  });
});
