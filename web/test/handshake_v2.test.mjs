// Version 2 of the handshake from the client's side: the messages on a scripted socket, then the
// connection choosing the version against hosts played in memory (fake_host.mjs) — version 2
// first, version 1 on a fresh socket only for a host that answers "version" and only where
// version 2 never worked with it — and the mark of a version-2 session kept beside the key.
import assert from 'node:assert/strict';
import { describe, it } from 'node:test';

import { base64Decode, base64Encode, fromUtf8, pairingKeyText, utf8 } from '../src/protocol/bytes.js';
import { SecureChannel } from '../src/protocol/channel.js';
import { Connection } from '../src/protocol/connection.js';
import { nobleBackend, randomBytes, webCryptoBackend } from '../src/protocol/crypto.js';
import { HandshakeError, handshakeV2, prologueFor } from '../src/protocol/handshake.js';
import { KEYS_STORAGE, KeyStore, markedV2 } from '../src/protocol/keys.js';
import { parsePairing } from '../src/protocol/link.js';
import { decodePlaintext, encodeJson } from '../src/protocol/messages.js';
import { NoiseHandshake } from '../src/protocol/noise.js';
import { PairingPanel } from '../src/ui/pairing_panel.js';
import { fakeHost } from './fake_host.mjs';
import { manualTimers } from './manual_timers.mjs';
import { MemoryStorage } from './memory_storage.mjs';

const HOST_ID = '0123456789abcdef';

// A socket whose host side is scripted: `answer(hello, responder)` gives the text the host sends
// back to the hello (the responder has read the hello's message where it could).
function scriptedSocket(backend, key, answer) {
  const sent = [];
  const inbox = [];
  return {
    sent,
    host: {},
    sendText(text) {
      const message = JSON.parse(text);
      sent.push(message);
      inbox.push(
        (async () => {
          const responder = await NoiseHandshake.responder(backend, { psk: key, prologue: prologueFor(HOST_ID) });
          try {
            this.host.payload = JSON.parse(fromUtf8(await responder.readMessage(base64Decode(message.m))));
          } catch {
            return JSON.stringify({ t: 'error', code: 'auth', msg: 'Pairing key rejected. Re-pair this device.' });
          }
          this.host.responder = responder;
          return answer(responder);
        })(),
      );
    },
    nextText: () => inbox.shift(),
  };
}

const welcome = async (responder, payload = '{}') => JSON.stringify({ t: 'welcome', v: 2, m: base64Encode(await responder.writeMessage(utf8(payload))) });

