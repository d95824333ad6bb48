// The pictures a host streams, kept as one canvas per layer: the full screen and, while zoomed,
// the sharper region ("roi"). Base images replace a layer; patches paint regions into it.
//
// Every image of a frame starts decoding as soon as the frame is pushed, and is painted into its
// layer as soon as it is decoded and nothing pushed before it still waits to paint the same
// pixels: images that do not overlap go in as they come, so one slow image holds up only what
// lies on it, and what ends up in a layer is what painting in arrival order would leave. Each
// painted part is told (onChange) so that the view can draw just that; each frame is told
// (onApplied) once all of it is in its layer or given up.

import { trace } from '../trace.js';
import { imageDecoder } from './decode.js';

const overlaps = (a, b) => a.x < b.x + b.w && b.x < a.x + a.w && a.y < b.y + b.h && b.y < a.y + a.h;

export class Layers {
  // onApplied(frameId, painted): once per frame, after all of it is in its layer (or given up:
  // `painted` says whether any of it went in), unless the layers were reset in the meantime.
  // onChange({ layer, rect }): a part of layer `layer` was painted, `rect` in that layer's
  // pixels, or null when the layer was replaced (a base image: its place, and whether the region
  // layer still shows, may have changed too). decode(bytes, mime): an image (ImageBitmap,
  // ImageData, VideoFrame or anything else drawImage takes), or a promise of one.
  constructor(onApplied, onChange, decode = imageDecoder(), newCanvas = makeCanvas) {
    this.onApplied = onApplied;
    this.onChange = onChange;
    this.decode = decode;
    this.newCanvas = newCanvas;
    this.layers = {}; // kind -> { canvas, box, baseId, background }
    this.kept = null; // the last session's full layer, on show until this one's arrives
    this.waiting = []; // images not yet painted, in the order they were pushed
    this.framesApplied = 0;
    this.lastError = null;
  }

  // Forgets the session's layers. With `keepPicture` (the same computer again, after a lost
  // connection) its last full picture stays on show, never painted on, until the next session's
  // first full image replaces it, so the screen does not go blank in between.
  reset({ keepPicture = false } = {}) {
    const full = this.layers.full?.box ? this.layers.full : this.kept;
    this.kept = keepPicture ? full : null;
    this.layers = {};
    // Images still decoding belong to a session that is gone: they are closed when they come,
    // and their frames never acknowledged (the next session numbers its frames afresh).
    this.waiting = [];
  }

  push(frame, id) {
    const sources = frame?.type === 'base' ? [frame.image] : frame?.type === 'patch' ? frame.regions : [];
    const entry = { frame, id, left: sources.length, painted: 0, generation: this.layers };
    if (!sources.length) {
      this.finished(entry);
      return;
    }
    const images = sources.map((source, index) => {
      const item = { entry, index, layer: frame.layer, rect: frame.type === 'patch' ? source : null, state: 'decoding', image: null };
      this.waiting.push(item);
      return { item, source };
    });
    for (const { item, source } of images) {
      let decoded;
      try {
        decoded = this.decode(source.bytes, source.mime);
      } catch (e) {
        this.decoded(item, null, e);
        continue;
      }
      if (typeof decoded?.then === 'function') decoded.then((image) => this.decoded(item, image, null), (e) => this.decoded(item, null, e));
      else this.decoded(item, decoded, null, false);
    }
    this.paintReady();
  }

  decoded(item, image, error, paint = true) {
    trace.mark('decoded', { frame: item.entry.id, region: item.index });
    if (item.entry.generation !== this.layers) {
      image?.close?.();
      return;
    }
    item.state = error ? 'failed' : 'ready';
    item.image = image;
    if (error) this.lastError = error;
    if (paint) this.paintReady();
  }

  // Paints, in order, every decoded image that no image pushed before it (and still waiting)
  // overlaps in the same layer. A base image goes in order with everything: it may move its
  // layer, and a full one may take the region layer away.
  paintReady() {
    for (let i = 0; i < this.waiting.length; i++) {
      const item = this.waiting[i];
      if (item.state === 'decoding') continue;
      let held = false;
      for (let j = 0; j < i && !held; j++) {
        const before = this.waiting[j];
        held = !item.rect || !before.rect || (before.layer === item.layer && overlaps(item.rect, before.rect));
      }
      if (held) continue;
      this.waiting.splice(i--, 1);
      this.paint(item);
    }
  }

