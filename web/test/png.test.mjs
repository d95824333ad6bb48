// The PNG decoder the client uses for small flat pictures, against PNGs made here the way the
// host's libpng makes them (paletted at the smallest bit depth, unfiltered, zlib's default) and
// in the other forms it takes: every filter, every kind of deflate block, grey, RGB and RGBA,
// transparency. The expected pixels come from the samples the PNG was made of, never from the
// decoder. What it does not take, or what is broken, must give null (the browser decodes it).
import assert from 'node:assert/strict';
import { describe, it } from 'node:test';
import zlib from 'node:zlib';

import { decodePng, inflate } from '../src/view/png.js';
import { chunk, makePng } from './png_files.mjs';

// Samples that look like text on a background: mostly index 0, strokes of the others.
function textLike(width, height, colours, seed = 1) {
  let s = seed;
  const next = () => (s = (s * 1103515245 + 12345) & 0x7fffffff);
  return Array.from({ length: width * height }, (_, i) => ((i % width) % 7 < 2 || next() % 5 === 0 ? next() % colours : 0));
}

const PALETTE = [[240, 240, 240], [32, 32, 32], [200, 30, 40], [20, 160, 60], [10, 40, 220], [250, 250, 0], [0, 0, 0], [128, 128, 128]];
const paletteOf = (n) => Array.from({ length: n }, (_, i) => PALETTE[i % PALETTE.length].map((v) => (v + 37 * Math.floor(i / PALETTE.length)) % 256));

function expectedFromPalette(samples, palette, alpha) {
  return samples.flatMap((i) => [...palette[i], alpha && i < alpha.length ? alpha[i] : 255]);
}

