// web_cipher_open: what opening one of the host's messages costs the browser client, per message
// size, on both of its crypto paths: the bundled AES-GCM (pages without WebCrypto) and WebCrypto
// (node's here; a browser's runs on another thread, so only its total matters there). "warm" is
// message after message; "after idle" has 32 MiB of other memory touched before each one, as
// when a page sat still between two changes and its tables left the processor's cache.
//
//   node bench/web_cipher_bench.mjs
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';

const root = join(dirname(fileURLToPath(import.meta.url)), '..');
const { nobleBackend, webCryptoBackend } = await import(join(root, 'web/src/protocol/crypto.js'));

const SIZES = [300, 3000, 30000, 150000, 300000];
const other = new Uint8Array(32 << 20);
const elsewhere = () => {
  for (let i = 0; i < other.length; i += 64) other[i]++;
};

const median = (values) => [...values].sort((a, b) => a - b)[Math.floor(values.length / 2)];

async function measure(backend, size, coldCache) {
  const key = crypto.getRandomValues(new Uint8Array(32));
  const cipher = await backend.aesGcm(key);
  const runs = size >= 100000 ? 30 : 300;
  const messages = [];
  for (let i = 0; i < Math.min(runs, 8); i++) {
    const nonce = new Uint8Array(12);
    new DataView(nonce.buffer).setUint32(8, i);
    messages.push([nonce, await cipher.seal(nonce, new Uint8Array(size).map((_, j) => (j * 31 + i) & 255))]);
  }
  const open = cipher.openSync ? (n, s) => cipher.openSync(n, s) : (n, s) => cipher.open(n, s);
  for (let i = 0; i < 20; i++) await open(...messages[i % messages.length]);
  const times = [];
  for (let i = 0; i < runs; i++) {
    if (coldCache) elsewhere();
    const [nonce, sealed] = messages[i % messages.length];
    const start = performance.now();
    const plaintext = await open(nonce, sealed);
    times.push(performance.now() - start);
    if (plaintext.length !== size) throw new Error('opened the wrong size');
  }
  return median(times);
}

console.log('web_cipher_open: median ms to open one message (bundled: the page\'s own AES-GCM; webcrypto: node\'s)');
console.log(`${'size'.padStart(8)} ${'bundled warm'.padStart(13)} ${'after idle'.padStart(11)} ${'MB/s'.padStart(6)} ${'webcrypto warm'.padStart(15)}`);
for (const size of SIZES) {
  const warm = await measure(nobleBackend(), size, false);
  const cold = await measure(nobleBackend(), size, true);
  const web = await measure(webCryptoBackend(), size, false);
  console.log(`web_cipher_open ${String(size).padStart(8)} ${warm.toFixed(3).padStart(13)} ${cold.toFixed(3).padStart(11)} ${(size / warm / 1000).toFixed(0).padStart(6)} ${web.toFixed(3).padStart(15)}`);
}