describe('the version 2 handshake', () => {
  const backend = nobleBackend();
  const key = randomBytes(32);
  const flipLast = (bytes) => (bytes[bytes.length - 1] ^= 1, bytes);
  const table = [
    ['a welcome that opens', key, (r) => welcome(r), null],
    ['a welcome whose payload is not empty', key, (r) => welcome(r, '{"later":true}'), null],
    ['a wrong key', randomBytes(32), (r) => welcome(r), 'auth'],
    ['a host that answers "version"', key, () => '{"t":"error","code":"version","msg":"Unsupported protocol version"}', 'version'],
    ['a welcome that does not open', key, async (r) => JSON.stringify({ t: 'welcome', v: 2, m: base64Encode(flipLast(await r.writeMessage(utf8('{}')))) }), 'impostor'],
    ['a welcome of version 1', key, async (r) => JSON.stringify({ t: 'welcome', v: 1, m: base64Encode(await r.writeMessage(utf8('{}'))) }), 'protocol'],
    ['a welcome without a message', key, () => '{"t":"welcome","v":2}', 'protocol'],
    ['a welcome whose message is not Base64', key, () => '{"t":"welcome","v":2,"m":"not base64!"}', 'protocol'],
    ['a challenge of version 1', key, () => '{"t":"challenge","v":1,"sn":"AAAAAAAAAAAAAAAAAAAAAA==","hid":"x"}', 'protocol'],
    ['an answer that is not JSON', key, () => 'HTTP/1.1 426', 'protocol'],
  ];
  for (const [what, clientKey, answer, code] of table) {
    it(`with ${what}: ${code ?? 'a channel'}`, async () => {
      const socket = scriptedSocket(backend, key, answer);
      const run = handshakeV2(socket, { backend, key: clientKey, name: 'phone', caps: ['patch', 'png'], hostId: HOST_ID });
      // The hello carries the Noise message only: name and caps travel inside it.
      const checkHello = () => {
        assert.deepEqual(Object.keys(socket.sent[0]).sort(), ['m', 't', 'v']);
        assert.deepEqual([socket.sent[0].t, socket.sent[0].v], ['hello', 2]);
        assert.equal(base64Decode(socket.sent[0].m).length, 32 + '{"name":"phone","caps":["patch","png"]}'.length + 16);
      };
      if (code) {
        await assert.rejects(run, (e) => e instanceof HandshakeError && e.code === code && e.message.length > 10);
        checkHello();
        return;
      }
      const { channel, hostID, version } = await run;
      checkHello();
      assert.deepEqual(socket.host.payload, { name: 'phone', caps: ['patch', 'png'] });
      assert.deepEqual([hostID, version], [HOST_ID, 2]);
      // The host's end of the channel, from the same Split(), talks with the client's.
      const keys = await socket.host.responder.split();
      const hostEnd = await SecureChannel.fromKeys(backend, { clientToHost: keys.initiatorToResponder, hostToClient: keys.responderToInitiator }, 'host');
      assert.deepEqual(decodePlaintext(await hostEnd.open(await channel.seal(encodeJson({ t: 'ping', n: 1 })))).message, { t: 'ping', n: 1 });
      assert.deepEqual(decodePlaintext(await channel.open(await hostEnd.seal(encodeJson({ t: 'pong', n: 1 })))).message, { t: 'pong', n: 1 });
    });
  }

  it('the WebCrypto back-end shakes hands with a host on the bundled code', async () => {
    const socket = scriptedSocket(backend, key, (r) => welcome(r));
    const { version } = await handshakeV2(socket, { backend: webCryptoBackend(), key, name: 'phone', caps: [], hostId: HOST_ID });
    assert.equal(version, 2);
  });

  it("a hello made for another host's id is refused as a wrong key", async () => {
    const socket = scriptedSocket(backend, key, (r) => welcome(r));
    const run = handshakeV2(socket, { backend, key, name: 'phone', caps: [], hostId: 'fedcba9876543210' });
    await assert.rejects(run, (e) => e.code === 'auth');
  });
});

// A connection to `host` through its sockets, with its events in order; `until(type)` resolves
// with the next event of that type not yet waited for, whether it came already or comes later.
function connectionTo(host, target = {}) {
  const timers = manualTimers();
  const connection = new Connection({ name: 'node', caps: ['png'], backend: nobleBackend(), random: randomBytes, jitter: () => 0.5, timers, WebSocketImpl: host.Socket });
  const events = [];
  const taken = new Map();
  const waiters = new Set();
  for (const type of ['connecting', 'open', 'message', 'waiting', 'failed']) {
    connection.addEventListener(type, (e) => {
      events.push({ type, ...e.detail });
      for (const w of [...waiters]) w();
    });
  }
  const until = (type) => {
    const index = taken.get(type) ?? 0;
    taken.set(type, index + 1);
    return new Promise((resolve) => {
      const check = () => {
        const found = events.filter((e) => e.type === type)[index];
        if (!found) return;
        waiters.delete(check);
        resolve(found);
      };
      waiters.add(check);
      check();
    });
  };
  let marks = 0;
  const open = () =>
    connection.open({ url: 'ws://127.0.0.1:1/', key: host.key, hostId: HOST_ID, timeoutMs: 5000, onV2: () => marks++, ...target });
  return { connection, events, timers, until, open, marks: () => marks };
}

// What the person saw: the events other than "connecting", with what matters of each.
const seen = (events) => events.filter((e) => e.type !== 'connecting').map((e) => (e.type === 'open' ? `open v${e.version}` : e.type === 'message' ? `message ${e.message.t}` : `${e.type} ${e.error.code}`));

