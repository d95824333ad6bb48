// The primitives the handshakes and the session need (SHA-256, HKDF-SHA256, HMAC-SHA256,
// AES-256-GCM, X25519) behind one small interface with two back-ends: the browser's WebCrypto,
// which only secure contexts have (https, localhost), and bundled JavaScript for a page served
// over plain http from a computer on the local network: the audited @noble libraries, and our own
// AES-GCM (aes_gcm.js), which keeps what depends on the key from one message to the next.
//
// Backend interface (every operation returns a promise):
//   sha256(data) -> Uint8Array (32 bytes)
//   hkdf(ikm, salt, info, length) -> Uint8Array
//   hmac(key, message) -> Uint8Array (32 bytes)
//   aesGcm(key) -> { seal(nonce, plaintext, ad?) -> ciphertext|tag, open(nonce, sealed, ad?) -> plaintext,
//                    openSync?(nonce, sealed) -> plaintext }
//     open rejects when the tag does not verify; `ad` (additional data) is empty when left out.
//     openSync, where a back-end has it (the bundled code), opens at once and throws instead: a
//     session's messages then need no wait for a promise.
//   x25519(secretKey?) -> { publicKey (32 bytes), dh(theirPublicKey) -> shared secret (32 bytes) }
//     a fresh key pair, or the one of the 32-byte `secretKey` given (for tests); dh rejects a
//     public key of small order (an all-zero result).

import { x25519 } from '@noble/curves/ed25519.js';
import { hkdf } from '@noble/hashes/hkdf.js';
import { hmac } from '@noble/hashes/hmac.js';
import { sha256 } from '@noble/hashes/sha2.js';
import { aesGcm } from './aes_gcm.js';

// X25519 in the bundled code, for browsers whose WebCrypto does not have it yet.
function nobleX25519(secretKey) {
  const secret = secretKey ? Uint8Array.from(secretKey) : x25519.utils.randomSecretKey();
  return {
    publicKey: x25519.getPublicKey(secret),
    async dh(theirs) {
      return x25519.getSharedSecret(secret, theirs);
    },
  };
}

// A raw X25519 secret key as PKCS #8, the one form WebCrypto imports a private key in.
const PKCS8_X25519 = Uint8Array.of(0x30, 0x2e, 0x02, 0x01, 0x00, 0x30, 0x05, 0x06, 0x03, 0x2b, 0x65, 0x6e, 0x04, 0x22, 0x04, 0x20);

const base64UrlBytes = (text) => Uint8Array.from(atob(text.replace(/-/g, '+').replace(/_/g, '/')), (c) => c.charCodeAt(0));

function webX25519(subtle) {
  const pair = async (secretKey) => {
    let privateKey;
    let publicKey;
    if (secretKey) {
      const pkcs8 = new Uint8Array(PKCS8_X25519.length + 32);
      pkcs8.set(PKCS8_X25519);
      pkcs8.set(secretKey, PKCS8_X25519.length);
      // Extractable only to read its public half; keys of real sessions are made below.
      privateKey = await subtle.importKey('pkcs8', pkcs8, { name: 'X25519' }, true, ['deriveBits']);
      publicKey = base64UrlBytes((await subtle.exportKey('jwk', privateKey)).x);
    } else {
      const generated = await subtle.generateKey({ name: 'X25519' }, false, ['deriveBits']);
      privateKey = generated.privateKey;
      publicKey = new Uint8Array(await subtle.exportKey('raw', generated.publicKey));
    }
    return {
      publicKey,
      async dh(theirs) {
        const peer = await subtle.importKey('raw', theirs, { name: 'X25519' }, false, []);
        return new Uint8Array(await subtle.deriveBits({ name: 'X25519', public: peer }, privateKey, 256));
      },
    };
  };
  // Whether this WebCrypto has X25519 is learnt once, from the first key pair asked for: one it
  // cannot make (NotSupportedError, or a TypeError for an unknown name in older engines) means
  // the bundled code makes this and every later one. Only making the pair falls back; a failed
  // dh is a failed dh.
  let supported = null;
  return async (secretKey) => {
    if (supported === false) return nobleX25519(secretKey);
    try {
      const made = await pair(secretKey);
      supported = true;
      return made;
    } catch (e) {
      if (supported) throw e;
      supported = false;
      return nobleX25519(secretKey);
    }
  };
}

const gcmParams = (iv, ad) => (ad ? { name: 'AES-GCM', iv, additionalData: ad } : { name: 'AES-GCM', iv });

export function webCryptoBackend(subtle = globalThis.crypto?.subtle) {
  if (!subtle) throw new Error('WebCrypto is not available here');
  return {
    name: 'webcrypto',
    async sha256(data) {
      return new Uint8Array(await subtle.digest('SHA-256', data));
    },
    async hkdf(ikm, salt, info, length) {
      const base = await subtle.importKey('raw', ikm, 'HKDF', false, ['deriveBits']);
      const bits = await subtle.deriveBits({ name: 'HKDF', hash: 'SHA-256', salt, info }, base, length * 8);
      return new Uint8Array(bits);
    },
    async hmac(key, message) {
      const k = await subtle.importKey('raw', key, { name: 'HMAC', hash: 'SHA-256' }, false, ['sign']);
      return new Uint8Array(await subtle.sign('HMAC', k, message));
    },
    async aesGcm(key) {
      const k = await subtle.importKey('raw', key, 'AES-GCM', false, ['encrypt', 'decrypt']);
      return {
        async seal(iv, plaintext, ad) {
          return new Uint8Array(await subtle.encrypt(gcmParams(iv, ad), k, plaintext));
        },
        async open(iv, sealed, ad) {
          return new Uint8Array(await subtle.decrypt(gcmParams(iv, ad), k, sealed));
        },
      };
    },
    x25519: webX25519(subtle),
  };
}

export function nobleBackend() {
  return {
    name: 'noble',
    async sha256(data) {
      return sha256(data);
    },
    async hkdf(ikm, salt, info, length) {
      return hkdf(sha256, ikm, salt, info, length);
    },
    async hmac(key, message) {
      return hmac(sha256, key, message);
    },
    async aesGcm(key) {
      const cipher = aesGcm(key);
      return {
        async seal(iv, plaintext, ad) {
          return cipher.seal(iv, plaintext, ad);
        },
        async open(iv, sealed, ad) {
          return cipher.open(iv, sealed, ad);
        },
        openSync(iv, sealed) {
          return cipher.open(iv, sealed);
        },
      };
    },
    async x25519(secretKey) {
      return nobleX25519(secretKey);
    },
  };
}

// WebCrypto where the page may use it, the bundled code otherwise.
export function pickBackend(scope = globalThis) {
  if (scope.isSecureContext !== false && scope.crypto?.subtle) return webCryptoBackend(scope.crypto.subtle);
  return nobleBackend();
}

export function randomBytes(count, scope = globalThis) {
  // getRandomValues is there in every context, secure or not.
  return scope.crypto.getRandomValues(new Uint8Array(count));
}
