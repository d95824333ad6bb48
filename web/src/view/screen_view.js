// The canvas that shows the remote screen: its camera, its size in device pixels, drawing the
// layers (and the trackpad's pointer), and the "view" the host streams for what it shows.

import { commands } from '../protocol/messages.js';
import { backingSize, clampCamera, follow, layout, panBy, toScreen, toWindow, viewFor, zoomAbout } from './viewport.js';

const $ = (id) => document.getElementById(id);

// An arrow pointer with its tip at (x, y), device pixels.
function drawArrow(c, x, y, scale) {
  c.save();
  c.translate(x, y);
  c.scale(scale, scale);
  c.beginPath();
  c.moveTo(0, 0);
  c.lineTo(0, 17);
  c.lineTo(4.5, 13);
  c.lineTo(7.5, 19.5);
  c.lineTo(10.5, 18);
  c.lineTo(7.5, 12);
  c.lineTo(13, 12);
  c.closePath();
  c.fillStyle = '#fff';
  c.strokeStyle = '#000';
  c.lineWidth = 1.2;
  c.fill();
  c.stroke();
  c.restore();
}

const overlap = (a, b) => a.x < b.x + b.w && b.x < a.x + a.w && a.y < b.y + b.h && b.y < a.y + a.h;

function union(a, b) {
  const x = Math.min(a.x, b.x);
  const y = Math.min(a.y, b.y);
  return { x, y, w: Math.max(a.x + a.w, b.x + b.w) - x, h: Math.max(a.y + a.h, b.y + b.h) - y };
}

// Where drawArrow's arrow lies, device pixels, with room for its stroke.
function arrowBounds(x, y, scale) {
  return { x: Math.floor(x - 2 * scale), y: Math.floor(y - 2 * scale), w: Math.ceil(18 * scale), h: Math.ceil(25 * scale) };
}

const pageFrames = { request: (step) => requestAnimationFrame(step) };

export class ScreenView {
  // `send(command)` and `connected()` reach the session; `drawnPointer()` is the normalised
  // point where a pointer is drawn over the picture, or null; `animating()` whether something
  // moves the view or the picture frame by frame (momentum); `frames` ({ request(step) }) gives
  // the browser's animation frames.
  //
  // What changes in the picture is drawn at once, just the part that changed, while nothing moves
  // the view. While the camera moves (a pinch, a pan, a zoom) or something animates, the whole
  // view is drawn once per animation frame instead, with every change since the last.
  constructor(canvas, layers, { send, connected, drawnPointer, animating = () => false, frames = pageFrames }) {
    this.canvas = canvas;
    // Low latency where the browser offers it: drawn pixels go to the screen without waiting for
    // the page's next frame.
    this.context = canvas.getContext('2d', { alpha: false, desynchronized: true });
    this.layers = layers;
    this.send = send;
    this.connected = connected;
    this.drawnPointer = drawnPointer;
    this.animating = animating;
    this.frames = frames;
    this.camera = { zoom: 1, cx: 0.5, cy: 0.5 };
    this.aspect = 16 / 10;
    this.monitor = null;
    this.lastView = '';
    this.frameRequested = false; // an animation frame is asked for
    this.dirty = false; // the whole view is to be drawn in it
    this.cameraMoved = false; // since the last time the whole view was drawn
    this.moving = false; // the camera moved in the last animation frame
    this.afterFrame = []; // to call once the whole view has been drawn
    this.arrow = null; // where the pointer's arrow was drawn, device pixels
  }

  get viewW() {
    return this.canvas.clientWidth || 1;
  }

  get viewH() {
    return this.canvas.clientHeight || 1;
  }

  get layout() {
    return layout(this.camera, this.viewW, this.viewH, this.aspect);
  }

  resize() {
    const bar = $('bar');
    // On phones whose keyboard overlays the page, keep the bar above it.
    const vv = window.visualViewport;
    const covered = vv ? Math.max(0, Math.round(window.innerHeight - vv.height - vv.offsetTop)) : 0;
    bar.style.transform = covered ? `translateY(${-covered}px)` : '';
    const floating = matchMedia('(min-width: 900px) and (hover: hover)').matches;
    $('stage').style.bottom = floating && !covered ? '0px' : `${bar.offsetHeight + covered}px`;
    document.documentElement.style.setProperty('--bar-height', `${bar.offsetHeight + covered}px`);
    const dpr = window.devicePixelRatio || 1;
    const { w, h } = backingSize(this.canvas.getBoundingClientRect(), dpr, this.devicePixels);
    if (this.canvas.width !== w || this.canvas.height !== h) {
      this.canvas.width = w;
      this.canvas.height = h;
    }
    this.setCamera(this.camera);
  }

