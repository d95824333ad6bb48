// The Noise handshake of version 2 (noise.js) on both crypto back-ends: both roles against the
// published test vectors of Noise_NNpsk0_25519_AESGCM_SHA256 (noise_vectors.txt), the two roles
// against each other with the prologue the client and host use, and every way a handshake must
// fail. Also the primitives it added to the back-ends: X25519 and AES-GCM with additional data.
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { describe, it } from 'node:test';

import { concat, hexDecode, hexEncode, utf8 } from '../src/protocol/bytes.js';
import { SecureChannel } from '../src/protocol/channel.js';
import { nobleBackend, randomBytes, webCryptoBackend } from '../src/protocol/crypto.js';
import { prologueFor } from '../src/protocol/handshake.js';
import { NoiseError, NoiseHandshake, PROTOCOL_NAME } from '../src/protocol/noise.js';

// Blocks of "name=hex" lines; a line starting with "#" is a comment.
function readVectors(path) {
  const text = readFileSync(new URL(path, import.meta.url), 'utf8');
  return text
    .split(/\n\s*\n/)
    .map((block) => Object.fromEntries(block.split('\n').filter((l) => l && !l.startsWith('#')).map((l) => l.split('='))))
    .filter((block) => block.handshake);
}

const vectors = readVectors('./noise_vectors.txt');

// WebCrypto with X25519 taken away, as in browsers that do not have it yet: generating or
// importing an X25519 key fails as they fail. `calls` counts the X25519 operations asked of it.
function subtleWithoutX25519() {
  const subtle = globalThis.crypto.subtle;
  const isX25519 = (algorithm) => (algorithm?.name ?? algorithm) === 'X25519';
  const refuse = () => Promise.reject(new DOMException('Unrecognized algorithm name', 'NotSupportedError'));
  return {
    calls: 0,
    digest: (...a) => subtle.digest(...a),
    encrypt: (...a) => subtle.encrypt(...a),
    decrypt: (...a) => subtle.decrypt(...a),
    sign: (...a) => subtle.sign(...a),
    exportKey: (...a) => subtle.exportKey(...a),
    generateKey(algorithm, ...rest) {
      if (isX25519(algorithm)) return this.calls++, refuse();
      return subtle.generateKey(algorithm, ...rest);
    },
    importKey(format, data, algorithm, ...rest) {
      if (isX25519(algorithm)) return this.calls++, refuse();
      return subtle.importKey(format, data, algorithm, ...rest);
    },
    deriveBits(algorithm, ...rest) {
      if (isX25519(algorithm)) return this.calls++, refuse();
      return subtle.deriveBits(algorithm, ...rest);
    },
  };
}

// WebCrypto as node has it, counting the X25519 operations it does.
function countingSubtle() {
  const subtle = globalThis.crypto.subtle;
  const counted = { x25519: 0 };
  return new Proxy(subtle, {
    get(target, name) {
      if (name === 'counted') return counted;
      const value = target[name];
      if (typeof value !== 'function') return value;
      return (...args) => {
        const algorithm = name === 'importKey' ? args[2] : args[0];
        if ((algorithm?.name ?? algorithm) === 'X25519') counted.x25519++;
        return value.apply(target, args);
      };
    },
  });
}

const backends = [
  ['noble', () => nobleBackend()],
  ['webcrypto', () => webCryptoBackend()],
  ['webcrypto without X25519', () => webCryptoBackend(subtleWithoutX25519())],
];

const nonceZero = new Uint8Array(12);

describe('the Noise vectors file', () => {
  it('holds the NNpsk0 blocks: with and without payloads and prologue', () => {
    assert.equal(vectors.length, 4);
    for (const v of vectors) assert.equal(v.handshake, PROTOCOL_NAME);
    assert.deepEqual(vectors.map((v) => [Boolean(v.prologue), v.msg_0_payload !== '']), [[false, false], [false, true], [true, false], [true, true]]);
  });
});

