// The layers' bookkeeping under node: which decoded images are released, which frames are
// acknowledged, and which picture is on show across a reconnection (with stand-in canvases).
import assert from 'node:assert/strict';
import { describe, it } from 'node:test';

import { Layers } from '../src/view/layers.js';

// A decoder whose images record being closed; bytes [0] fail to decode.
function decoder() {
  const made = [];
  const decode = async (bytes) => {
    if (bytes[0] === 0) throw new Error('not an image');
    const bitmap = { width: 1, height: 1, closed: false, close() { this.closed = true; } };
    made.push(bitmap);
    return bitmap;
  };
  return { made, decode };
}

const patch = (id, ...firstBytes) => ({
  type: 'patch',
  id,
  layer: 'full',
  base: 1,
  regions: firstBytes.map((b) => ({ x: 0, y: 0, w: 1, h: 1, bytes: new Uint8Array([b]), mime: 'image/png' })),
});

// Pushes frames and resolves with the ids acknowledged once `count` have been.
function acknowledged(layers, count) {
  return new Promise((resolve) => {
    const ids = [];
    layers.onApplied = (id) => {
      ids.push(id);
      if (ids.length === count) resolve(ids);
    };
  });
}

describe('layers', () => {
  it('every decoded image is closed, also when another region of its frame failed', async () => {
    const cases = [
      ['all regions decode', [1, 2, 3]],
      ['the first region fails', [0, 2, 3]],
      ['a middle region fails', [1, 0, 3]],
      ['the last region fails', [1, 2, 0]],
    ];
    for (const [name, firstBytes] of cases) {
      const { made, decode } = decoder();
      const layers = new Layers(() => {}, () => {}, decode);
      const done = acknowledged(layers, 1);
      layers.push(patch(7, ...firstBytes), 7);
      assert.deepEqual(await done, [7], name);
      assert.equal(made.length, firstBytes.filter((b) => b !== 0).length, name);
      assert.ok(made.every((b) => b.closed), `${name}: an image was left open`);
    }
  });

  it("frames pushed before a reset are not acknowledged: their session is gone, and the next one numbers its own frames", async () => {
    // A frame of the old session still decoding when the new session begins; its image is
    // closed when the frame is done with, just before an acknowledgement would go out.
    let finishOld;
    const slow = new Promise((resolve) => (finishOld = resolve));
    let oldClosed;
    const oldDone = new Promise((resolve) => (oldClosed = resolve));
    const oldBitmap = { width: 1, height: 1, close: () => oldClosed() };
    const newBitmap = { width: 1, height: 1, close() {} };
    const layers = new Layers(() => {}, () => {}, (bytes) => (bytes[0] === 9 ? slow.then(() => oldBitmap) : Promise.resolve(newBitmap)));
    const acks = [];
    const newAcked = acknowledged(layers, 1);
    const record = layers.onApplied;
    layers.onApplied = (id) => {
      acks.push(id);
      record(id);
    };
    layers.push(patch(5, 9), 5);
    layers.reset();
    layers.push(patch(2, 1), 2);
    await newAcked;
    finishOld();
    await oldDone;
    assert.deepEqual(acks, [2]);
  });

  describe('across a reconnection', () => {
    // Stand-in canvases that remember what was painted into them, and a context that records
    // which canvases a draw shows.
    const canvases = [];
    const newCanvas = (width, height) => {
      const canvas = { width, height, painted: [], getContext: () => ({ drawImage: (bitmap) => canvas.painted.push(bitmap.name) }) };
      canvases.push(canvas);
      return canvas;
    };
    const image = (name) => ({ name, width: 4, height: 3, close() {} });
    const bytes = (name) => new Uint8Array([...name].map((c) => c.charCodeAt(0)));
    const decode = async (b) => image(String.fromCharCode(...b));
    const base = (id, name, layer = 'full') => ({ type: 'base', id, layer, box: { x: 0, y: 0, w: 1, h: 1 }, image: { bytes: bytes(name), mime: 'image/jpeg' } });
    const patchOf = (id, baseId, name) => ({ type: 'patch', id, layer: 'full', base: baseId, regions: [{ x: 0, y: 0, w: 1, h: 1, bytes: bytes(name), mime: 'image/jpeg' }] });
    const shown = (layers) => {
      const drawn = [];
      layers.draw({ drawImage: (canvas) => drawn.push(canvas.painted.join('+')) }, 0, 0, 100, 100);
      return drawn;
    };
    async function settle(layers, frames) {
      const done = acknowledged(layers, frames.length);
      for (const f of frames) layers.push(f, f.id);
      await done;
    }

    const cases = [
      { name: 'the same computer: the last picture stays until the new one', keepPicture: true, between: ['old+p'], after: ['new'] },
      { name: 'another computer: nothing of the last one shows', keepPicture: false, between: [], after: ['new'] },
    ];
    for (const c of cases) {
      it(c.name, async () => {
        const layers = new Layers(() => {}, () => {}, decode, newCanvas);
        await settle(layers, [base(1, 'old'), patchOf(2, 1, 'p')]);
        assert.deepEqual(shown(layers), ['old+p']);
        layers.reset({ keepPicture: c.keepPicture });
        assert.equal(layers.hasPicture, c.keepPicture);
        // The next session numbers its images afresh: its patch of "base 1" must not paint the
        // kept picture.
        await settle(layers, [patchOf(1, 1, 'stray')]);
        assert.deepEqual(shown(layers), c.between);
        await settle(layers, [base(1, 'new')]);
        assert.deepEqual(shown(layers), c.after);
      });
    }

    it('a second loss before the new picture keeps the same last picture', async () => {
      const layers = new Layers(() => {}, () => {}, decode, newCanvas);
      await settle(layers, [base(1, 'old')]);
      layers.reset({ keepPicture: true });
      layers.reset({ keepPicture: true });
      assert.deepEqual(shown(layers), ['old']);
      layers.reset();
      assert.deepEqual(shown(layers), []);
    });
  });
});