  // The browser's count of the device pixels the canvas covers (see backingSize).
  watchDevicePixels() {
    if (typeof ResizeObserver !== 'function') return;
    const observer = new ResizeObserver((entries) => {
      const box = entries[entries.length - 1].devicePixelContentBoxSize?.[0];
      if (!box) return;
      // Hidden (the host list shows instead): keep the rounded size until it shows again.
      const next = box.inlineSize && box.blockSize ? { w: box.inlineSize, h: box.blockSize } : null;
      if (next?.w === this.devicePixels?.w && next?.h === this.devicePixels?.h) return;
      this.devicePixels = next;
      this.resize();
    });
    try {
      observer.observe(this.canvas, { box: 'device-pixel-content-box' });
    } catch {
      observer.disconnect(); // an engine without that box keeps the rounded size
    }
  }

  // Draws the whole view in the next animation frame.
  invalidate() {
    this.dirty = true;
    this.requestFrame();
  }

  requestFrame() {
    if (this.frameRequested) return;
    this.frameRequested = true;
    this.frames.request(() => this.composite());
  }

  composite() {
    this.frameRequested = false;
    // The camera has stopped once a frame passes without a move: one more frame tells.
    this.moving = this.cameraMoved;
    this.cameraMoved = false;
    if (this.dirty) {
      this.dirty = false;
      this.draw();
    }
    for (const callback of this.afterFrame.splice(0)) callback();
    if (this.moving) this.requestFrame();
  }

  // Whether changes wait for the next animation frame: one is due anyway (while the camera moves
  // one always is, until a frame passes without a move), or something animates.
  get deferring() {
    return this.frameRequested || this.animating();
  }

  // A part of a layer was painted (see Layers: `rect` in the layer's pixels, or null for all of
  // it, which may also have moved): draws that part of the view now, or leaves it to the next
  // animation frame while the view moves.
  damage({ layer, rect }) {
    if (this.deferring) this.invalidate();
    else if (!rect) this.draw();
    else {
      const part = this.partOf(layer, rect);
      if (part) this.draw(part);
    }
  }

  // Calls `callback` once everything changed so far is on the canvas: now, or after the next
  // animation frame draws it.
  whenDrawn(callback) {
    if (this.frameRequested) this.afterFrame.push(callback);
    else callback();
  }

  // The pointer drawn over the picture moved (or went, or came): where it was and where it is
  // are drawn again, now or in the next animation frame.
  pointerMoved() {
    if (this.deferring) {
      this.invalidate();
      return;
    }
    const before = this.arrow;
    const now = this.arrowAt();
    if (before) this.draw(before);
    if (now && !(before && now.x === before.x && now.y === before.y)) this.draw(now);
    this.arrow = now;
  }

  // Where a layer's `rect` (in its pixels) shows on the canvas: whole device pixels, with a
  // margin for the smoothing filter (which reads two layer pixels around each, wider than two
  // device pixels where the layer is scaled up), within the canvas; null where it does not show.
  partOf(kind, rect) {
    const layer = this.layers.shown(kind);
    if (!layer) return null;
    const dpr = this.canvas.width / this.viewW;
    const l = this.layout;
    const { x, y, w, h } = layer.box;
    const sx = (w * l.dw * dpr) / layer.canvas.width;
    const sy = (h * l.dh * dpr) / layer.canvas.height;
    const left = (l.ox + x * l.dw) * dpr;
    const top = (l.oy + y * l.dh) * dpr;
    const margin = Math.ceil(2 * Math.max(1, sx, sy));
    const x0 = Math.max(0, Math.floor(left + rect.x * sx) - margin);
    const y0 = Math.max(0, Math.floor(top + rect.y * sy) - margin);
    const x1 = Math.min(this.canvas.width, Math.ceil(left + (rect.x + rect.w) * sx) + margin);
    const y1 = Math.min(this.canvas.height, Math.ceil(top + (rect.y + rect.h) * sy) + margin);
    return x1 > x0 && y1 > y0 ? { x: x0, y: y0, w: x1 - x0, h: y1 - y0 } : null;
  }

