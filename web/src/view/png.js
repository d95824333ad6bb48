// PNG decoded right here, synchronously: the host sends text and other flat pictures as small
// paletted PNGs, and the browser's own decoders answer only in a later task (a Blob, a thread
// and back), which costs more than the decoding. What this takes: non-interlaced images, paletted
// at 1, 2, 4 or 8 bits (with or without transparency), grey, RGB or RGBA at 8 bits, any filter.
// Anything else, and anything malformed, gives null: the browser decodes it instead.

const SIGNATURE = [0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a];

const CHANNELS = { 0: 1, 2: 3, 3: 1, 6: 4 };

// { width, height, data: RGBA Uint8ClampedArray, opaque: whether every pixel is } or null; null
// too for an image of more than
// `maxPixels` (a large one decodes faster in the browser's code, on another thread).
export function decodePng(bytes, maxPixels = 1 << 24) {
  try {
    return decode(bytes, maxPixels);
  } catch {
    return null;
  }
}

function decode(bytes, maxPixels) {
  if (bytes.length < 8 + 25 || SIGNATURE.some((b, i) => bytes[i] !== b)) return null;
  const view = new DataView(bytes.buffer, bytes.byteOffset, bytes.length);
  let header = null;
  let palette = null;
  let alpha = null;
  const compressed = [];
  let size = 0;
  for (let at = 8; at + 12 <= bytes.length; ) {
    const length = view.getUint32(at);
    const type = String.fromCharCode(bytes[at + 4], bytes[at + 5], bytes[at + 6], bytes[at + 7]);
    const body = at + 8;
    if (body + length + 4 > bytes.length) return null;
    const data = bytes.subarray(body, body + length);
    if (type === 'IHDR') {
      if (length < 13) return null;
      header = { width: view.getUint32(body), height: view.getUint32(body + 4), depth: data[8], colour: data[9], method: data[10], filter: data[11], interlace: data[12] };
    } else if (type === 'PLTE') palette = data;
    else if (type === 'tRNS') alpha = data;
    else if (type === 'IDAT') {
      compressed.push(data);
      size += length;
    } else if (type === 'IEND') break;
    at = body + length + 4;
  }
  if (!header) return null;
  const { width, height, depth, colour } = header;
  const channels = CHANNELS[colour];
  if (!channels || header.method !== 0 || header.filter !== 0 || header.interlace !== 0) return null;
  if (colour === 3 ? ![1, 2, 4, 8].includes(depth) : depth !== 8) return null;
  if (colour === 3 && !palette) return null;
  if (!width || !height || width * height > maxPixels) return null;
  const rowBytes = Math.ceil((width * depth * channels) / 8);
  let stream = compressed[0] ?? new Uint8Array(0);
  if (compressed.length > 1) {
    stream = new Uint8Array(size);
    let o = 0;
    for (const part of compressed) {
      stream.set(part, o);
      o += part.length;
    }
  }
  const raw = inflate(stream, height * (rowBytes + 1));
  unfilter(raw, height, rowBytes, Math.max(1, (depth * channels) >> 3));
  const data = toRgba(raw, header, rowBytes, channels, palette, alpha);
  return { width, height, data, opaque: isOpaque(data) };
}

function isOpaque(rgba) {
  for (let i = 3; i < rgba.length; i += 4) if (rgba[i] !== 255) return false;
  return true;
}

// Undoes the per-row filters in place (row y's filter byte at y * (rowBytes + 1)). One loop per
// filter, and the first pixel of a row (nothing to its left) apart: this runs for every byte.
function unfilter(raw, height, rowBytes, bpp) {
  const stride = rowBytes + 1;
  for (let y = 0; y < height; y++) {
    const row = y * stride + 1;
    const end = row + rowBytes;
    const filter = raw[row - 1];
    // The row above, or none for the first (its bytes read as zero): Up adds nothing, Average
    // and Paeth become Sub with half of or all of the left byte.
    const up = y > 0 ? row - stride : -1;
    const first = Math.min(bpp, rowBytes);
    if (filter === 0) continue;
    if (filter === 1) {
      for (let i = row + bpp; i < end; i++) raw[i] += raw[i - bpp];
    } else if (filter === 2) {
      if (up < 0) continue;
      for (let i = row, j = up; i < end; i++, j++) raw[i] += raw[j];
    } else if (filter === 3) {
      if (up < 0) {
        for (let i = row + bpp; i < end; i++) raw[i] += raw[i - bpp] >> 1;
        continue;
      }
      for (let i = row, j = up; i < row + first; i++, j++) raw[i] += raw[j] >> 1;
      for (let i = row + first, j = up + first; i < end; i++, j++) raw[i] += (raw[i - bpp] + raw[j]) >> 1;
    } else if (filter === 4) {
      if (up < 0) {
        for (let i = row + bpp; i < end; i++) raw[i] += raw[i - bpp];
        continue;
      }
      for (let i = row, j = up; i < row + first; i++, j++) raw[i] += raw[j];
      for (let i = row + first, j = up + first; i < end; i++, j++) {
        const a = raw[i - bpp];
        const b = raw[j];
        const c = raw[j - bpp];
        const pa = Math.abs(b - c); // |p - a| with p = a + b - c
        const pb = Math.abs(a - c);
        const pc = Math.abs(a + b - c - c);
        raw[i] += pa <= pb && pa <= pc ? a : pb <= pc ? b : c;
      }
    } else throw new Error('filter');
  }
}

