// When and what the screen view draws, under node with a canvas that records its calls: a
// change in the picture is drawn at once and only where it is while nothing moves the view, and
// left to the next animation frame (which draws the whole view) while the camera moves or
// something animates; whoever waits for a change to be on the canvas hears so only then.
import assert from 'node:assert/strict';
import { describe, it } from 'node:test';

import { Layers } from '../src/view/layers.js';
import { ScreenView } from '../src/view/screen_view.js';

// A 2D context that records clips, fills and images drawn.
function recordingContext() {
  const calls = [];
  let path = null;
  const context = {
    calls,
    save() {},
    restore() {},
    beginPath() {},
    rect(x, y, w, h) {
      path = [x, y, w, h];
    },
    clip() {
      calls.push(['clip', ...path]);
    },
    fillRect(...args) {
      calls.push(['fillRect', ...args]);
    },
    drawImage(image, ...args) {
      calls.push(['drawImage', image.name, ...args]);
    },
    translate() {},
    scale() {},
    moveTo() {},
    lineTo() {},
    closePath() {},
    fill() {},
    stroke() {},
  };
  return context;
}

// A view 1000 x 500 CSS pixels at a pixel ratio of 2, showing a 1600 x 1000 screen (aspect
// 1.6): the screen is drawn at (200, 0) in device pixels, one layer pixel to one device pixel.
function setUp({ animating = () => false, pointer = null } = {}) {
  const context = recordingContext();
  const canvas = { width: 2000, height: 1000, clientWidth: 1000, clientHeight: 500, getContext: () => context };
  const layers = new Layers(() => {}, () => {});
  layers.layers.full = { canvas: { name: 'full', width: 1600, height: 1000 }, box: { x: 0, y: 0, w: 1, h: 1 }, baseId: 1 };
  const frames = [];
  const view = new ScreenView(canvas, layers, {
    send: () => {},
    connected: () => false,
    drawnPointer: () => pointer?.(),
    animating,
    frames: { request: (step) => frames.push(step) },
  });
  // Runs the animation frame the view asked for.
  const nextFrame = () => {
    assert.equal(frames.length, 1, 'one animation frame asked for');
    frames.shift()();
  };
  return { view, context, frames, nextFrame, layers };
}

const WHOLE = ['fillRect', 0, 0, 2000, 1000];
const drewWhole = (calls) => calls.some((c) => c.join() === WHOLE.join());
const clips = (calls) => calls.filter((c) => c[0] === 'clip').map((c) => c.slice(1));