for (const [backendName, make] of backends) {
  describe(`Noise NNpsk0 with ${backendName} against the published vectors`, () => {
    const backend = make();
    for (const [index, v] of vectors.entries()) {
      const what = `vector ${index + 1} (${v.prologue ? 'a prologue' : 'no prologue'}, ${v.msg_0_payload ? 'payloads' : 'empty payloads'})`;
      const options = (ephemeral) => ({ psk: hexDecode(v.preshared_key), prologue: hexDecode(v.prologue ?? ''), ephemeral: hexDecode(ephemeral) });

      // The transport keys must seal each transport message of the vector under n = 0, no AD.
      const checkSplit = async ({ initiatorToResponder, responderToInitiator }) => {
        const toResponder = await backend.aesGcm(initiatorToResponder);
        const toInitiator = await backend.aesGcm(responderToInitiator);
        assert.equal(hexEncode(await toResponder.seal(nonceZero, hexDecode(v.msg_2_payload))), v.msg_2_ciphertext);
        assert.equal(hexEncode(await toInitiator.seal(nonceZero, hexDecode(v.msg_3_payload))), v.msg_3_ciphertext);
        assert.equal(hexEncode(await toResponder.open(nonceZero, hexDecode(v.msg_2_ciphertext))), v.msg_2_payload);
        assert.equal(hexEncode(await toInitiator.open(nonceZero, hexDecode(v.msg_3_ciphertext))), v.msg_3_payload);
      };

      it(`the initiator writes and reads ${what}`, async () => {
        const initiator = await NoiseHandshake.initiator(backend, options(v.gen_init_ephemeral));
        assert.equal(hexEncode(await initiator.writeMessage(hexDecode(v.msg_0_payload))), v.msg_0_ciphertext);
        assert.equal(hexEncode(await initiator.readMessage(hexDecode(v.msg_1_ciphertext))), v.msg_1_payload);
        await checkSplit(await initiator.split());
      });

      it(`the responder reads and writes ${what}`, async () => {
        const responder = await NoiseHandshake.responder(backend, options(v.gen_resp_ephemeral));
        assert.equal(hexEncode(await responder.readMessage(hexDecode(v.msg_0_ciphertext))), v.msg_0_payload);
        assert.equal(hexEncode(await responder.writeMessage(hexDecode(v.msg_1_payload))), v.msg_1_ciphertext);
        await checkSplit(await responder.split());
      });
    }

    it("the session's channel over the split keys sends the vector's transport messages, after its counter", async () => {
      const v = vectors[0];
      const initiator = await NoiseHandshake.initiator(backend, { psk: hexDecode(v.preshared_key), ephemeral: hexDecode(v.gen_init_ephemeral) });
      await initiator.writeMessage();
      await initiator.readMessage(hexDecode(v.msg_1_ciphertext));
      const keys = await initiator.split();
      const client = await SecureChannel.fromKeys(backend, { clientToHost: keys.initiatorToResponder, hostToClient: keys.responderToInitiator }, 'client');
      const counterZero = '0000000000000000';
      assert.equal(hexEncode(await client.seal(hexDecode(v.msg_2_payload))), counterZero + v.msg_2_ciphertext);
      assert.equal(hexEncode(await client.open(hexDecode(counterZero + v.msg_3_ciphertext))), v.msg_3_payload);
    });
  });
}

// An initiator and a responder made on the back-ends given, with the options given (the real
// prologue for host "0123456789abcdef" unless a test changes it).
const HOST_ID = '0123456789abcdef';
async function pair(initiatorBackend, responderBackend, { initiator = {}, responder = {} } = {}) {
  const psk = randomBytes(32);
  const base = { psk, prologue: prologueFor(HOST_ID) };
  return [
    await NoiseHandshake.initiator(initiatorBackend, { ...base, ...initiator }),
    await NoiseHandshake.responder(responderBackend, { ...base, ...responder }),
  ];
}

function flip(bytes, index) {
  const out = bytes.slice();
  out[index] ^= 1;
  return out;
}

