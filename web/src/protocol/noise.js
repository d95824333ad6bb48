// The Noise handshake of protocol version 2, Noise_NNpsk0_25519_AESGCM_SHA256 (Noise Protocol
// Framework, revision 34), both roles, over a crypto.js backend and nothing of a page:
//
//   -> psk, e        the initiator (the client): its ephemeral key, then its payload sealed
//   <- e, ee         the responder (the host): its ephemeral key, then its payload sealed
//
// Both payloads are sealed under keys that only holders of the pre-shared key (the pairing key)
// can have, so the first message proves nothing to an eavesdropper but is opened only by the
// right host, and the second is opened only by a client that got the first one through. Split()
// then gives one key per direction for the session's channel.

import { concat, utf8 } from './bytes.js';

export const PROTOCOL_NAME = 'Noise_NNpsk0_25519_AESGCM_SHA256';

const DH_LEN = 32;
const TAG_LEN = 16;
const MAX_MESSAGE = 65535;

// The tokens of each handshake message, in order; messages alternate from the initiator.
const PATTERN = [
  ['psk', 'e'],
  ['e', 'ee'],
];

export class NoiseError extends Error {
  constructor(kind) {
    super(
      {
        order: 'handshake message out of turn',
        tooShort: 'handshake message too short',
        tooLong: 'handshake message too long',
        decryptFailed: 'handshake message failed authentication',
        badKey: 'handshake key of small order',
        failed: 'handshake failed earlier',
      }[kind],
    );
    this.kind = kind;
  }
}

// AESGCM's nonce: 4 zero bytes, then n as 64 bits big-endian.
function nonceFor(n) {
  const nonce = new Uint8Array(12);
  new DataView(nonce.buffer).setBigUint64(4, n);
  return nonce;
}

// HKDF as Noise defines it: HMAC-SHA256 with the chaining key as the key, 2 or 3 outputs.
async function noiseHkdf(backend, chainingKey, input, outputs) {
  const temp = await backend.hmac(chainingKey, input);
  const out = [];
  let previous = new Uint8Array(0);
  for (let i = 1; i <= outputs; i++) {
    previous = await backend.hmac(temp, concat(previous, Uint8Array.of(i)));
    out.push(previous);
  }
  return out;
}

// CipherState: a key (none before the first MixKey) and its nonce counter.
class CipherState {
  constructor(backend) {
    this.backend = backend;
    this.cipher = null;
    this.n = 0n;
  }

  async initializeKey(key) {
    this.cipher = await this.backend.aesGcm(key);
    this.n = 0n;
  }

  async encryptWithAd(ad, plaintext) {
    if (!this.cipher) return plaintext;
    const sealed = await this.cipher.seal(nonceFor(this.n), plaintext, ad);
    this.n++;
    return sealed;
  }

  async decryptWithAd(ad, ciphertext) {
    if (!this.cipher) return ciphertext;
    let plaintext;
    try {
      plaintext = await this.cipher.open(nonceFor(this.n), ciphertext, ad);
    } catch {
      throw new NoiseError('decryptFailed');
    }
    this.n++;
    return plaintext;
  }
}

// SymmetricState: the chaining key ck, the handshake hash h, and the current cipher.
class SymmetricState {
  // The protocol name is exactly 32 bytes, the hash's length: h is the name itself.
  constructor(backend) {
    this.backend = backend;
    this.h = utf8(PROTOCOL_NAME);
    this.ck = this.h;
    this.cipher = new CipherState(backend);
  }

  async mixHash(data) {
    this.h = await this.backend.sha256(concat(this.h, data));
  }

  async mixKey(input) {
    const [ck, key] = await noiseHkdf(this.backend, this.ck, input, 2);
    this.ck = ck;
    await this.cipher.initializeKey(key);
  }

  async mixKeyAndHash(input) {
    const [ck, tempH, key] = await noiseHkdf(this.backend, this.ck, input, 3);
    this.ck = ck;
    await this.mixHash(tempH);
    await this.cipher.initializeKey(key);
  }

  async encryptAndHash(plaintext) {
    const ciphertext = await this.cipher.encryptWithAd(this.h, plaintext);
    await this.mixHash(ciphertext);
    return ciphertext;
  }

  async decryptAndHash(ciphertext) {
    const plaintext = await this.cipher.decryptWithAd(this.h, ciphertext);
    await this.mixHash(ciphertext);
    return plaintext;
  }

  // The two transport keys: the first for initiator to responder, the second the other way.
  async split() {
    const [first, second] = await noiseHkdf(this.backend, this.ck, new Uint8Array(0), 2);
    return { initiatorToResponder: first, responderToInitiator: second };
  }
}