function toRgba(raw, header, rowBytes, channels, palette, alpha) {
  const out = new Uint8ClampedArray(header.width * header.height * 4);
  if (header.colour === 3) expandPalette(raw, header, rowBytes, palette, alpha, new Int32Array(out.buffer));
  else expandDirect(raw, header, rowBytes, channels, alpha, out);
  return out;
}

// Indices to the palette's colours, written as RGBA words (little-endian, as canvases lay them
// out). An index past the palette's end is black, as browsers show it.
function expandPalette(raw, { width, height, depth }, rowBytes, palette, alpha, words) {
  // Signed words: values past 2^31 would leave V8's small integers.
  const colours = new Int32Array(256).fill(0xff000000 | 0);
  for (let i = 0; i * 3 + 2 < palette.length && i < 256; i++) {
    const a = alpha && i < alpha.length ? alpha[i] : 255;
    colours[i] = (a << 24) | (palette[i * 3 + 2] << 16) | (palette[i * 3 + 1] << 8) | palette[i * 3];
  }
  const stride = rowBytes + 1;
  if (depth === 8) {
    for (let y = 0, w = 0; y < height; y++) {
      const row = y * stride + 1;
      for (let x = 0; x < width; x++) words[w++] = colours[raw[row + x]];
    }
    return;
  }
  const perByte = 8 / depth;
  const mask = (1 << depth) - 1;
  for (let y = 0, w = 0; y < height; y++) {
    const row = y * stride + 1;
    for (let x = 0; x < width; x += perByte) {
      const byte = raw[row + x / perByte];
      const n = Math.min(perByte, width - x);
      for (let k = 0; k < n; k++) words[w++] = colours[(byte >> (8 - depth * (k + 1))) & mask];
    }
  }
}

// Grey, RGB or RGBA at 8 bits; tRNS names one colour that is transparent.
function expandDirect(raw, { width, height, colour }, rowBytes, channels, alpha, out) {
  const key = alpha && colour !== 6 ? (colour === 0 ? [alpha[1]] : [alpha[1], alpha[3], alpha[5]]) : null;
  const stride = rowBytes + 1;
  let o = 0;
  for (let y = 0; y < height; y++) {
    let i = y * stride + 1;
    for (let x = 0; x < width; x++, i += channels) {
      const r = raw[i];
      const g = channels >= 3 ? raw[i + 1] : r;
      const b = channels >= 3 ? raw[i + 2] : r;
      let a = channels === 4 ? raw[i + 3] : 255;
      if (key && r === key[0] && (channels === 1 || (g === key[1] && b === key[2]))) a = 0;
      out[o++] = r;
      out[o++] = g;
      out[o++] = b;
      out[o++] = a;
    }
  }
}

// ---- zlib's inflate ----

const LENGTH_BASE = [3, 4, 5, 6, 7, 8, 9, 10, 11, 13, 15, 17, 19, 23, 27, 31, 35, 43, 51, 59, 67, 83, 99, 115, 131, 163, 195, 227, 258];
const LENGTH_EXTRA = [0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2, 2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0];
const DISTANCE_BASE = [1, 2, 3, 4, 5, 7, 9, 13, 17, 25, 33, 49, 65, 97, 129, 193, 257, 385, 513, 769, 1025, 1537, 2049, 3073, 4097, 6145, 8193, 12289, 16385, 24577];
const DISTANCE_EXTRA = [0, 0, 0, 0, 1, 1, 2, 2, 3, 3, 4, 4, 5, 5, 6, 6, 7, 7, 8, 8, 9, 9, 10, 10, 11, 11, 12, 12, 13, 13];
const LENGTH_ORDER = [16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1, 15];