describe('Noise NNpsk0, initiator against responder', () => {
  it('the prologue is "nimbrel/2", a space and the host id: 26 bytes', () => {
    const prologue = prologueFor(HOST_ID);
    assert.equal(prologue.length, 26);
    assert.equal(hexEncode(prologue), hexEncode(utf8('nimbrel/2 0123456789abcdef')));
  });

  const combinations = [
    ['noble', 'noble'],
    ['webcrypto', 'noble'],
    ['noble', 'webcrypto'],
    ['webcrypto', 'webcrypto without X25519'],
  ];
  for (const [a, b] of combinations) {
    it(`with fresh ephemeral keys, ${a} to ${b}: payloads through, the same keys and hash at both ends`, async () => {
      const make = Object.fromEntries(backends);
      const [initiator, responder] = await pair(make[a](), make[b]());
      const hello = utf8('{"name":"phone","caps":["patch","png"]}');
      const first = await initiator.writeMessage(hello);
      assert.equal(first.length, 32 + hello.length + 16);
      assert.deepEqual(await responder.readMessage(first), hello);
      const second = await responder.writeMessage(utf8('{}'));
      assert.deepEqual(await initiator.readMessage(second), utf8('{}'));
      assert.deepEqual(await initiator.split(), await responder.split());
      assert.deepEqual(initiator.handshakeHash, responder.handshakeHash);
      assert.equal(initiator.done && responder.done, true);
    });
  }

  it('two handshakes with the same key share no ephemeral key and no transport key', async () => {
    const backend = webCryptoBackend();
    const runs = [];
    for (let i = 0; i < 2; i++) {
      const [initiator, responder] = await pair(backend, backend, { initiator: { psk: new Uint8Array(32).fill(1) }, responder: { psk: new Uint8Array(32).fill(1) } });
      const first = await initiator.writeMessage();
      await responder.readMessage(first);
      await initiator.readMessage(await responder.writeMessage());
      runs.push({ e: hexEncode(first.subarray(0, 32)), keys: await initiator.split() });
    }
    assert.notEqual(runs[0].e, runs[1].e);
    assert.notDeepEqual(runs[0].keys, runs[1].keys);
  });
});

describe('Noise NNpsk0 refusals', () => {
  const backend = nobleBackend();
  const small = new Uint8Array(32); // the all-zero point: of small order, it shares no secret

  // [what, options for pair(), how message 1 is changed, how message 2 is changed, who fails, kind]
  const table = [
    ['a wrong pre-shared key', { responder: { psk: new Uint8Array(32).fill(9) } }, null, null, 'responder', 'decryptFailed'],
    ["a prologue with another host's id", { responder: { prologue: prologueFor('fedcba9876543210') } }, null, null, 'responder', 'decryptFailed'],
    ['message 1 with a flipped ephemeral key bit', {}, (m) => flip(m, 3), null, 'responder', 'decryptFailed'],
    ['message 1 with a flipped tag bit', {}, (m) => flip(m, m.length - 1), null, 'responder', 'decryptFailed'],
    ['message 1 cut inside its tag', {}, (m) => m.subarray(0, 32 + 15), null, 'responder', 'tooShort'],
    ['message 1 cut inside its key', {}, (m) => m.subarray(0, 20), null, 'responder', 'tooShort'],
    ['message 2 with a flipped ephemeral key bit', {}, null, (m) => flip(m, 0), 'initiator', 'decryptFailed'],
    ['message 2 with a flipped payload bit', {}, null, (m) => flip(m, 33), 'initiator', 'decryptFailed'],
    ['message 2 with a flipped tag bit', {}, null, (m) => flip(m, m.length - 1), 'initiator', 'decryptFailed'],
    ['message 2 cut inside its tag', {}, null, (m) => m.subarray(0, 32 + 15), 'initiator', 'tooShort'],
    ['message 2 one byte short', {}, null, (m) => m.subarray(0, m.length - 1), 'initiator', 'decryptFailed'],
    ['message 2 with a key of small order', {}, null, (m) => concat(small, m.subarray(32)), 'initiator', 'badKey'],
    ['message 2 over 65535 bytes', {}, null, (m) => concat(m, new Uint8Array(65536)), 'initiator', 'tooLong'],
  ];
  for (const [what, options, tamper1, tamper2, who, kind] of table) {
    it(`${what}: the ${who} refuses it (${kind}) and takes nothing more`, async () => {
      const [initiator, responder] = await pair(backend, backend, options);
      const ends = { initiator, responder };
      const isKind = (k) => (e) => e instanceof NoiseError && e.kind === k;
      const first = await initiator.writeMessage(utf8('{"name":"phone"}'));
      const reading = responder.readMessage(tamper1 ? tamper1(first) : first);
      if (who === 'responder') await assert.rejects(reading, isKind(kind));
      else {
        await reading;
        const second = await responder.writeMessage(utf8('{}'));
        await assert.rejects(initiator.readMessage(tamper2(second)), isKind(kind));
        // The right message does not mend it.
        await assert.rejects(initiator.readMessage(second), isKind('failed'));
      }
      await assert.rejects(ends[who].split(), isKind('failed'));
    });
  }

  it('messages out of turn are refused without spending the handshake', async () => {
    const [initiator, responder] = await pair(backend, backend);
    const isOrder = (e) => e instanceof NoiseError && e.kind === 'order';
    await assert.rejects(initiator.readMessage(new Uint8Array(48)), isOrder);
    await assert.rejects(responder.writeMessage(), isOrder);
    await assert.rejects(initiator.split(), isOrder);
    const first = await initiator.writeMessage();
    await assert.rejects(initiator.writeMessage(), isOrder);
    await responder.readMessage(first);
    await initiator.readMessage(await responder.writeMessage());
    await assert.rejects(initiator.readMessage(new Uint8Array(48)), isOrder, 'nothing after the last message');
    assert.equal((await initiator.split()).initiatorToResponder.length, 32);
  });

  it('a pre-shared key of another length is refused at the start', async () => {
    await assert.rejects(NoiseHandshake.initiator(backend, { psk: new Uint8Array(16) }), TypeError);
  });
});