describe('the screen view', () => {
  it('draws a changed region at once, and only it (with a margin for the filter)', () => {
    const { view, context, frames } = setUp();
    let drawn = false;
    view.damage({ layer: 'full', rect: { x: 100, y: 50, w: 20, h: 10 } });
    view.whenDrawn(() => (drawn = true));
    assert.equal(drawn, true);
    assert.equal(frames.length, 0);
    assert.deepEqual(clips(context.calls), [[298, 48, 24, 14]]);
    assert.equal(drewWhole(context.calls), false);
    // The layer is drawn where the whole view has it, the clip keeping it to the region.
    assert.deepEqual(context.calls.find((c) => c[0] === 'drawImage'), ['drawImage', 'full', 200, 0, 1600, 1000]);
  });

  it('widens the part by what the filter reads where a layer is scaled up', () => {
    const { view, context, layers } = setUp();
    // A 100 x 100 region layer over a quarter of the screen's width and height: 400 x 250
    // device pixels, each of its pixels 4 wide and 2.5 tall; the filter reads two around.
    layers.layers.roi = { canvas: { name: 'roi', width: 100, height: 100 }, box: { x: 0.5, y: 0.5, w: 0.25, h: 0.25 }, baseId: 2 };
    view.damage({ layer: 'roi', rect: { x: 10, y: 20, w: 5, h: 4 } });
    // The region at (200 + 800 + 40, 500 + 50) to (1060, 560), and 8 device pixels around.
    assert.deepEqual(clips(context.calls), [[1032, 542, 36, 26]]);
  });

  it('draws the whole view at once for a new base image', () => {
    const { view, context, frames } = setUp();
    view.damage({ layer: 'full', rect: null });
    assert.equal(frames.length, 0);
    assert.deepEqual(clips(context.calls), []);
    assert.ok(drewWhole(context.calls));
  });

  const deferring = [
    ['while the camera moves', (s) => s.view.setCamera({ zoom: 2, cx: 0.5, cy: 0.5 })],
    ['while something animates (momentum)', (s) => (s.animating.on = true)],
    ['when the whole view is to be drawn in the next frame anyway', (s) => s.view.invalidate()],
  ];
  for (const [name, begin] of deferring) {
    it(`leaves changes to the next animation frame ${name}, and tells of them after it`, () => {
      const animating = { on: false };
      const s = setUp({ animating: () => animating.on });
      s.animating = animating;
      begin(s);
      s.context.calls.length = 0;
      let drawn = false;
      s.view.damage({ layer: 'full', rect: { x: 100, y: 50, w: 20, h: 10 } });
      s.view.damage({ layer: 'full', rect: null });
      s.view.whenDrawn(() => (drawn = true));
      assert.deepEqual(s.context.calls, []);
      assert.equal(drawn, false);
      s.nextFrame();
      assert.ok(drewWhole(s.context.calls));
      assert.deepEqual(clips(s.context.calls), []);
      assert.equal(drawn, true);
    });
  }

  it('draws at once again once a frame has passed without the camera moving', () => {
    const { view, context, frames, nextFrame } = setUp();
    view.setCamera({ zoom: 2, cx: 0.4, cy: 0.5 });
    nextFrame(); // the frame the move asked for
    const change = { layer: 'full', rect: { x: 700, y: 450, w: 20, h: 10 } };
    view.damage(change);
    assert.equal(frames.length, 1, 'the camera moved in the last frame: still deferred');
    nextFrame();
    context.calls.length = 0;
    view.damage(change);
    assert.equal(frames.length, 0);
    assert.equal(clips(context.calls).length, 1);
  });

  it('draws nothing for a region outside the zoomed view, and says so at once', () => {
    const { view, context, frames, nextFrame } = setUp();
    view.setCamera({ zoom: 4, cx: 0.1, cy: 0.1 });
    nextFrame();
    nextFrame();
    context.calls.length = 0;
    let drawn = false;
    view.damage({ layer: 'full', rect: { x: 1500, y: 900, w: 20, h: 10 } });
    view.whenDrawn(() => (drawn = true));
    assert.deepEqual(context.calls, []);
    assert.equal(frames.length, 0);
    assert.equal(drawn, true);
  });

  it('a region under the sharper region layer is drawn with both, the region layer on top', () => {
    const { view, context, layers } = setUp();
    layers.layers.roi = { canvas: { name: 'roi', width: 800, height: 500 }, box: { x: 0, y: 0, w: 0.25, h: 0.25 }, baseId: 2 };
    view.damage({ layer: 'full', rect: { x: 100, y: 50, w: 20, h: 10 } });
    assert.deepEqual(context.calls.filter((c) => c[0] === 'drawImage').map((c) => c[1]), ['full', 'roi']);
    context.calls.length = 0;
    // A region of the full layer away from the region layer draws only the full layer there.
    view.damage({ layer: 'full', rect: { x: 1000, y: 800, w: 20, h: 10 } });
    assert.deepEqual(context.calls.filter((c) => c[0] === 'drawImage').map((c) => c[1]), ['full']);
  });

  it("redraws where the trackpad's pointer was and where it is now, at once", () => {
    let at = { x: 0.25, y: 0.5 };
    const { view, context, frames } = setUp({ pointer: () => at });
    view.draw();
    context.calls.length = 0;
    at = { x: 0.5, y: 0.5 };
    view.pointerMoved();
    assert.equal(frames.length, 0);
    // The tip at (200 + 0.25 * 1600, 500) and then (200 + 0.5 * 1600, 500), device pixels.
    const [was, now] = clips(context.calls);
    assert.ok(was[0] <= 600 && was[0] + was[2] > 600 && was[1] <= 500 && was[1] + was[3] > 500, `${was}`);
    assert.ok(now[0] <= 1000 && now[0] + now[2] > 1000 && now[1] <= 500 && now[1] + now[3] > 500, `${now}`);
    // A change that touches the arrow is drawn with all of it (a clip through its edges would
    // smooth them otherwise than the whole view does).
    context.calls.length = 0;
    view.damage({ layer: 'full', rect: { x: 795, y: 495, w: 10, h: 10 } });
    const [part] = clips(context.calls);
    assert.ok(part[0] <= now[0] && part[1] <= now[1] && part[0] + part[2] >= now[0] + now[2] && part[1] + part[3] >= now[1] + now[3], `${part} holds ${now}`);
  });
});
