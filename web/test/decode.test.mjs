// Which way each image of a frame is decoded, with a stand-in page: small opaque PNGs here and at
// once, everything else by the browser, through WebCodecs' ImageDecoder for the types it takes
// (falling back to a Blob where it fails) and through createImageBitmap on a Blob otherwise.
import assert from 'node:assert/strict';
import { describe, it } from 'node:test';

import { imageDecoder } from '../src/view/decode.js';
import { makePng } from './png_files.mjs';

// A page whose decoders record their use; ImageDecoder (when `webCodecs`) takes `types`, and
// fails to decode bytes that start with 0.
function page({ webCodecs = true, types = ['image/jpeg', 'image/png'] } = {}) {
  const used = [];
  const scope = {
    Blob: class {
      constructor(parts, { type }) {
        this.bytes = parts[0];
        this.type = type;
      }
    },
    ImageData: class {
      constructor(data, width, height) {
        Object.assign(this, { data, width, height });
      }
    },
    createImageBitmap: async (blob) => {
      used.push(['blob', blob.type]);
      return { from: 'blob' };
    },
  };
  if (webCodecs) {
    scope.ImageDecoder = class {
      static isTypeSupported = async (type) => types.includes(type);
      constructor({ data, type }) {
        this.data = data;
        this.type = type;
      }
      async decode() {
        used.push(['ImageDecoder', this.type]);
        if (this.data[0] === 0) throw new Error('not an image');
        return { image: { from: 'ImageDecoder' } };
      }
      close() {}
    };
  }
  return { scope, used };
}

const settled = () => new Promise((resolve) => setImmediate(resolve));
const JPEG = new Uint8Array([0xff, 0xd8, 0xff, 0xe0]);
const textPng = () => makePng({ width: 6, height: 2, depth: 1, colour: 3, samples: [0, 1, 1, 0, 1, 0, 1, 0, 0, 1, 1, 1], palette: [[240, 240, 240], [32, 32, 32]] });

describe('decoding images', () => {
  it('a small opaque PNG comes back decoded, at once', () => {
    const { scope, used } = page();
    const image = imageDecoder(scope)(textPng(), 'image/png');
    assert.ok(image instanceof scope.ImageData);
    assert.deepEqual([image.width, image.height], [6, 2]);
    assert.deepEqual([...image.data.subarray(0, 8)], [240, 240, 240, 255, 32, 32, 32, 255]);
    assert.deepEqual(used, []);
  });

  const toTheBrowser = [
    ['a PNG with transparency', () => makePng({ width: 2, height: 1, depth: 8, colour: 3, samples: [0, 1], palette: [[1, 2, 3], [4, 5, 6]], alpha: [0] }), 'image/png'],
    ['a PNG too large to decode here', () => makePng({ width: 1024, height: 257, depth: 1, colour: 3, samples: new Array(1024 * 257).fill(0), palette: [[0, 0, 0]] }), 'image/png'],
    ['a broken PNG', () => textPng().subarray(0, 40), 'image/png'],
    ['a JPEG', () => JPEG, 'image/jpeg'],
  ];
  for (const [name, bytes, mime] of toTheBrowser) {
    it(`${name} goes to ImageDecoder where the page has it, else to createImageBitmap`, async () => {
      for (const [webCodecs, way] of [[true, 'ImageDecoder'], [false, 'blob']]) {
        const { scope, used } = page({ webCodecs });
        const decode = imageDecoder(scope);
        await settled(); // what ImageDecoder takes is learnt
        const image = decode(bytes(), mime);
        assert.ok(image instanceof Promise, `${name}: the browser decodes it`);
        assert.equal((await image).from, way);
        assert.deepEqual(used, [[way, mime]]);
      }
    });
  }

  it('a type ImageDecoder does not take, or an image it fails on, goes to createImageBitmap', async () => {
    const { scope, used } = page({ types: ['image/png'] });
    const decode = imageDecoder(scope);
    await settled();
    assert.equal((await decode(JPEG, 'image/jpeg')).from, 'blob');
    assert.equal((await decode(new Uint8Array([0, 1, 2]), 'image/png')).from, 'blob');
    assert.deepEqual(used, [['blob', 'image/jpeg'], ['ImageDecoder', 'image/png'], ['blob', 'image/png']]);
  });
});