  paint(item) {
    const { entry } = item;
    let change = null;
    try {
      if (item.state === 'ready') change = entry.frame.type === 'base' ? this.paintBase(entry.frame, item.image) : this.paintRegion(entry.frame, item.rect, item.image);
    } catch (e) {
      this.lastError = e;
    } finally {
      item.image?.close?.();
      item.image = null;
    }
    if (change) {
      entry.painted++;
      this.onChange(change);
    }
    if (--entry.left === 0) this.finished(entry);
  }

  finished(entry) {
    if (entry.painted) {
      this.framesApplied++;
      trace.mark('applied', { frame: entry.id });
    }
    // A frame from before a reset belongs to a session that is gone: the next session numbers
    // its frames afresh, and this id would acknowledge one of those.
    if (entry.generation === this.layers) this.onApplied(entry.id, entry.painted > 0);
  }

  paintBase(frame, image) {
    // (A VideoFrame, from ImageDecoder, has its size as displayWidth and displayHeight.)
    const width = image.displayWidth ?? image.width;
    const height = image.displayHeight ?? image.height;
    let layer = this.layers[frame.layer];
    if (!layer) layer = this.layers[frame.layer] = { canvas: this.newCanvas(width, height) };
    const { canvas } = layer;
    if (canvas.width !== width || canvas.height !== height) {
      canvas.width = width;
      canvas.height = height;
    }
    drawInto(canvas.getContext('2d'), image, 0, 0, width, height);
    Object.assign(layer, { box: frame.box, baseId: frame.id, background: frame.background });
    // A full layer that is no backdrop means the host has left the zoomed region behind.
    if (frame.layer === 'full' && !frame.background) delete this.layers.roi;
    if (frame.layer === 'full') this.kept = null;
    return { layer: frame.layer, rect: null };
  }

  paintRegion(frame, rect, image) {
    const layer = this.layers[frame.layer];
    if (!layer || layer.baseId !== frame.base) return null; // a patch of an image we no longer hold
    drawInto(layer.canvas.getContext('2d'), image, rect.x, rect.y, rect.w, rect.h);
    return { layer: frame.layer, rect: { x: rect.x, y: rect.y, w: rect.w, h: rect.h } };
  }

  // The layer shown as `kind`: the kept picture stands in for the full layer until it comes.
  shown(kind) {
    const layer = kind === 'full' && this.kept ? this.kept : this.layers[kind];
    return layer?.box ? layer : null;
  }

  // Draws the layers into a 2D context where the screen occupies (ox, oy, dw, dh), device
  // pixels. With `part` ({ x, y, w, h }, device pixels), the context's clip, layers that do not
  // reach it are left out; the others are drawn whole (the clip keeps the work to the part), as
  // a source rectangle cut around the part would be filtered a shade differently at its edges.
  draw(context, ox, oy, dw, dh, part = null) {
    for (const kind of ['full', 'roi']) {
      const layer = this.shown(kind);
      if (!layer) continue;
      const { x, y, w, h } = layer.box;
      const to = { x: ox + x * dw, y: oy + y * dh, w: w * dw, h: h * dh };
      if (part && !overlaps(part, to)) continue;
      context.drawImage(layer.canvas, to.x, to.y, to.w, to.h);
    }
  }

  get hasPicture() {
    return Boolean(this.layers.full || this.kept);
  }
}

// Puts an image at (x, y, w, h) of a layer: decoded pixels (ImageData, opaque: see decode.js)
// as they are where they fit exactly, anything else drawn.
function drawInto(context, image, x, y, w, h) {
  if (typeof ImageData !== 'undefined' && image instanceof ImageData) {
    if (image.width === w && image.height === h) {
      context.putImageData(image, x, y);
      return;
    }
    const scratch = makeCanvas(image.width, image.height);
    scratch.getContext('2d').putImageData(image, 0, 0);
    context.drawImage(scratch, x, y, w, h);
    return;
  }
  context.drawImage(image, x, y, w, h);
}

function makeCanvas(width, height) {
  if (typeof OffscreenCanvas !== 'undefined') return new OffscreenCanvas(width, height);
  const canvas = document.createElement('canvas');
  canvas.width = width;
  canvas.height = height;
  return canvas;
}
