// A session against a socket that plays the host in memory: the handshake, then sealed messages,
// delivered exactly when the test says.
import assert from 'node:assert/strict';
import { describe, it } from 'node:test';

import { base64Decode, base64Encode } from '../src/protocol/bytes.js';
import { ChannelError, SecureChannel } from '../src/protocol/channel.js';
import { nobleBackend, randomBytes } from '../src/protocol/crypto.js';
import { proof } from '../src/protocol/handshake.js';
import { encodeJson } from '../src/protocol/messages.js';
import { connect } from '../src/protocol/session.js';

const backend = nobleBackend();
const key = randomBytes(32);

// The host's end: answers the handshake, then `deliver(...messages)` hands sealed control
// messages to the client in one go, as a burst that arrived together.
function fakeHost() {
  let channel;
  let ready;
  const established = new Promise((resolve) => (ready = resolve));
  class Socket {
    constructor() {
      this.readyState = 0;
      setTimeout(() => {
        this.readyState = 1;
        this.onopen?.();
      });
      host.socket = this;
    }

    async send(data) {
      if (typeof data !== 'string') return;
      const m = JSON.parse(data);
      if (m.t === 'hello') {
        this.cn = base64Decode(m.cn);
        this.sn = randomBytes(16);
        this.onmessage({ data: JSON.stringify({ t: 'challenge', v: 1, sn: base64Encode(this.sn), hid: 'fake' }) });
      } else if (m.t === 'auth') {
        const theirs = await proof(backend, key, 'server', this.cn, this.sn);
        channel = await SecureChannel.create(backend, key, this.cn, this.sn, 'host');
        this.onmessage({ data: JSON.stringify({ t: 'welcome', proof: base64Encode(theirs) }) });
        ready();
      }
    }

    close() {
      if (this.readyState >= 2) return;
      this.readyState = 2;
      setTimeout(() => {
        this.readyState = 3;
        this.onclose?.({ code: 1000, reason: '' });
      });
    }
  }
  const host = {
    Socket,
    socket: null,
    // A control message sealed as the host sends it, to hand to the socket by hand.
    async seal(m) {
      await established;
      return (await channel.seal(encodeJson(m))).buffer;
    },
    async deliver(...messages) {
      await established;
      const sealed = [];
      for (const m of messages) sealed.push(await channel.seal(encodeJson(m)));
      for (const s of sealed) host.socket.onmessage({ data: s.buffer });
    },
  };
  return host;
}

describe('a session', () => {
  it('hands on nothing more once it is closed, though more had arrived', async () => {
    const host = fakeHost();
    const received = [];
    let session;
    session = await connect({
      url: 'ws://127.0.0.1:1/',
      key,
      backend,
      random: randomBytes,
      WebSocketImpl: host.Socket,
      onJson: (m) => {
        received.push(m.n);
        // The app closes the session on the first message (the person picked another computer).
        if (m.n === 1) session.close();
      },
    });
    await host.deliver({ t: 'info', n: 1 }, { t: 'info', n: 2 }, { t: 'info', n: 3 });
    await session.finished;
    assert.deepEqual(received, [1]);
    assert.equal(session.closed, true);
  });
});

// The bundled code opens each message at once; WebCrypto answers later, in any order: a stand-in
// whose every open waits for the test (open.go(i) lets the i-th one finish).
function laterOpening() {
  const opens = [];
  const later = {
    ...backend,
    name: 'later',
    async aesGcm(k) {
      const real = await backend.aesGcm(k);
      return {
        seal: real.seal,
        open: (iv, sealed, ad) => new Promise((resolve, reject) => opens.push(() => real.open(iv, sealed, ad).then(resolve, reject))),
      };
    },
  };
  return { backend: later, opens };
}

async function open(clientBackend) {
  const host = fakeHost();
  const received = [];
  const closed = [];
  const session = await connect({
    url: 'ws://127.0.0.1:1/',
    key,
    backend: clientBackend,
    random: randomBytes,
    WebSocketImpl: host.Socket,
    onJson: (m) => received.push(m.n),
    onClose: (error) => closed.push(error),
  });
  return { host, session, received, closed };
}

const settled = () => new Promise((resolve) => setImmediate(resolve));

describe('a session receiving', () => {
  it('with the bundled code hands a message on in the task it arrived in', async () => {
    const { host, received } = await open(backend);
    const sealed = await host.seal({ t: 'info', n: 1 });
    host.socket.onmessage({ data: sealed });
    assert.deepEqual(received, [1]);
  });

  it('opens messages side by side and hands them on in the order they came', async () => {
    const later = laterOpening();
    const { host, received } = await open(later.backend);
    const sealed = [];
    for (const n of [1, 2, 3]) sealed.push(await host.seal({ t: 'info', n }));
    for (const data of sealed) host.socket.onmessage({ data });
    assert.equal(later.opens.length, 3, 'all three are being opened before any is open');
    const steps = [
      [2, []], // the third is open: it waits for the first two
      [0, [1]],
      [1, [1, 2, 3]],
    ];
    for (const [which, expected] of steps) {
      later.opens[which]();
      await settled();
      assert.deepEqual(received, expected);
    }
  });

  for (const [name, make] of [['the bundled code', () => ({ backend })], ['WebCrypto', laterOpening]]) {
    it(`with ${name}, a message that fails authentication ends the session after the ones before it`, async () => {
      const opening = make();
      const { host, received, closed } = await open(opening.backend);
      const sealed = [];
      for (const n of [1, 2, 3]) sealed.push(new Uint8Array(await host.seal({ t: 'info', n })));
      sealed[1][12] ^= 1;
      for (const data of sealed) host.socket.onmessage({ data: data.buffer });
      for (const go of opening.opens ?? []) go();
      await settled();
      await settled();
      assert.deepEqual(received, [1]);
      assert.equal(closed.length, 1);
      assert.ok(closed[0] instanceof ChannelError && closed[0].kind === 'decryptFailed', String(closed[0]));
    });
  }

  it('hands on what arrived before the host closed the socket, then the close', async () => {
    const later = laterOpening();
    const { host, session, received, closed } = await open(later.backend);
    const order = [];
    const sealed = [await host.seal({ t: 'info', n: 1 }), await host.seal({ t: 'info', n: 2 })];
    for (const data of sealed) host.socket.onmessage({ data });
    host.socket.close();
    await settled();
    assert.deepEqual([received, closed], [[], []], 'nothing before the messages are open');
    later.opens[1]();
    later.opens[0]();
    await session.finished;
    order.push(...received, closed[0]?.code);
    assert.deepEqual(order, [1, 2, 'closed']);
  });
});