describe('layers, painting as images decode', () => {
  // Images that decode when the test says: decode(bytes) of [n] waits for finish(n). A stand-in
  // layer canvas records what is painted where; a base image "b" is 100 x 100.
  function setUp() {
    const waiting = new Map();
    const decode = (bytes) => {
      const n = bytes[0];
      if (n === 255) return { name: 'at once', width: 100, height: 100, close() {} };
      return new Promise((resolve, reject) => waiting.set(n, { resolve: () => resolve({ name: n, width: 100, height: 100, close() {} }), reject }));
    };
    const painted = [];
    const newCanvas = (width, height) => ({ width, height, getContext: () => ({ drawImage: (image, x, y, w, h) => painted.push([image.name, x, y, w, h]) }) });
    const changes = [];
    const applied = [];
    const layers = new Layers((id) => applied.push(id), (change) => changes.push(change), decode, newCanvas);
    // Lets image n decode and everything it sets off happen.
    const finish = async (...ns) => {
      for (const n of ns) {
        waiting.get(n).resolve();
        await new Promise((resolve) => setImmediate(resolve));
      }
    };
    return { layers, painted, changes, applied, finish, waiting };
  }
  const base = (id, n = 0, layer = 'full') => ({ type: 'base', id, layer, box: { x: 0, y: 0, w: 1, h: 1 }, image: { bytes: new Uint8Array([n]), mime: 'image/jpeg' } });
  const region = (n, x, y, w = 10, h = 10) => ({ x, y, w, h, bytes: new Uint8Array([n]), mime: 'image/jpeg' });
  const patch = (id, ...regions) => ({ type: 'patch', id, layer: 'full', base: 1, regions });

  // Each case: frames pushed after base 1 (image 0), the order images finish decoding, and the
  // order they must be painted in (by image) and frames applied in.
  const cases = [
    {
      name: 'images that do not overlap are painted as they decode, whatever came first',
      frames: [patch(2, region(1, 0, 0)), patch(3, region(2, 50, 50))],
      decodes: [2, 1],
      paints: [2, 1],
      applied: [3, 2],
    },
    {
      name: 'an image painted over one pushed before it waits for that one',
      frames: [patch(2, region(1, 0, 0)), patch(3, region(2, 5, 5))],
      decodes: [2, 1],
      paints: [1, 2],
      applied: [2, 3],
    },
    {
      name: "a frame's regions overlapping each other go in their order too; the rest do not wait",
      frames: [patch(2, region(1, 0, 0), region(2, 5, 0), region(3, 60, 60))],
      decodes: [3, 2, 1],
      paints: [3, 1, 2],
      applied: [2],
    },
    {
      name: 'a base image waits for everything pushed before it, and everything after waits for it',
      frames: [patch(2, region(1, 0, 0)), base(3, 2, 'roi'), patch(4, region(3, 80, 80))],
      decodes: [3, 2, 1],
      paints: [1, 2, 3],
      applied: [2, 3, 4],
    },
  ];
  for (const c of cases) {
    it(c.name, async () => {
      const { layers, painted, applied, finish } = setUp();
      layers.push(base(1), 1);
      await finish(0);
      painted.length = 0;
      applied.length = 0;
      for (const f of c.frames) layers.push(f, f.id);
      await finish(...c.decodes);
      assert.deepEqual(painted.map(([name]) => name), c.paints);
      assert.deepEqual(applied, c.applied);
    });
  }

  it('each painted region is told with where it went; a base image as the whole layer', async () => {
    const { layers, changes, finish } = setUp();
    layers.push(base(1), 1);
    await finish(0);
    layers.push(patch(2, region(1, 10, 20, 30, 40), region(2, 60, 0, 5, 5)), 2);
    await finish(2);
    assert.deepEqual(changes, [{ layer: 'full', rect: null }, { layer: 'full', rect: { x: 60, y: 0, w: 5, h: 5 } }]);
    await finish(1);
    assert.deepEqual(changes.at(-1), { layer: 'full', rect: { x: 10, y: 20, w: 30, h: 40 } });
  });

  it('an image decoded at once is painted before push() returns: nothing waits for a promise', async () => {
    const { layers, painted, applied, finish } = setUp();
    layers.push(base(1), 1);
    await finish(0);
    layers.push(patch(2, region(255, 0, 0)), 2);
    assert.deepEqual(painted.at(-1), ['at once', 0, 0, 10, 10]);
    assert.deepEqual(applied, [1, 2]);
  });

  it('a region that fails to decode leaves the rest of its frame painted, and the frame still acknowledged', async () => {
    const { layers, painted, applied, finish, waiting } = setUp();
    layers.push(base(1), 1);
    await finish(0);
    layers.push(patch(2, region(1, 0, 0), region(2, 50, 50)), 2);
    waiting.get(1).reject(new Error('not an image'));
    await finish(2);
    assert.deepEqual(painted.at(-1)[0], 2);
    assert.deepEqual(applied, [1, 2]);
    assert.equal(layers.lastError.message, 'not an image');
  });
});