// One handshake, one role. writeMessage and readMessage alternate as the pattern says, the
// initiator writing first; once both messages are through, split() gives the transport keys.
export class NoiseHandshake {
  // Options: psk (32 bytes), prologue (bytes both ends must agree on), and `ephemeral`, the
  // 32-byte secret key to use instead of a fresh one (for tests only).
  static async initiator(backend, options) {
    return NoiseHandshake.start(backend, true, options);
  }

  static async responder(backend, options) {
    return NoiseHandshake.start(backend, false, options);
  }

  static async start(backend, initiator, { psk, prologue = new Uint8Array(0), ephemeral }) {
    if (!(psk instanceof Uint8Array) || psk.length !== 32) throw new TypeError('the pre-shared key must be 32 bytes');
    const handshake = new NoiseHandshake(backend, initiator, psk, ephemeral);
    await handshake.symmetric.mixHash(prologue);
    return handshake;
  }

  constructor(backend, initiator, psk, ephemeral) {
    this.backend = backend;
    this.initiator = initiator;
    this.psk = psk;
    this.ephemeralSecret = ephemeral;
    this.symmetric = new SymmetricState(backend);
    this.e = null; // our ephemeral key pair
    this.re = null; // theirs, its public key
    this.step = 0; // the index in PATTERN of the next message
    this.failed = false; // a message was refused: the state is spent
  }

  get done() {
    return this.step === PATTERN.length;
  }

  // Whether the next message is ours to write.
  get writing() {
    return !this.done && (this.step % 2 === 0) === this.initiator;
  }

  async writeMessage(payload = new Uint8Array(0)) {
    if (this.failed) throw new NoiseError('failed');
    if (!this.writing) throw new NoiseError('order');
    try {
      return await this.write(payload);
    } catch (e) {
      this.failed = true;
      throw e;
    }
  }

  async write(payload) {
    const parts = [];
    for (const token of PATTERN[this.step]) {
      if (token === 'psk') await this.symmetric.mixKeyAndHash(this.psk);
      else if (token === 'e') {
        this.e = await this.backend.x25519(this.ephemeralSecret);
        parts.push(this.e.publicKey);
        await this.mixEphemeral(this.e.publicKey);
      } else await this.mixDh(token);
    }
    parts.push(await this.symmetric.encryptAndHash(payload));
    this.step++;
    const message = concat(...parts);
    if (message.length > MAX_MESSAGE) throw new NoiseError('tooLong');
    return message;
  }

  // Returns the payload; throws NoiseError when the message is not the one expected. After a
  // failure either way the handshake is of no further use.
  async readMessage(message) {
    if (this.failed) throw new NoiseError('failed');
    if (this.done || this.writing) throw new NoiseError('order');
    try {
      return await this.read(message);
    } catch (e) {
      this.failed = true;
      throw e;
    }
  }

  async read(message) {
    if (message.length > MAX_MESSAGE) throw new NoiseError('tooLong');
    let rest = message;
    for (const token of PATTERN[this.step]) {
      if (token === 'psk') await this.symmetric.mixKeyAndHash(this.psk);
      else if (token === 'e') {
        if (rest.length < DH_LEN) throw new NoiseError('tooShort');
        this.re = rest.slice(0, DH_LEN);
        rest = rest.subarray(DH_LEN);
        await this.mixEphemeral(this.re);
      } else await this.mixDh(token);
    }
    if (rest.length < TAG_LEN) throw new NoiseError('tooShort');
    const payload = await this.symmetric.decryptAndHash(rest);
    this.step++;
    return payload;
  }

  // The "e" token: in a handshake with a pre-shared key it goes into the key as well as the hash.
  async mixEphemeral(publicKey) {
    await this.symmetric.mixHash(publicKey);
    await this.symmetric.mixKey(publicKey);
  }

  async mixDh(token) {
    if (token !== 'ee') throw new Error(`no token ${token} in this pattern`);
    let shared;
    try {
      shared = await this.e.dh(this.re);
    } catch {
      // A public key of small order: no secret shared.
      throw new NoiseError('badKey');
    }
    await this.symmetric.mixKey(shared);
  }

  // The transport keys, once both messages are through.
  async split() {
    if (this.failed) throw new NoiseError('failed');
    if (!this.done) throw new NoiseError('order');
    return this.symmetric.split();
  }

  // The handshake hash, the same at both ends once both messages are through.
  get handshakeHash() {
    return this.symmetric.h;
  }
}
