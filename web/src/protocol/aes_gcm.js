// AES-GCM (NIST SP 800-38D) with 96-bit nonces and 128-bit tags, for pages without WebCrypto.
//
// A session opens every message of one direction with the same key, so all that depends only on
// the key is made once here and kept: the AES round keys, the hash key H and the table of its
// multiples. Each message then costs its AES-CTR blocks and one table walk per block of GHASH,
// and a few 16-byte arrays beside its output. The tables are small (4 KiB for the AES rounds,
// 4 KiB for H, 1 KiB for the reduction) so that they stay in the processor's cache between
// messages that arrive seconds apart.
//
// aesGcm(key) -> { seal(nonce, plaintext, ad?) -> ciphertext|tag,
//                  open(nonce, sealed, ad?) -> plaintext (throws when the tag does not verify) }

const NONCE_BYTES = 12;
const TAG_BYTES = 16;
// The 32-bit block counter starts at 2 for the data: 2^32 - 2 blocks at most.
const MAX_DATA_BYTES = (2 ** 32 - 2) * 16;

// ---- AES (FIPS 197), the forward cipher only: GCM never runs the inverse ----

const SBOX = new Uint8Array(256);
// TE0[x] is the column (2s, s, s, 3s) for s = SBOX[x]; TE1..TE3 are its rotations.
// Int32Array rather than Uint32Array throughout: the engines keep signed 32-bit values unboxed.
const TE0 = new Int32Array(256);
const TE1 = new Int32Array(256);
const TE2 = new Int32Array(256);
const TE3 = new Int32Array(256);

const xtime = (b) => ((b << 1) ^ (b & 0x80 ? 0x11b : 0)) & 0xff;

(() => {
  // The S-box from the multiplicative inverse in GF(2^8) and the affine map, walking the field
  // by its generator 3 (p) and its inverse (q) together.
  let p = 1;
  let q = 1;
  do {
    p = p ^ xtime(p); // p * 3
    q ^= q << 1; // q / 3
    q ^= q << 2;
    q ^= q << 4;
    q &= 0xff;
    if (q & 0x80) q ^= 0x09;
    const rotl = (v, n) => ((v << n) | (v >> (8 - n))) & 0xff;
    SBOX[p] = q ^ rotl(q, 1) ^ rotl(q, 2) ^ rotl(q, 3) ^ rotl(q, 4) ^ 0x63;
  } while (p !== 1);
  SBOX[0] = 0x63;
  for (let x = 0; x < 256; x++) {
    const s = SBOX[x];
    const s2 = xtime(s);
    const word = ((s2 << 24) | (s << 16) | (s << 8) | (s2 ^ s)) >>> 0;
    TE0[x] = word;
    TE1[x] = ((word >>> 8) | (word << 24)) >>> 0;
    TE2[x] = ((word >>> 16) | (word << 16)) >>> 0;
    TE3[x] = ((word >>> 24) | (word << 8)) >>> 0;
  }
})();

const subWord = (w) => ((SBOX[w >>> 24] << 24) | (SBOX[(w >>> 16) & 0xff] << 16) | (SBOX[(w >>> 8) & 0xff] << 8) | SBOX[w & 0xff]) >>> 0;

function expandKey(key) {
  const nk = key.length / 4;
  const rounds = nk + 6;
  const words = new Int32Array(4 * (rounds + 1));
  for (let i = 0; i < nk; i++) words[i] = ((key[4 * i] << 24) | (key[4 * i + 1] << 16) | (key[4 * i + 2] << 8) | key[4 * i + 3]) >>> 0;
  let rcon = 1;
  for (let i = nk; i < words.length; i++) {
    let t = words[i - 1];
    if (i % nk === 0) {
      t = subWord(((t << 8) | (t >>> 24)) >>> 0) ^ (rcon << 24);
      rcon = xtime(rcon);
    } else if (nk > 6 && i % nk === 4) {
      t = subWord(t);
    }
    words[i] = (words[i - nk] ^ t) >>> 0;
  }
  return { words, rounds };
}

