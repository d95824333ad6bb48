// The connection against the real host binary in a dry run, on loopback: a session of
// handshake version 2 that brings frames and acknowledges them, a wrong key that ends in one
// "auth" failure and no more tries, version 1 refused once version 2 was spoken with the key,
// and a host that goes away and comes back. Retries wait on timers the test fires as soon as
// the connection has scheduled them, so the back-off is read, not waited out.
import assert from 'node:assert/strict';
import { after, before, describe, it } from 'node:test';

import { Connection } from '../src/protocol/connection.js';
import { nobleBackend, randomBytes, webCryptoBackend } from '../src/protocol/crypto.js';
import { startHost } from './host_process.mjs';
import { manualTimers } from './manual_timers.mjs';

const hostBinary = process.env.NIMBREL_HOST_BINARY;

// WebSockets that keep the text each one sent and received, in order, as { sent } or { received }.
function recordingSockets() {
  const sockets = [];
  class RecordingSocket extends globalThis.WebSocket {
    constructor(url) {
      super(url);
      this.texts = [];
      sockets.push(this);
      this.addEventListener('message', (e) => {
        if (typeof e.data === 'string') this.texts.push({ received: JSON.parse(e.data) });
      });
    }

    send(data) {
      if (typeof data === 'string') this.texts.push({ sent: JSON.parse(data) });
      super.send(data);
    }
  }
  // The hello versions asked, socket by socket.
  const versions = () => sockets.map((s) => s.texts.find((t) => t.sent?.t === 'hello')?.sent.v);
  return { Socket: RecordingSocket, sockets, versions };
}

// A connection to `host` whose events are kept in order and waited for by predicate. By default
// it knows the host's id from its browser link, so it speaks version 2.
function connectionTo(host, { key = host.key, hostId = host.id, timers = manualTimers(), backend = nobleBackend(), WebSocketImpl } = {}) {
  const connection = new Connection({ name: 'node', caps: ['patch', 'png'], backend, random: randomBytes, jitter: () => 0.5, timers, WebSocketImpl });
  const events = [];
  const waiters = new Set();
  for (const type of ['connecting', 'open', 'message', 'frame', 'waiting', 'failed']) {
    connection.addEventListener(type, (e) => {
      events.push({ type, ...e.detail });
      for (const w of [...waiters]) w();
    });
  }
  // The first event from index `from` on that `predicate` accepts.
  const waitFor = (predicate, from = 0, timeoutMs = 30000) =>
    new Promise((resolve, reject) => {
      const check = () => {
        const found = events.slice(from).find(predicate);
        if (!found) return;
        waiters.delete(check);
        clearTimeout(timer);
        resolve(found);
      };
      const timer = setTimeout(() => {
        waiters.delete(check);
        const told = events.map((e) => (e.error ? `${e.type} (${e.error.code}: ${e.error.message})` : e.type));
        reject(new Error(`timed out; the events: ${JSON.stringify(told)}`));
      }, timeoutMs);
      waiters.add(check);
      check();
    });
  // A generous handshake time: the host may be a sanitizer build on a machine running other
  // tests; how long the handshake may take is not what is tested here.
  const open = () => connection.open({ url: `ws://127.0.0.1:${host.port}/`, key, hostId, timeoutMs: 20000 });
  return { connection, events, waitFor, timers, open };
}

const isStats = (e) => e.type === 'message' && e.message.t === 'stats';

