// The bundled AES-GCM held to published answers and to OpenSSL (node's crypto), which shares no
// code with it.
import assert from 'node:assert/strict';
import { createCipheriv, randomBytes } from 'node:crypto';
import { describe, it } from 'node:test';
import { aesGcm } from '../src/protocol/aes_gcm.js';

const hex = (bytes) => Buffer.from(bytes).toString('hex');
const bytes = (text) => new Uint8Array(Buffer.from(text, 'hex'));
const random = (count) => new Uint8Array(randomBytes(count));

function openssl(key, nonce, plaintext, ad) {
  const cipher = createCipheriv(`aes-${key.length * 8}-gcm`, key, nonce);
  cipher.setAAD(ad);
  return hex(Buffer.concat([cipher.update(plaintext), cipher.final(), cipher.getAuthTag()]));
}

describe('AES-GCM', () => {
  it('gives the published answers', () => {
    // The test cases of the GCM submission (McGrew and Viega): 2, 13 and 14.
    const cases = [
      ['00'.repeat(16), '00'.repeat(12), '00'.repeat(16), '0388dace60b6a392f328c2b971b2fe78' + 'ab6e47d42cec13bdf53a67b21257bddf'],
      ['00'.repeat(32), '00'.repeat(12), '', '530f8afbc74536b9a963b4f1c4cb738b'],
      ['00'.repeat(32), '00'.repeat(12), '00'.repeat(16), 'cea7403d4d606b6e074ec5d3baf39d18' + 'd0d1c8a799996bf0265b98b5d48ab919'],
    ];
    for (const [key, nonce, plaintext, sealed] of cases) {
      assert.equal(hex(aesGcm(bytes(key)).seal(bytes(nonce), bytes(plaintext))), sealed);
      assert.equal(hex(aesGcm(bytes(key)).open(bytes(nonce), bytes(sealed))), plaintext);
    }
  });

  it('seals as OpenSSL does and opens what it sealed, for every key size, partial blocks and additional data', () => {
    const lengths = [...Array(50).keys(), 255, 1000, 4097, 65537, 300001];
    for (const keyBytes of [16, 24, 32]) {
      // One cipher for all the messages of a key, as a session keeps it: nothing of one message
      // may stay in it for the next.
      const key = random(keyBytes);
      const cipher = aesGcm(key);
      lengths.forEach((length, n) => {
        const nonce = random(12);
        const plaintext = random(length);
        const ad = random(n % 35);
        const sealed = cipher.seal(nonce, plaintext, ad);
        assert.equal(hex(sealed), openssl(key, nonce, plaintext, ad), `key ${keyBytes}, length ${length}, ad ${ad.length}`);
        assert.deepEqual(cipher.open(nonce, sealed, ad), plaintext);
      });
    }
  });

  it('opens a message that sits at an odd place in a larger buffer', () => {
    const key = random(32);
    const nonce = random(12);
    const plaintext = random(1000);
    const frame = new Uint8Array(3 + 1016);
    frame.set(bytes(openssl(key, nonce, plaintext, new Uint8Array(0))), 3);
    assert.deepEqual(aesGcm(key).open(nonce.slice(), frame.subarray(3)), plaintext);
  });

  it('refuses a message changed anywhere, or opened with another nonce or additional data, and gives nothing of it', () => {
    const key = random(32);
    const cipher = aesGcm(key);
    const nonce = random(12);
    const ad = random(13);
    const sealed = cipher.seal(nonce, random(100), ad);
    const changed = (index) => {
      const copy = sealed.slice();
      copy[index] ^= 0x01;
      return copy;
    };
    const otherNonce = nonce.slice();
    otherNonce[11] ^= 0x80;
    const attempts = [
      ['a ciphertext byte', () => cipher.open(nonce, changed(0), ad)],
      ['the last ciphertext byte', () => cipher.open(nonce, changed(99), ad)],
      ['a tag byte', () => cipher.open(nonce, changed(sealed.length - 1), ad)],
      ['the tag cut short', () => cipher.open(nonce, sealed.subarray(0, sealed.length - 1), ad)],
      ['no tag at all', () => cipher.open(nonce, sealed.subarray(0, 15), ad)],
      ['another nonce', () => cipher.open(otherNonce, sealed, ad)],
      ['other additional data', () => cipher.open(nonce, sealed, ad.subarray(1))],
      ['no additional data', () => cipher.open(nonce, sealed)],
      ['another key', () => aesGcm(random(32)).open(nonce, sealed, ad)],
    ];
    for (const [what, open] of attempts) assert.throws(open, /AES-GCM/, what);
    assert.equal(cipher.open(nonce, sealed, ad).length, 100, 'the message itself still opens');
  });

  it('refuses keys and nonces of the wrong size', () => {
    for (const size of [0, 15, 31, 33]) assert.throws(() => aesGcm(new Uint8Array(size)), /key must be/);
    const cipher = aesGcm(random(32));
    for (const size of [8, 11, 13, 16]) assert.throws(() => cipher.seal(new Uint8Array(size), new Uint8Array(1)), /nonce must be/);
  });
});