// Encrypts the block (s0, s1, s2, s3), big-endian words, into out[0..3].
function encryptBlock(rk, rounds, s0, s1, s2, s3, out) {
  s0 ^= rk[0];
  s1 ^= rk[1];
  s2 ^= rk[2];
  s3 ^= rk[3];
  let k = 4;
  for (let r = 1; r < rounds; r++, k += 4) {
    const t0 = TE0[s0 >>> 24] ^ TE1[(s1 >>> 16) & 0xff] ^ TE2[(s2 >>> 8) & 0xff] ^ TE3[s3 & 0xff] ^ rk[k];
    const t1 = TE0[s1 >>> 24] ^ TE1[(s2 >>> 16) & 0xff] ^ TE2[(s3 >>> 8) & 0xff] ^ TE3[s0 & 0xff] ^ rk[k + 1];
    const t2 = TE0[s2 >>> 24] ^ TE1[(s3 >>> 16) & 0xff] ^ TE2[(s0 >>> 8) & 0xff] ^ TE3[s1 & 0xff] ^ rk[k + 2];
    const t3 = TE0[s3 >>> 24] ^ TE1[(s0 >>> 16) & 0xff] ^ TE2[(s1 >>> 8) & 0xff] ^ TE3[s2 & 0xff] ^ rk[k + 3];
    s0 = t0;
    s1 = t1;
    s2 = t2;
    s3 = t3;
  }
  const last = (a, b, c, d, key) => ((SBOX[a >>> 24] << 24) | (SBOX[(b >>> 16) & 0xff] << 16) | (SBOX[(c >>> 8) & 0xff] << 8) | SBOX[d & 0xff]) ^ key;
  out[0] = last(s0, s1, s2, s3, rk[k]);
  out[1] = last(s1, s2, s3, s0, rk[k + 1]);
  out[2] = last(s2, s3, s0, s1, rk[k + 2]);
  out[3] = last(s3, s0, s1, s2, rk[k + 3]);
}

// ---- GHASH: multiplication by H in GF(2^128), eight bits at a time ----
//
// Values are four big-endian 32-bit words; in GCM's bit order the first bit of the block is the
// coefficient of x^0, so multiplying by x shifts the value right by one bit.

// REDUCE[d]: what the eight bits d shifted out of the low end by a multiplication by x^8 leave
// in the high word (x^128 = x^7 + x^2 + x + 1).
const REDUCE = new Int32Array(256);
(() => {
  for (let d = 0; d < 256; d++) {
    let hi = 0;
    let lo = d;
    for (let i = 0; i < 8; i++) {
      const carry = lo & 1;
      lo >>>= 1;
      hi = (hi >>> 1) ^ (carry ? 0xe1000000 : 0);
    }
    REDUCE[d] = hi;
  }
})();

// MULTIPLES[4b .. 4b+3] = b * H for each byte value b (its top bit the coefficient of x^0).
function hashTable(h) {
  const table = new Int32Array(256 * 4);
  let [h0, h1, h2, h3] = h;
  for (let bit = 0x80; bit; bit >>= 1) {
    for (let b = bit; b < 256; b = (b + 1) | bit) {
      table[4 * b] ^= h0;
      table[4 * b + 1] ^= h1;
      table[4 * b + 2] ^= h2;
      table[4 * b + 3] ^= h3;
    }
    // H * x
    const carry = h3 & 1;
    h3 = ((h3 >>> 1) | (h2 << 31)) >>> 0;
    h2 = ((h2 >>> 1) | (h1 << 31)) >>> 0;
    h1 = ((h1 >>> 1) | (h0 << 31)) >>> 0;
    h0 = ((h0 >>> 1) ^ (carry ? 0xe1000000 : 0)) >>> 0;
  }
  return table;
}

// state = (state ^ block) * H for each 16-byte block of bytes[from, to), the last one padded
// with zeros. state: Int32Array(4).
const words = new Int32Array(4);
function ghash(table, state, bytes, from, to) {
  let y0 = state[0];
  let y1 = state[1];
  let y2 = state[2];
  let y3 = state[3];
  for (let i = from; i < to; i += 16) {
    let x0, x1, x2, x3;
    if (i + 16 <= to) {
      x0 = (bytes[i] << 24) | (bytes[i + 1] << 16) | (bytes[i + 2] << 8) | bytes[i + 3];
      x1 = (bytes[i + 4] << 24) | (bytes[i + 5] << 16) | (bytes[i + 6] << 8) | bytes[i + 7];
      x2 = (bytes[i + 8] << 24) | (bytes[i + 9] << 16) | (bytes[i + 10] << 8) | bytes[i + 11];
      x3 = (bytes[i + 12] << 24) | (bytes[i + 13] << 16) | (bytes[i + 14] << 8) | bytes[i + 15];
    } else {
      const tail = new Uint8Array(16);
      tail.set(bytes.subarray(i, to));
      x0 = (tail[0] << 24) | (tail[1] << 16) | (tail[2] << 8) | tail[3];
      x1 = (tail[4] << 24) | (tail[5] << 16) | (tail[6] << 8) | tail[7];
      x2 = (tail[8] << 24) | (tail[9] << 16) | (tail[10] << 8) | tail[11];
      x3 = (tail[12] << 24) | (tail[13] << 16) | (tail[14] << 8) | tail[15];
    }
    words[0] = x0 ^ y0;
    words[1] = x1 ^ y1;
    words[2] = x2 ^ y2;
    words[3] = x3 ^ y3;
    // Horner from the last byte to the first: z = z * x^8 + byte * H.
    let z0 = 0;
    let z1 = 0;
    let z2 = 0;
    let z3 = 0;
    for (let w = 3; w >= 0; w--) {
      const word = words[w];
      for (let shift = 0; shift < 32; shift += 8) {
        const rem = z3 & 0xff;
        z3 = (z3 >>> 8) | (z2 << 24);
        z2 = (z2 >>> 8) | (z1 << 24);
        z1 = (z1 >>> 8) | (z0 << 24);
        z0 = (z0 >>> 8) ^ REDUCE[rem];
        const m = 4 * ((word >>> shift) & 0xff);
        z0 ^= table[m];
        z1 ^= table[m + 1];
        z2 ^= table[m + 2];
        z3 ^= table[m + 3];
      }
    }
    y0 = z0;
    y1 = z1;
    y2 = z2;
    y3 = z3;
  }
  state[0] = y0;
  state[1] = y1;
  state[2] = y2;
  state[3] = y3;
}