  // Where the pointer's arrow goes now, device pixels, or null when none is drawn.
  arrowAt() {
    const pointer = this.drawnPointer();
    if (!pointer || !this.layers.hasPicture) return null;
    const dpr = this.canvas.width / this.viewW;
    const { px, py } = toWindow(this.layout, pointer.x, pointer.y);
    return { ...arrowBounds(px * dpr, py * dpr, 1.4 * dpr), px: px * dpr, py: py * dpr, scale: 1.4 * dpr };
  }

  // Draws the view, or only `part` of it (device pixels), exactly as drawing it all would.
  draw(part = null) {
    const dpr = this.canvas.width / this.viewW;
    const c = this.context;
    const arrow = this.arrowAt();
    // A clip through the arrow would smooth its edges otherwise than drawing it whole: a part
    // that touches it takes all of it.
    if (part && arrow && overlap(part, arrow)) part = union(part, arrow);
    c.save();
    const area = part ?? { x: 0, y: 0, w: this.canvas.width, h: this.canvas.height };
    if (part) {
      c.beginPath();
      c.rect(part.x, part.y, part.w, part.h);
      c.clip();
    }
    c.fillStyle = '#101418';
    c.fillRect(area.x, area.y, area.w, area.h);
    const l = this.layout;
    c.imageSmoothingEnabled = true;
    c.imageSmoothingQuality = 'high';
    this.layers.draw(c, l.ox * dpr, l.oy * dpr, l.dw * dpr, l.dh * dpr, part);
    if (arrow) drawArrow(c, arrow.px, arrow.py, arrow.scale);
    c.restore();
    if (!part) this.arrow = arrow;
  }

  // The host streams the visible part at the window's pixel density (sharp when zoomed).
  sendView(force = false) {
    if (!this.connected()) return;
    const dpr = window.devicePixelRatio || 1;
    const { rect, pw, ph } = viewFor(this.layout, this.viewW, this.viewH, dpr);
    const command = commands.view(rect, pw, ph);
    const text = JSON.stringify(command);
    if (!force && text === this.lastView) return;
    const now = performance.now();
    // During a pinch the view settles: send at most ten a second, and the last one at the end.
    clearTimeout(this.viewTimer);
    if (!force && now - (this.lastViewAt ?? 0) < 100) {
      this.viewTimer = setTimeout(() => this.sendView(), 100);
      return;
    }
    this.lastView = text;
    this.lastViewAt = now;
    this.send(command);
  }

  setCamera(camera) {
    const next = clampCamera(camera, this.viewW, this.viewH, this.aspect);
    const now = this.camera;
    if (next.zoom !== now.zoom || next.cx !== now.cx || next.cy !== now.cy) this.cameraMoved = true;
    this.camera = next;
    this.sendView();
    this.invalidate();
  }

  // The monitor the host streams ({ w, h } pixels, or null while unknown) and its aspect ratio,
  // when it has a usable one.
  setMonitor(monitor, aspect) {
    this.monitor = monitor;
    if (aspect) this.aspect = aspect;
    this.camera = clampCamera(this.camera, this.viewW, this.viewH, this.aspect);
    this.sendView(true);
    this.invalidate();
  }

  // Zooms by `factor` about window point (x, y), then moves the picture by (dx, dy).
  zoomBy(factor, x, y, dx = 0, dy = 0) {
    this.setCamera(zoomAbout(this.camera, factor, x, y, dx, dy, this.viewW, this.viewH, this.aspect));
  }

  panBy(dx, dy) {
    this.setCamera(panBy(this.camera, dx, dy, this.viewW, this.viewH, this.aspect));
  }

  // Moves the camera as little as it takes to show a screen rectangle (see follow).
  bringIntoView(rect, options) {
    this.setCamera(follow(this.camera, rect, this.viewW, this.viewH, this.aspect, options));
  }

  followCaret(caret) {
    const small = Math.min(this.viewW, this.viewH) < 600;
    this.bringIntoView(caret, { margin: 32, minHeight: small ? 20 : 0 });
  }

  // A window point (CSS pixels in the canvas) as a normalised screen point, kept on the screen.
  screenPoint(x, y) {
    const p = toScreen(this.layout, x, y);
    return { x: Math.min(1, Math.max(0, p.x)), y: Math.min(1, Math.max(0, p.y)) };
  }

  // One pixel of the computer's screen, as a fraction of its width and height (a small fraction
  // while the screen's size is not known).
  pixelSize() {
    const w = this.monitor?.w > 0 ? this.monitor.w : 1000;
    const h = this.monitor?.h > 0 ? this.monitor.h : 1000;
    return { x: 1.5 / w, y: 1.5 / h };
  }
}
