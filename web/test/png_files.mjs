// PNG files made here for the tests, as PNG defines them (filters, zlib streams from node's zlib):
// the expected pixels of a test come from the samples a file is made of.
import zlib from 'node:zlib';

export function chunk(type, data) {
  const out = Buffer.alloc(12 + data.length);
  out.writeUInt32BE(data.length, 0);
  out.write(type, 4, 'ascii');
  Buffer.from(data).copy(out, 8);
  out.writeUInt32BE(zlib.crc32(out.subarray(4, 8 + data.length)) >>> 0, 8 + data.length);
  return out;
}

// One row's filtered bytes (filter 0-4), `bpp` bytes per pixel (at least 1), as PNG defines it.
function filterRow(filter, row, above, bpp) {
  const out = Buffer.alloc(row.length);
  for (let i = 0; i < row.length; i++) {
    const a = i >= bpp ? row[i - bpp] : 0;
    const b = above ? above[i] : 0;
    const c = above && i >= bpp ? above[i - bpp] : 0;
    const p = a + b - c;
    const paeth = Math.abs(p - a) <= Math.abs(p - b) && Math.abs(p - a) <= Math.abs(p - c) ? a : Math.abs(p - b) <= Math.abs(p - c) ? b : c;
    out[i] = (row[i] - [0, a, b, (a + b) >> 1, paeth][filter]) & 255;
  }
  return out;
}

// A PNG of `samples` (per pixel: a palette index, or its channels), with `filters` chosen row by
// row (a function of the row) and deflated with zlib `options`.
export function makePng({ width, height, depth = 8, colour, samples, palette, alpha, filters = () => 0, options = {}, interlace = 0 }) {
  const channels = { 0: 1, 2: 3, 3: 1, 6: 4 }[colour];
  const rowBytes = Math.ceil((width * depth * channels) / 8);
  const rows = [];
  for (let y = 0; y < height; y++) {
    const row = Buffer.alloc(rowBytes);
    for (let x = 0; x < width; x++) {
      for (let ch = 0; ch < channels; ch++) {
        const v = samples[(y * width + x) * channels + ch];
        if (depth === 8) row[x * channels + ch] = v;
        else row[(x * depth) >> 3] |= v << (8 - depth - ((x * depth) & 7));
      }
    }
    rows.push(row);
  }
  const bpp = Math.max(1, (depth * channels) >> 3);
  const raw = Buffer.concat(rows.map((row, y) => Buffer.concat([Buffer.from([filters(y)]), filterRow(filters(y), row, rows[y - 1], bpp)])));
  const ihdr = Buffer.alloc(13);
  ihdr.writeUInt32BE(width, 0);
  ihdr.writeUInt32BE(height, 4);
  ihdr.set([depth, colour, 0, 0, interlace], 8);
  const parts = [Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]), chunk('IHDR', ihdr)];
  if (palette) parts.push(chunk('PLTE', Buffer.from(palette.flat())));
  if (alpha) parts.push(chunk('tRNS', Buffer.from(alpha)));
  // Two IDAT chunks: the stream may be split anywhere.
  const stream = zlib.deflateSync(raw, options);
  const cut = stream.length >> 1;
  parts.push(chunk('IDAT', stream.subarray(0, cut)), chunk('IDAT', stream.subarray(cut)), chunk('IEND', Buffer.alloc(0)));
  return new Uint8Array(Buffer.concat(parts));
}