// ---- GCM ----

export function aesGcm(key) {
  if (!(key instanceof Uint8Array) || ![16, 24, 32].includes(key.length)) throw new Error('AES-GCM: the key must be 16, 24 or 32 bytes');
  const { words: rk, rounds } = expandKey(key);
  const block = new Int32Array(4);
  encryptBlock(rk, rounds, 0, 0, 0, 0, block);
  const table = hashTable(block);
  const state = new Int32Array(4);

  // XORs the key stream from counter block (n0, n1, n2, counter) onward into out.
  const ctr = (n0, n1, n2, counter, input, out) => {
    const length = input.length;
    const whole = length - (length % 16);
    let i = 0;
    for (; i < whole; i += 16, counter = (counter + 1) | 0) {
      encryptBlock(rk, rounds, n0, n1, n2, counter, block);
      for (let w = 0, o = i; w < 4; w++, o += 4) {
        const k = block[w];
        out[o] = input[o] ^ (k >>> 24);
        out[o + 1] = input[o + 1] ^ (k >>> 16);
        out[o + 2] = input[o + 2] ^ (k >>> 8);
        out[o + 3] = input[o + 3] ^ k;
      }
    }
    if (i < length) {
      encryptBlock(rk, rounds, n0, n1, n2, counter, block);
      for (let j = 0; i + j < length; j++) out[i + j] = input[i + j] ^ (block[j >>> 2] >>> (24 - 8 * (j & 3)));
    }
  };

  // The tag of (ad, ciphertext) under the nonce's first counter block.
  const tag = (n0, n1, n2, ad, ciphertext) => {
    state.fill(0);
    if (ad.length) ghash(table, state, ad, 0, ad.length);
    if (ciphertext.length) ghash(table, state, ciphertext, 0, ciphertext.length);
    const lengths = new Uint8Array(16);
    const view = new DataView(lengths.buffer);
    view.setUint32(0, Math.floor((ad.length * 8) / 2 ** 32));
    view.setUint32(4, (ad.length * 8) >>> 0);
    view.setUint32(8, Math.floor((ciphertext.length * 8) / 2 ** 32));
    view.setUint32(12, (ciphertext.length * 8) >>> 0);
    ghash(table, state, lengths, 0, 16);
    encryptBlock(rk, rounds, n0, n1, n2, 1, block);
    const out = new Uint8Array(TAG_BYTES);
    for (let j = 0; j < 16; j++) out[j] = ((state[j >>> 2] ^ block[j >>> 2]) >>> (24 - 8 * (j & 3))) & 0xff;
    return out;
  };

  const nonceWords = (nonce) => {
    if (!(nonce instanceof Uint8Array) || nonce.length !== NONCE_BYTES) throw new Error('AES-GCM: the nonce must be 12 bytes');
    const view = new DataView(nonce.buffer, nonce.byteOffset, NONCE_BYTES);
    return [view.getUint32(0), view.getUint32(4), view.getUint32(8)];
  };

  return {
    seal(nonce, plaintext, ad = new Uint8Array(0)) {
      const [n0, n1, n2] = nonceWords(nonce);
      if (plaintext.length > MAX_DATA_BYTES) throw new Error('AES-GCM: the message is too long');
      const out = new Uint8Array(plaintext.length + TAG_BYTES);
      const ciphertext = out.subarray(0, plaintext.length);
      ctr(n0, n1, n2, 2, plaintext, ciphertext);
      out.set(tag(n0, n1, n2, ad, ciphertext), plaintext.length);
      return out;
    },
    open(nonce, sealed, ad = new Uint8Array(0)) {
      const [n0, n1, n2] = nonceWords(nonce);
      if (sealed.length < TAG_BYTES) throw new Error('AES-GCM: the message is shorter than its tag');
      const ciphertext = sealed.subarray(0, sealed.length - TAG_BYTES);
      const expected = tag(n0, n1, n2, ad, ciphertext);
      // Every byte compared, whatever the first difference, and nothing decrypted before.
      let difference = 0;
      for (let j = 0; j < TAG_BYTES; j++) difference |= expected[j] ^ sealed[ciphertext.length + j];
      if (difference !== 0) throw new Error('AES-GCM: the message does not verify');
      const out = new Uint8Array(ciphertext.length);
      ctr(n0, n1, n2, 2, ciphertext, out);
      return out;
    },
  };
}
