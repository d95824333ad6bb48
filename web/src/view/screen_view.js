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

export class ScreenView {
  // `send(command)` and `connected()` reach the session; `drawnPointer()` is the normalised
  // point where a pointer is drawn over the picture, or null.
  constructor(canvas, layers, { send, connected, drawnPointer, drawn = () => {} }) {
    this.canvas = canvas;
    this.context = canvas.getContext('2d', { alpha: false });
    this.layers = layers;
    this.send = send;
    this.connected = connected;
    this.drawnPointer = drawnPointer;
    this.drawn = drawn;
    this.camera = { zoom: 1, cx: 0.5, cy: 0.5 };
    this.aspect = 16 / 10;
    this.monitor = null;
    this.lastView = '';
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

  invalidate() {
    if (this.frameRequested) return;
    this.frameRequested = true;
    requestAnimationFrame(() => {
      this.frameRequested = false;
      this.draw();
    });
  }

  draw() {
    const dpr = this.canvas.width / this.viewW;
    const c = this.context;
    c.fillStyle = '#101418';
    c.fillRect(0, 0, this.canvas.width, this.canvas.height);
    const l = this.layout;
    c.imageSmoothingEnabled = true;
    c.imageSmoothingQuality = 'high';
    this.layers.draw(c, l.ox * dpr, l.oy * dpr, l.dw * dpr, l.dh * dpr);
    const pointer = this.drawnPointer();
    if (pointer && this.layers.hasPicture) {
      const { px, py } = toWindow(l, pointer.x, pointer.y);
      drawArrow(c, px * dpr, py * dpr, 1.4 * dpr);
    }
    this.drawn();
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
    this.camera = clampCamera(camera, this.viewW, this.viewH, this.aspect);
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