describe('a connection choosing the handshake version', () => {
  it('speaks version 2 to a host that does, and marks the key once', async () => {
    const host = fakeHost({ key: randomBytes(32), hostId: HOST_ID });
    const c = connectionTo(host);
    c.open();
    const info = await c.until('message');
    assert.equal(info.message.host, 'Fake', 'the channel carries the host messages');
    assert.deepEqual(seen(c.events), ['open v2', 'message info']);
    assert.deepEqual(host.versions(), [2]);
    assert.deepEqual(host.hellos, [{ name: 'node', caps: ['png'] }]);
    assert.equal(c.marks(), 1);
    assert.equal(c.connection.session.version, 2);
    assert.equal(await c.connection.send({ t: 'ping' }), true);
    c.connection.close();
  });

  it('falls back to version 1 on a fresh socket and a fresh address when an older host answers "version"', async () => {
    const host = fakeHost({ key: randomBytes(32), hostId: HOST_ID, speaks: [1] });
    let tickets = 0;
    const c = connectionTo(host, { url: async () => `ws://127.0.0.1:1/?ticket=${++tickets}` });
    c.open();
    await c.until('message');
    assert.deepEqual(seen(c.events), ['open v1', 'message info']);
    assert.deepEqual(host.versions(), [2, 1]);
    assert.deepEqual(host.sockets.map((s) => s.url), ['ws://127.0.0.1:1/?ticket=1', 'ws://127.0.0.1:1/?ticket=2']);
    assert.equal(host.sockets[0].readyState, 3, 'the refused socket is closed');
    assert.equal(c.marks(), 0, 'a version 1 session leaves no mark');
    assert.equal(c.connection.attempt, 0, 'the fall-back is part of the same try');
    c.connection.close();
  });

  // [what, the host, the target, what the person sees, the versions asked on the sockets]
  const failures = [
    ['a wrong key on version 2 is final: no fall-back', { speaks: [1, 2], key: randomBytes(32) }, {}, ['failed auth'], [2]],
    ['"version" where version 2 worked before here: a downgrade, not version 1', { speaks: [1] }, { knownV2: true }, ['failed downgrade'], [2]],
    ['"version" to version 1 after the fall-back too: no loop', { speaks: [] }, {}, ['failed version'], [2, 1]],
    ['no host id: version 1 only', { speaks: [1, 2] }, { hostId: '' }, ['open v1', 'message info'], [1]],
    ['no host id and a host that refuses version 1: pair again', { speaks: [2] }, { hostId: undefined }, ['failed version'], [1]],
  ];
  for (const [what, hostOptions, target, expected, versions] of failures) {
    it(what, async () => {
      const key = randomBytes(32);
      const host = fakeHost({ key, hostId: HOST_ID, ...hostOptions });
      const c = connectionTo(host, { key, ...target });
      c.open();
      await c.until(expected[0].split(' ')[0]);
      if (expected.includes('message info')) await c.until('message');
      assert.deepEqual(seen(c.events), expected);
      assert.deepEqual(host.versions(), versions);
      assert.equal(c.timers.pending.size, 0, 'no retry scheduled');
      c.connection.close();
    });
  }

  it('says what a downgrade and a too old pairing link mean', async () => {
    const table = [
      [{ speaks: [1] }, { knownV2: true }, /older protocol.*interfering/],
      [{ speaks: [2] }, { hostId: '' }, /pair again/],
    ];
    for (const [hostOptions, target, message] of table) {
      const host = fakeHost({ key: randomBytes(32), hostId: HOST_ID, ...hostOptions });
      const c = connectionTo(host, target);
      c.open();
      assert.match((await c.until('failed')).error.message, message);
    }
  });

  it('once version 2 worked in this connection, a later "version" answer is a downgrade too', async () => {
    const host = fakeHost({ key: randomBytes(32), hostId: HOST_ID });
    const c = connectionTo(host);
    c.open();
    await c.until('message');
    // Someone in the middle now answers for the host as an older one would.
    host.speaks = [1];
    host.sockets[0].close(1006, '');
    await c.until('waiting');
    c.timers.fire();
    const failed = await c.until('failed');
    assert.equal(failed.error.code, 'downgrade');
    assert.deepEqual(host.versions(), [2, 2]);
    assert.equal(c.marks(), 1);
  });

  it('every try speaks version 2 first, so a host updated meanwhile is met with it', async () => {
    const host = fakeHost({ key: randomBytes(32), hostId: HOST_ID, speaks: [1] });
    const c = connectionTo(host);
    c.open();
    await c.until('message');
    host.speaks = [1, 2];
    host.sockets[1].close(1006, '');
    await c.until('waiting');
    c.timers.fire();
    await c.until('message');
    assert.deepEqual(seen(c.events), ['open v1', 'message info', 'waiting closed', 'open v2', 'message info']);
    assert.deepEqual(host.versions(), [2, 1, 2]);
    assert.equal(c.marks(), 1);
    c.connection.close();
  });

  it('a try begun while the first was refused with "version" drops the fall-back', async () => {
    const host = fakeHost({ key: randomBytes(32), hostId: HOST_ID, speaks: [1] });
    let release;
    let held;
    const holding = new Promise((resolve) => (held = resolve));
    let asked = 0;
    // The second address (the first try's fall-back) is held until the test lets it go, after a
    // new try began.
    const url = () => {
      if (++asked !== 2) return 'ws://127.0.0.1:1/';
      held();
      return new Promise((resolve) => (release = () => resolve('ws://127.0.0.1:1/?held')));
    };
    const c = connectionTo(host, { url });
    c.open();
    await holding;
    c.connection.retryNow();
    release();
    await c.until('message');
    assert.deepEqual(seen(c.events), ['open v1', 'message info']);
    assert.deepEqual(host.versions(), [2, 2, 1]);
    assert.equal(host.sockets.some((s) => s.url.endsWith('?held')), false, 'the dropped fall-back opened no socket');
    c.connection.close();
  });
});