describe('the primitives the handshake added to the back-ends', () => {
  const [noble, web] = [nobleBackend(), webCryptoBackend()];

  it('X25519 agrees across back-ends, with fresh keys and with keys given', async () => {
    const secret = hexDecode(vectors[0].gen_init_ephemeral);
    for (const [a, b] of [[noble, web], [web, noble]]) {
      const mine = await a.x25519();
      const theirs = await b.x25519(secret);
      // The public key of the vector's initiator opens its first message.
      assert.equal(hexEncode(theirs.publicKey), vectors[0].msg_0_ciphertext.slice(0, 64));
      assert.deepEqual(await mine.dh(theirs.publicKey), await theirs.dh(mine.publicKey));
    }
  });

  it('X25519 refuses a public key of small order on both', async () => {
    for (const backend of [noble, web]) {
      const pair = await backend.x25519();
      await assert.rejects(pair.dh(new Uint8Array(32)), undefined, backend.name);
    }
  });

  it('the WebCrypto back-end uses WebCrypto X25519 where there is one, and the bundled code where there is not', async () => {
    const counting = countingSubtle();
    const withIt = webCryptoBackend(counting);
    const a = await withIt.x25519();
    await a.dh((await noble.x25519()).publicKey);
    assert.equal(counting.counted.x25519, 3, 'generateKey, importKey of the peer, deriveBits');

    const refusing = subtleWithoutX25519();
    const without = webCryptoBackend(refusing);
    const b = await without.x25519();
    const c = await without.x25519();
    const peer = await web.x25519();
    assert.deepEqual(await b.dh(peer.publicKey), await peer.dh(b.publicKey));
    assert.notDeepEqual(b.publicKey, c.publicKey);
    assert.equal(refusing.calls, 1, 'asked once, then left alone');
  });

  it('AES-GCM binds the additional data; none is the same as empty, as version 1 seals', async () => {
    const key = randomBytes(32);
    const nonce = randomBytes(12);
    const plain = utf8('payload');
    const ad = utf8('handshake hash');
    for (const [a, b] of [[noble, web], [web, noble]]) {
      const sealer = await a.aesGcm(key);
      const opener = await b.aesGcm(key);
      const sealed = await sealer.seal(nonce, plain, ad);
      assert.deepEqual(await opener.open(nonce, sealed, ad), plain);
      await assert.rejects(opener.open(nonce, sealed, utf8('another hash')));
      await assert.rejects(opener.open(nonce, sealed));
      assert.deepEqual(await sealer.seal(nonce, plain), await opener.seal(nonce, plain, new Uint8Array(0)));
    }
  });

  it('SHA-256 agrees across back-ends', async () => {
    const data = utf8(PROTOCOL_NAME);
    assert.deepEqual(await noble.sha256(data), await web.sha256(data));
    assert.equal(hexEncode(await web.sha256(new Uint8Array(0))), 'e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855');
  });
});