describe('PNG decoding', () => {
  describe('paletted, as the host writes text', () => {
    const cases = [
      ['2 colours at 1 bit', 1, 2, 37, 13],
      ['4 colours at 2 bits', 2, 4, 304, 48],
      ['16 colours at 4 bits', 4, 16, 61, 9],
      ['200 colours at 8 bits', 8, 200, 50, 20],
      ['a row shorter than a byte', 1, 2, 3, 5],
    ];
    for (const [name, depth, colours, width, height] of cases) {
      it(name, () => {
        const palette = paletteOf(colours);
        const samples = textLike(width, height, colours);
        // Every filter, row by row: with one byte per pixel (or less) the left neighbour is the
        // byte before.
        const image = decodePng(makePng({ width, height, depth, colour: 3, samples, palette, filters: (y) => (y + 1) % 5 }));
        assert.equal(image.width, width);
        assert.equal(image.height, height);
        assert.deepEqual([...image.data], expectedFromPalette(samples, palette));
      });
    }

    it('a palette with transparency; an index past the palette is opaque black', () => {
      const palette = paletteOf(3);
      const alpha = [0, 128];
      const samples = [0, 1, 2, 3, 2, 1, 0, 3];
      const image = decodePng(makePng({ width: 4, height: 2, depth: 2, colour: 3, samples, palette, alpha }));
      const expected = samples.flatMap((i) => (i < 3 ? [...palette[i], i < 2 ? alpha[i] : 255] : [0, 0, 0, 255]));
      assert.deepEqual([...image.data], expected);
    });
  });

  it('every filter, at every kind of deflate block', () => {
    const width = 40;
    const height = 30;
    // Smooth runs and noise (the Paeth predictor's ties need both).
    let seed = 7;
    const noise = () => (seed = (seed * 1103515245 + 12345) & 0x7fffffff) % 9;
    const samples = Array.from({ length: width * height * 3 }, (_, i) => (i < 1800 ? (i % 5 === 0 ? noise() * 28 : i * 3 + ((i / 120) | 0) * 5 + noise()) : noise() % 4) & 255);
    const blocks = [
      ['stored', { level: 0 }],
      ['fixed codes', { strategy: zlib.constants.Z_FIXED }],
      ['dynamic codes', {}],
      ['codes only', { strategy: zlib.constants.Z_HUFFMAN_ONLY }],
      ['runs', { strategy: zlib.constants.Z_RLE }],
    ];
    for (const [blockName, options] of blocks) {
      for (const filters of [() => 0, () => 1, () => 2, () => 3, () => 4, (y) => y % 5]) {
        const image = decodePng(makePng({ width, height, colour: 2, samples, filters, options }));
        const expected = [];
        for (let i = 0; i < width * height; i++) expected.push(samples[i * 3], samples[i * 3 + 1], samples[i * 3 + 2], 255);
        assert.deepEqual([...image.data], expected, `${blockName}, filters ${filters}`);
      }
    }
  });

  it('grey, RGB and RGBA at 8 bits, with tRNS naming the transparent colour', () => {
    const cases = [
      ['grey', 0, [0, 9, 200, 255], [0, 9], (s) => [s, s, s, s === 9 ? 0 : 255]],
      ['RGB', 2, [1, 2, 3, 4, 5, 6, 1, 2, 3, 9, 9, 9], [0, 1, 0, 2, 0, 3], (r, g, b) => [r, g, b, r === 1 && g === 2 && b === 3 ? 0 : 255]],
      ['RGBA', 6, [1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16], null, (r, g, b, a) => [r, g, b, a]],
    ];
    for (const [name, colour, samples, alpha, pixel] of cases) {
      const channels = { 0: 1, 2: 3, 6: 4 }[colour];
      const width = samples.length / channels;
      const expected = [];
      for (let i = 0; i < width; i++) expected.push(...pixel(...samples.slice(i * channels, (i + 1) * channels)));
      // Each filter on the first row (nothing above it) and on a second row of the same pixels.
      for (let filter = 0; filter <= 4; filter++) {
        const image = decodePng(makePng({ width, height: 2, colour, samples: [...samples, ...samples], alpha, filters: (y) => (y === 0 ? filter : 4 - filter) }));
        assert.deepEqual([...image.data], [...expected, ...expected], `${name}, filter ${filter}`);
      }
    }
  });

  it('gives null for what it does not take and for anything broken', () => {
    const good = () => makePng({ width: 8, height: 4, depth: 2, colour: 3, samples: textLike(8, 4, 4), palette: paletteOf(4) });
    const idatAt = (png) => Buffer.from(png).indexOf('IDAT') + 4;
    const cases = [
      ['not a PNG', () => new Uint8Array(64).fill(7)],
      ['interlaced', () => makePng({ width: 8, height: 4, colour: 0, samples: new Array(32).fill(5), interlace: 1 })],
      ['16 bits per sample', () => {
        const png = makePng({ width: 2, height: 2, colour: 0, samples: [1, 2, 3, 4] });
        png[24] = 16; // the depth in IHDR
        return png;
      }],
      ['paletted without a palette', () => makePng({ width: 2, height: 2, depth: 8, colour: 3, samples: [0, 1, 1, 0] })],
      ['more pixels than allowed', () => good(), 31],
      ['cut short', () => good().subarray(0, 60)],
      ['a corrupted stream', () => {
        const png = good();
        png.fill(0xff, idatAt(png) + 2, idatAt(png) + 6);
        return png;
      }],
      ['a wrong zlib header', () => {
        const png = good();
        png[idatAt(png)] = 0x79;
        return png;
      }],
      ['rows missing from the stream', () => {
        const png = good();
        png[20] = 9; // a taller image than the stream holds
        return png;
      }],
    ];
    assert.ok(decodePng(good()), 'the unbroken image decodes');
    for (const [name, make, maxPixels] of cases) assert.equal(decodePng(make(), maxPixels), null, name);
  });

  it('inflate refuses a stream that holds more or less than the image needs, and a filter past 4', () => {
    const stream = new Uint8Array(zlib.deflateSync(Buffer.alloc(100, 3)));
    assert.deepEqual([...inflate(stream, 100)], new Array(100).fill(3));
    assert.throws(() => inflate(stream, 99));
    assert.throws(() => inflate(stream, 101));
    const width = 3;
    const raw = Buffer.from([7, 1, 2, 3]);
    const ihdr = Buffer.alloc(13);
    ihdr.writeUInt32BE(width, 0);
    ihdr.writeUInt32BE(1, 4);
    ihdr.set([8, 0, 0, 0, 0], 8);
    const png = Buffer.concat([Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]), chunk('IHDR', ihdr), chunk('IDAT', zlib.deflateSync(raw)), chunk('IEND', Buffer.alloc(0))]);
    assert.equal(decodePng(new Uint8Array(png)), null);
  });
});