describe('the version-2 mark beside a kept key', () => {
  const K = pairingKeyText(new Uint8Array(32).fill(1));
  const K2 = pairingKeyText(new Uint8Array(32).fill(2));
  const desk = { id: 'h1', localId: HOST_ID, name: 'Desk' };

  it('through the cloud: marked for the key it was made under, kept by the same key again, dropped by another', () => {
    const storage = new MemoryStorage();
    const keys = new KeyStore(storage);
    keys.put(parsePairing(`#v=1&id=${HOST_ID}&n=Desk&k=${K}`));
    assert.equal(keys.forHost(desk).v2, false);
    assert.equal(keys.markV2(HOST_ID, parsePairing(`#k=${K2}`).key), false, 'another key is not marked');
    assert.equal(keys.forHost(desk).v2, false);
    assert.equal(keys.markV2(HOST_ID, keys.forHost(desk).key), true);
    assert.equal(new KeyStore(storage).forHost(desk).v2, true, 'kept in the storage');
    keys.put(parsePairing(`#v=1&id=${HOST_ID}&n=Desk&k=${K}`));
    assert.equal(keys.forHost(desk).v2, true, 'the same link again');
    keys.put(parsePairing(`#v=1&id=${HOST_ID}&n=Desk&k=${K2}`), [HOST_ID]);
    assert.equal(keys.forHost(desk).v2, false, 'a new key is a new pairing');
    assert.equal(keys.markV2('nobody', keys.forHost(desk).key), false);
  });

  it('keys kept before version 2 read as they did, unmarked; a damaged mark is no mark', () => {
    const storage = new MemoryStorage();
    storage.setItem(KEYS_STORAGE, JSON.stringify({ [HOST_ID]: { name: 'Desk', cid: 'h1', k: K } }));
    const found = new KeyStore(storage).forHost(desk);
    assert.deepEqual([found.id, pairingKeyText(found.key), found.v2], [HOST_ID, K, false]);
    const key = found.key;
    const table = [[{ k: K, v2: true }, true], [{ k: K, v2: 'yes' }, false], [{ k: K2, v2: true }, false], [{ k: 'short', v2: true }, false], [null, false], ['text', false]];
    for (const [entry, marked] of table) assert.equal(markedV2(entry, key), marked, JSON.stringify(entry));
  });

  it('on the page of the computer: marked beside the kept pairing, kept by its link opened again, dropped by another key', () => {
    const local = new MemoryStorage();
    const storages = { secure: true, local, session: new MemoryStorage() };
    const panel = new PairingPanel(storages);
    const link = `#v=1&id=${HOST_ID}&n=Desk&k=${K}`;
    const first = parsePairing(link);
    panel.save(first);
    assert.equal(new PairingPanel(storages).load().v2, false);
    panel.markV2(first);
    assert.equal(new PairingPanel(storages).load().v2, true, 'kept for the next page');
    const again = parsePairing(link);
    new PairingPanel(storages).save(again);
    assert.equal(again.v2, true, 'the browser link opened again');
    assert.equal(new PairingPanel(storages).load().v2, true);
    const other = parsePairing(`#v=1&id=${HOST_ID}&n=Desk&k=${K2}`);
    panel.save(other);
    assert.equal(other.v2, false);
    panel.markV2(first); // a session of the old key ending late marks nothing
    assert.equal(new PairingPanel(storages).load().v2, false);
    // A pairing kept before version 2 still loads.
    local.setItem('nimbrel.pairing', JSON.stringify({ id: HOST_ID, name: 'Desk', k: K }));
    const old = new PairingPanel(storages).load();
    assert.deepEqual([old.id, pairingKeyText(old.key), old.v2], [HOST_ID, K, false]);
    panel.forget();
    panel.save(parsePairing(link));
    assert.equal(new PairingPanel(storages).load().v2, false, 'pairing again after forgetting starts unmarked');
  });
});