// A canonical Huffman code as a table indexed by the next `bits` bits of input (first bit in
// the lowest place): (symbol << 4) | code length, or -1 where no code starts that way.
function huffman(lengths) {
  let bits = 0;
  const count = new Array(16).fill(0);
  for (const l of lengths) {
    count[l]++;
    if (l > bits) bits = l;
  }
  const table = new Int32Array(1 << Math.max(1, bits)).fill(-1);
  count[0] = 0;
  const next = new Array(16).fill(0);
  for (let l = 1, code = 0; l <= 15; l++) {
    code = (code + count[l - 1]) << 1;
    next[l] = code;
  }
  for (let symbol = 0; symbol < lengths.length; symbol++) {
    const l = lengths[symbol];
    if (!l) continue;
    const code = next[l]++;
    if (code >= 1 << l) throw new Error('code');
    let reversed = 0;
    for (let i = 0; i < l; i++) reversed |= ((code >> i) & 1) << (l - 1 - i);
    for (let k = reversed; k < table.length; k += 1 << l) table[k] = (symbol << 4) | l;
  }
  return { table, bits: Math.max(1, bits) };
}

let fixed = null;
function fixedCodes() {
  if (!fixed) {
    const lengths = new Array(288).fill(8, 0, 144).fill(9, 144, 256).fill(7, 256, 280).fill(8, 280, 288);
    fixed = { literals: huffman(lengths), distances: huffman(new Array(30).fill(5)) };
  }
  return fixed;
}

// The zlib stream `data` inflated into exactly `size` bytes (more, or fewer, is an error).
export function inflate(data, size) {
  if (data.length < 2 || (data[0] & 0x0f) !== 8 || ((data[0] << 8) | data[1]) % 31 !== 0 || data[1] & 0x20) throw new Error('zlib header');
  const out = new Uint8Array(size);
  let o = 0;
  let pos = 2;
  let buffer = 0;
  let count = 0;
  let padding = 0; // zero bytes read past the end: a code near the end may look ahead
  const need = (n) => {
    while (count < n) {
      if (pos < data.length) buffer |= data[pos++] << count;
      else if (++padding > 4) throw new Error('truncated');
      count += 8;
    }
  };
  const take = (n) => {
    need(n);
    const v = buffer & ((1 << n) - 1);
    buffer >>>= n;
    count -= n;
    return v;
  };
  const symbol = ({ table, bits }) => {
    need(bits);
    const e = table[buffer & ((1 << bits) - 1)];
    if (e < 0) throw new Error('code');
    const l = e & 15;
    buffer >>>= l;
    count -= l;
    return e >> 4;
  };
  for (let last = 0; !last; ) {
    last = take(1);
    const type = take(2);
    if (type === 0) {
      // Stored: from the next whole byte (whole bytes still in the buffer go back).
      buffer >>>= count & 7;
      count -= count & 7;
      pos -= count >> 3;
      buffer = 0;
      count = 0;
      if (pos + 4 > data.length) throw new Error('truncated');
      const length = data[pos] | (data[pos + 1] << 8);
      if ((length ^ (data[pos + 2] | (data[pos + 3] << 8))) !== 0xffff) throw new Error('stored length');
      pos += 4;
      if (pos + length > data.length || o + length > size) throw new Error('stored');
      out.set(data.subarray(pos, pos + length), o);
      pos += length;
      o += length;
      continue;
    }
    let literals;
    let distances;
    if (type === 1) ({ literals, distances } = fixedCodes());
    else if (type === 2) {
      const hlit = take(5) + 257;
      const hdist = take(5) + 1;
      const hclen = take(4) + 4;
      const codeLengths = new Array(19).fill(0);
      for (let i = 0; i < hclen; i++) codeLengths[LENGTH_ORDER[i]] = take(3);
      const lengthCode = huffman(codeLengths);
      const lengths = [];
      while (lengths.length < hlit + hdist) {
        const s = symbol(lengthCode);
        if (s < 16) lengths.push(s);
        else if (s === 16) {
          if (!lengths.length) throw new Error('repeat');
          const previous = lengths[lengths.length - 1];
          for (let n = 3 + take(2); n > 0; n--) lengths.push(previous);
        } else for (let n = s === 17 ? 3 + take(3) : 11 + take(7); n > 0; n--) lengths.push(0);
      }
      if (lengths.length > hlit + hdist || !lengths[256]) throw new Error('lengths');
      literals = huffman(lengths.slice(0, hlit));
      distances = huffman(lengths.slice(hlit));
    } else throw new Error('block type');
    for (;;) {
      const s = symbol(literals);
      if (s < 256) {
        if (o >= size) throw new Error('overflow');
        out[o++] = s;
      } else if (s === 256) break;
      else {
        const li = s - 257;
        if (li >= 29) throw new Error('length');
        const length = LENGTH_BASE[li] + take(LENGTH_EXTRA[li]);
        const di = symbol(distances);
        if (di >= 30) throw new Error('distance');
        const distance = DISTANCE_BASE[di] + take(DISTANCE_EXTRA[di]);
        if (distance > o || o + length > size) throw new Error('copy');
        for (let end = o + length; o < end; o++) out[o] = out[o - distance];
      }
    }
  }
  if (o !== size) throw new Error('size');
  return out;
}
