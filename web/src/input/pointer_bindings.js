// The screen's pointer events. A computer's mouse goes to the computer as it is (buttons, moves
// once per animation frame, the wheel, Ctrl + wheel zooming the view); fingers and pens go
// through the gesture machine, whose time-outs (a long press, a tap that may begin a double tap)
// are ticked here.

import { commands } from '../protocol/messages.js';
import { TUNING } from './gestures.js';
import { buttonChanges } from './mouse.js';

export class PointerBindings {
  // `touch`: the TouchInput; `view`: the ScreenView; `keyboard`: the KeyboardInput, which keeps
  // the focus while typing; `send(command)` sends to the computer.
  constructor(canvas, { touch, view, keyboard, send }) {
    this.canvas = canvas;
    this.touch = touch;
    this.view = view;
    this.keyboard = keyboard;
    this.send = send;
    this.mouseButtons = 0; // a computer's mouse buttons held, as a PointerEvent.buttons mask
  }

  bind() {
    const canvas = this.canvas;
    canvas.addEventListener('pointerdown', (e) => this.down(e));
    canvas.addEventListener('pointermove', (e) => this.move(e));
    canvas.addEventListener('pointerup', (e) => this.end(e));
    canvas.addEventListener('pointercancel', (e) => this.end(e));
    canvas.addEventListener('contextmenu', (e) => e.preventDefault());
    canvas.addEventListener('wheel', (e) => this.wheel(e), { passive: false });
  }

  local(e) {
    const r = this.canvas.getBoundingClientRect();
    return [e.clientX - r.left, e.clientY - r.top];
  }

  // The computer's mouse: every event brings the held buttons to its mask.
  pressMouseButtons(e, x, y) {
    const held = e.type === 'pointercancel' ? 0 : e.buttons;
    for (const [name, down] of buttonChanges(this.mouseButtons, held)) {
      this.send(commands.button(name, down, this.view.screenPoint(x, y)));
    }
    this.mouseButtons = held;
  }

  down(e) {
    e.preventDefault();
    this.canvas.setPointerCapture?.(e.pointerId);
    // The prevented default no longer moves the focus here: take it back from a button or
    // panel clicked before, or a computer's keys would stay with that instead of the screen.
    if (!this.keyboard.typing && document.activeElement !== document.body) document.activeElement?.blur?.();
    const [x, y] = this.local(e);
    if (e.pointerType === 'mouse') {
      this.pressMouseButtons(e, x, y);
      if (this.keyboard.typing) this.keyboard.focus();
      return;
    }
    const gestures = this.touch.gestures;
    gestures.down(e.pointerId, x, y, e.timeStamp);
    clearTimeout(this.holdTimer);
    this.holdTimer = setTimeout(() => gestures.tick(performance.now()), TUNING.holdMs + 5);
  }

  move(e) {
    if (e.pointerType === 'mouse') {
      this.moveMouse(e);
      return;
    }
    for (const c of e.getCoalescedEvents?.() ?? [e]) {
      const [cx, cy] = this.local(c);
      this.touch.gestures.move(e.pointerId, cx, cy, c.timeStamp || e.timeStamp);
    }
  }

  moveMouse(e) {
    const [x, y] = this.local(e);
    // Buttons change during a move only while one pressed here is held (a press elsewhere
    // dragged in is not the computer's).
    if (this.mouseButtons && e.buttons !== this.mouseButtons) this.pressMouseButtons(e, x, y);
    this.mouseAt = this.view.screenPoint(x, y);
    if (this.mouseQueued) return;
    this.mouseQueued = true;
    requestAnimationFrame(() => {
      this.mouseQueued = false;
      this.send(commands.move(this.mouseAt.x, this.mouseAt.y));
    });
  }

  end(e) {
    const [x, y] = this.local(e);
    if (e.pointerType === 'mouse') {
      this.pressMouseButtons(e, x, y);
      return;
    }
    const gestures = this.touch.gestures;
    clearTimeout(this.holdTimer);
    if (e.type === 'pointercancel') {
      this.touch.hideHold();
      gestures.cancel();
    } else gestures.up(e.pointerId, x, y, e.timeStamp);
    // A tap that may begin a double tap is let go once no second tap can follow.
    clearTimeout(this.tapTimer);
    const due = gestures.tapDue;
    if (due !== null) this.tapTimer = setTimeout(() => gestures.tick(performance.now()), Math.max(0, due - performance.now()) + 5);
  }

  wheel(e) {
    e.preventDefault();
    const [x, y] = this.local(e);
    const unit = e.deltaMode === 1 ? 40 / 3 : e.deltaMode === 2 ? this.view.viewH : 1;
    if (e.ctrlKey) {
      // Pinch on a laptop's touchpad, or Ctrl + wheel: zoom the view, not the page.
      this.view.zoomBy(Math.exp((-e.deltaY * unit) / 200), x, y);
      return;
    }
    this.send(commands.scroll(e.deltaX * unit * 0.4, e.deltaY * unit * 0.4));
  }
}