describe('a connection to the host', { skip: !hostBinary && 'NIMBREL_HOST_BINARY is not set (ctest sets it)' }, () => {
  let host;
  before(async () => {
    host = await startHost();
  });
  after(() => host?.stop());

  it('shakes hands with version 2: its welcome, and the session on the keys it gave', async () => {
    const recorded = recordingSockets();
    const { connection, waitFor, open } = connectionTo(host, { backend: webCryptoBackend(), WebSocketImpl: recorded.Socket });
    open();
    assert.equal((await waitFor((e) => e.type === 'open')).version, 2);
    await waitFor((e) => e.type === 'frame');
    assert.deepEqual(recorded.versions(), [2]);
    const [hello, welcome] = recorded.sockets[0].texts;
    assert.deepEqual(Object.keys(hello.sent).sort(), ['m', 't', 'v'], 'name and caps travel inside the Noise message');
    assert.deepEqual([welcome.received.t, welcome.received.v, typeof welcome.received.m], ['welcome', 2, 'string']);
    assert.equal(recorded.sockets[0].texts.length, 2, 'nothing else in clear');
    connection.close();
  });

  it('opens, receives the screen and acknowledges its frames by their serial', async () => {
    const { connection, events, waitFor, open } = connectionTo(host);
    open();
    assert.equal((await waitFor((e) => e.type === 'open')).version, 2);
    assert.equal((await waitFor((e) => e.type === 'message' && e.message.t === 'info')).message.os, 'test');
    const frame = await waitFor((e) => e.type === 'frame');
    assert.equal(frame.header.k, 'full');
    assert.equal(frame.id, frame.header.id);
    // Acknowledgements are held for two of the host's stats messages (at least a second apart),
    // then the last frame is acknowledged: the round trip the host then reports is one it could
    // only time by that frame's serial (the synthetic screen stands still: no frame follows).
    const first = await waitFor(isStats, events.indexOf(frame));
    const second = await waitFor(isStats, events.indexOf(first) + 1);
    assert.deepEqual([first.message.rtt, second.message.rtt], [0, 0], 'no round trip timed before the acknowledgement');
    const last = events.slice(0, events.indexOf(second)).findLast((e) => e.type === 'frame');
    assert.equal(await connection.ack(last.id), true);
    const timed = await waitFor(isStats, events.indexOf(second) + 1);
    assert.ok(timed.message.rtt >= 1000, `frame rtt ${timed.message.rtt} ms`);
    assert.equal(connection.attempt, 0);
    connection.close();
  });

  it('with a wrong key fails once with "auth", and tries no more', async () => {
    const recorded = recordingSockets();
    const { connection, events, waitFor, timers, open } = connectionTo(host, { key: new Uint8Array(32).fill(7), WebSocketImpl: recorded.Socket });
    open();
    const failed = await waitFor((e) => e.type === 'failed');
    assert.equal(failed.error.code, 'auth');
    assert.equal(failed.error.message, 'The pairing key was not accepted. Pair this device again.');
    assert.deepEqual(events.map((e) => e.type), ['connecting', 'failed']);
    assert.deepEqual(recorded.versions(), [2], 'no fall-back to version 1');
    assert.equal(timers.pending.size, 0, 'no retry scheduled');
    assert.equal(connection.phase, 'failed');
    // The host keeps serving the right key.
    const right = connectionTo(host);
    right.open();
    await right.waitFor((e) => e.type === 'frame');
    right.connection.close();
  });
});

describe('a connection to the host with version 1', { skip: !hostBinary && 'NIMBREL_HOST_BINARY is not set (ctest sets it)' }, () => {
  let host;
  before(async () => {
    host = await startHost();
  });
  after(() => host?.stop());

  it('is served until version 2 has been spoken with the key, then refused with "version" once', async () => {
    const older = connectionTo(host, { hostId: '' });
    older.open();
    assert.equal((await older.waitFor((e) => e.type === 'open')).version, 1);
    await older.waitFor((e) => e.type === 'frame');
    older.connection.close();

    const current = connectionTo(host);
    current.open();
    assert.equal((await current.waitFor((e) => e.type === 'open')).version, 2);
    current.connection.close();

    const recorded = recordingSockets();
    const again = connectionTo(host, { hostId: '', WebSocketImpl: recorded.Socket });
    again.open();
    const failed = await again.waitFor((e) => e.type === 'failed');
    assert.equal(failed.error.code, 'version');
    assert.match(failed.error.message, /pair again/);
    assert.deepEqual(recorded.versions(), [1]);
    assert.equal(again.timers.pending.size, 0, 'no retry scheduled');
  });
});

describe('a connection to a host that goes away', { skip: !hostBinary && 'NIMBREL_HOST_BINARY is not set (ctest sets it)' }, () => {
  let host;
  before(async () => {
    host = await startHost();
  });
  after(() => host?.stop());

  it('retries backing off, and takes up the session again once the host is back', async () => {
    const { connection, events, waitFor, timers, open } = connectionTo(host);
    open();
    await waitFor((e) => e.type === 'frame');
    await host.halt();
    const waits = [];
    for (let i = 0; i < 3; i++) {
      const waiting = await waitFor((e) => e.type === 'waiting', waits.length ? events.indexOf(waits.at(-1)) + 1 : 0);
      waits.push(waiting);
      // Back before the third try.
      if (i === 2) await host.resume();
      timers.fire();
    }
    assert.deepEqual(waits.map((w) => [w.error.code, w.delay]), [['closed', 0.5], ['unreachable', 1], ['unreachable', 2]]);
    // The host is back; a try that still finds it starting (a sanitizer build on a busy
    // machine) waits its turn like any other.
    let reopened;
    for (let from = events.indexOf(waits.at(-1)) + 1; !reopened; ) {
      const next = await waitFor((e) => e.type === 'open' || e.type === 'waiting', from);
      from = events.indexOf(next) + 1;
      if (next.type === 'open') reopened = next;
      else timers.fire();
    }
    await waitFor((e) => e.type === 'frame', events.indexOf(reopened));
    assert.equal(connection.attempt, 0, 'a picture starts the back-off afresh');
    const attempts = events.filter((e) => e.type === 'connecting').map((e) => e.attempt);
    assert.deepEqual(attempts, attempts.map((_, i) => i), 'one try after another');
    assert.ok(attempts.length >= 4);
    connection.close();
  });
});
