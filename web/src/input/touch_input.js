// What touch gestures do: in touch mode a finger acts where it lands (a tap clicks there, a
// swipe scrolls, or pans a zoomed view); in trackpad mode strokes move the computer's pointer by
// their length and taps click where that pointer is. The pointer trackpad mode draws follows the
// computer's reports of it, once they have caught up with the moves sent. Nothing of the page
// but what is handed in: it runs under node with a stand-in view.

import { commands } from '../protocol/messages.js';
import { Gestures, TUNING, momentum } from './gestures.js';
import { PointerEcho } from './pointer_echo.js';

// The page's ring under a long press (and the buzz it starts with), and its animation frames.
const pageHold = {
  show(x, y) {
    const ring = document.getElementById('hold-ring');
    ring.style.left = `${x}px`;
    ring.style.top = `${y}px`;
    ring.hidden = false;
    navigator.vibrate?.(12);
  },
  hide() {
    document.getElementById('hold-ring').hidden = true;
  },
};
const pageFrames = { request: (step) => requestAnimationFrame(step), cancel: (id) => cancelAnimationFrame(id) };

// The gestures' actions (see gestures.js), each done by `input`, a TouchInput.
const ACTIONS = {
  tap(input, a) {
    const { view } = input;
    if (a.count === 2 && input.doubleTapZooms) {
      view.zoomBy(3 / view.camera.zoom, a.x, a.y, view.viewW / 2 - a.x, view.viewH / 2 - a.y);
      return;
    }
    input.send(commands.click('left', input.target(a)));
  },
  hold(input, a) {
    input.hold.show(a.x, a.y);
  },
  longTap(input, a) {
    input.hideHold();
    input.send(commands.click('right', input.target(a)));
  },
  twoFingerTap(input, a) {
    input.send(commands.click('right', input.target(a)));
  },
  dragStart(input, a) {
    input.hideHold();
    input.pointerActive = true;
    input.dragFrom = { x: a.x, y: a.y };
    input.send(commands.button('left', true, input.target(a)));
  },
  dragMove(input, a) {
    if (input.trackpad) input.movePointerBy(a.x - input.dragFrom.x, a.y - input.dragFrom.y, 1);
    else input.send(commands.move(...Object.values(input.view.screenPoint(a.x, a.y))));
    input.dragFrom = { x: a.x, y: a.y };
  },
  dragEnd(input, a) {
    input.pointerActive = false;
    input.send(commands.button('left', false, input.target(a)));
  },
  swipe(input, a) {
    input.stopMomentum();
    input.swipeKind ??= input.trackpad ? 'pointer' : input.view.camera.zoom > 1.01 ? 'pan' : 'scroll';
    input.swipeBy(input.swipeKind, a.dx, a.dy);
  },
  swipeEnd(input, a) {
    if (input.swipeKind !== 'pointer') input.startMomentum(input.swipeKind, a.vx, a.vy);
    input.swipeKind = undefined;
    input.pointerActive = false;
  },
  pinch(input, a) {
    input.stopMomentum();
    input.view.zoomBy(a.factor, a.x, a.y, a.dx, a.dy);
  },
  pinchEnd(input) {
    input.view.sendView();
  },
  scroll(input, a) {
    input.stopMomentum();
    input.swipeBy('scroll', a.dx, a.dy);
  },
  scrollEnd(input, a) {
    input.startMomentum('scroll', a.vx, a.vy);
  },
};

export class TouchInput {
  // `view`: the ScreenView; `send(command)` sends to the computer; `hold`: { show(x, y), hide() }
  // the sign of a long press; `frames`: { request(step), cancel(id) } for momentum.
  constructor(view, send, { hold = pageHold, frames = pageFrames } = {}) {
    this.view = view;
    this.send = send;
    this.hold = hold;
    this.frames = frames;
    this.mode = 'touch'; // or 'trackpad'
    this.cursor = null; // {x, y} normalised, as the host reports it
    this.pointer = { x: 0.5, y: 0.5 }; // the trackpad pointer
    this.pointerEcho = new PointerEcho();
    this.pointerActive = false; // a stroke or drag moves the pointer: reports wait
    this.momentum = null;
    this.gestures = new Gestures((action) => this.gesture(action), TUNING, { waitsForDoubleTap: () => this.doubleTapZooms });
  }

  get trackpad() {
    return this.mode === 'trackpad';
  }

  // In touch mode on the whole screen a double tap zooms in; elsewhere it is a double click.
  get doubleTapZooms() {
    return this.mode === 'touch' && this.view.camera.zoom < 1.5;
  }

  gesture(action) {
    ACTIONS[action.type]?.(this, action);
  }

  // Where a gesture at a window point acts: there in touch mode, at the pointer (null) with a
  // trackpad.
  target(a) {
    return this.trackpad ? null : this.view.screenPoint(a.x, a.y);
  }

  toggleMode() {
    this.mode = this.trackpad ? 'touch' : 'trackpad';
    if (this.cursor) this.pointer = { x: this.cursor.x, y: this.cursor.y };
    this.pointerEcho.forget();
    this.view.invalidate();
  }

  // The computer's report of where its pointer is.
  cursorAt(x, y, visible) {
    if (!Number.isFinite(x) || !Number.isFinite(y)) return;
    this.cursor = { x, y, visible };
    if (!this.pointerActive && this.pointerEcho.take(x, y, performance.now(), this.view.pixelSize())) this.pointer = { x, y };
    if (this.trackpad) this.view.pointerMoved();
  }

  swipeBy(kind, dx, dy) {
    if (kind === 'pan') this.view.panBy(dx, dy);
    else if (kind === 'scroll') this.send(commands.scroll(-dx, -dy));
    else this.movePointerBy(dx, dy, Math.hypot(dx, dy));
  }

  // Trackpad: relative motion, faster for quick strokes; the view keeps the pointer in sight.
  movePointerBy(dx, dy, stroke) {
    const l = this.view.layout;
    const gain = Math.min(3, 1 + stroke / 25);
    this.pointerActive = true;
    this.pointer = {
      x: Math.min(0.9999, Math.max(0, this.pointer.x + (dx * gain) / l.dw)),
      y: Math.min(0.9999, Math.max(0, this.pointer.y + (dy * gain) / l.dh)),
    };
    this.send(commands.move(this.pointer.x, this.pointer.y));
    this.pointerEcho.sent(this.pointer.x, this.pointer.y, performance.now());
    if (this.view.camera.zoom > 1.01) this.view.bringIntoView({ ...this.pointer, w: 0, h: 0 }, { margin: 48 });
    this.view.pointerMoved();
  }

  startMomentum(kind, vx, vy) {
    this.stopMomentum();
    const m = momentum(vx, vy);
    let last = performance.now();
    const step = (now) => {
      const d = m.step(now - last);
      last = now;
      if (!d || this.momentum !== handle) return;
      this.swipeBy(kind, d.dx, d.dy);
      handle.frame = this.frames.request(step);
    };
    const handle = { frame: this.frames.request(step) };
    this.momentum = handle;
  }

  stopMomentum() {
    if (this.momentum) this.frames.cancel(this.momentum.frame);
    this.momentum = null;
  }

  hideHold() {
    this.hold.hide();
  }
}
