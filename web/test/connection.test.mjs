// The connection's decisions without sockets or clocks: tries are answered by the test, retries
// wait on timers the test fires, and the jitter is fixed, so every back-off, every give-up and
// every late answer is played exactly.
import assert from 'node:assert/strict';
import { once } from 'node:events';
import { describe, it } from 'node:test';

import { Connection } from '../src/protocol/connection.js';
import { manualTimers } from './manual_timers.mjs';

// Tries to open a session, each waiting for the test: accept() (resolves with the session it
// made; its `closing` resolves once the connection closes it), refuse(error), and on an accepted
// one message(m), frame(header) and lose(error).
function fakeSessions() {
  const tries = [];
  let arrived = null;
  const connect = (options) =>
    new Promise((resolve, reject) => {
      const attempt = { options, resolve, reject, session: null };
      attempt.accept = () => {
        const sent = [];
        let closing;
        const session = { hostID: 'fake', sent, closedByUs: false, closing: new Promise((r) => (closing = r)) };
        session.send = async (c) => (sent.push(c), true);
        session.close = () => {
          session.closedByUs = true;
          closing();
        };
        attempt.session = session;
        resolve(attempt.session);
        return attempt.session;
      };
      attempt.refuse = (error) => reject(error);
      attempt.message = (m) => options.onJson(m);
      attempt.frame = (header) => options.onFrame(header, new Uint8Array(0));
      attempt.lose = (error) => options.onClose(error);
      tries.push(attempt);
      arrived?.();
    });
  // The next try, once the connection makes it.
  const nextTry = (index = tries.length) =>
    index < tries.length ? Promise.resolve(tries[index]) : new Promise((resolve) => (arrived = () => resolve(tries[index])));
  return { connect, tries, nextTry };
}

const TYPES = ['connecting', 'open', 'message', 'frame', 'waiting', 'failed'];

function setUp(target = {}) {
  const sessions = fakeSessions();
  const timers = manualTimers();
  const connection = new Connection({ name: 'test', caps: ['png'], backend: null, random: null, jitter: () => 0.5, timers, connect: sessions.connect });
  const events = [];
  for (const type of TYPES) connection.addEventListener(type, (e) => events.push({ type, ...e.detail }));
  const open = () => connection.open({ url: 'ws://127.0.0.1:1/', key: new Uint8Array(32), timeoutMs: 50, ...target });
  return { connection, sessions, timers, events, open };
}

const unreachable = { code: 'unreachable', message: "Can't reach the computer." };
const closed = { code: 'closed', message: 'The connection to the computer was closed.' };

describe('a connection backing off', () => {
  it('waits 0.5, 1 and 2 s, then 4 after a session that brought no picture, and starts afresh after one that did', async () => {
    const { connection, sessions, timers, events, open } = setUp();
    open();
    const delays = [];
    for (let i = 0; i < 3; i++) {
      (await sessions.nextTry(i)).refuse(unreachable);
      delays.push((await once(connection, 'waiting'))[0].detail.delay);
      timers.fire();
    }
    const dropped = await sessions.nextTry(3);
    dropped.accept();
    await once(connection, 'open');
    dropped.lose(closed);
    delays.push(timers.fire());
    const pictured = await sessions.nextTry(4);
    pictured.accept();
    await once(connection, 'open');
    pictured.frame({ id: 1 });
    pictured.lose(closed);
    delays.push(timers.fire());
    assert.deepEqual(delays, [0.5, 1, 2, 4, 0.5]);
    assert.deepEqual(events.filter((e) => e.type === 'connecting').map((e) => e.attempt), [0, 1, 2, 3, 4, 1]);
  });

  it('goes up to ten seconds and waits at least what the service asked for', async () => {
    const { connection, sessions, timers, open } = setUp();
    open();
    const table = [[unreachable, 0.5], [unreachable, 1], [{ code: 'rate', retryAfter: 7 }, 7], [unreachable, 4], [unreachable, 8], [unreachable, 10], [unreachable, 10]];
    for (const [index, [error, delay]] of table.entries()) {
      (await sessions.nextTry(index)).refuse(error);
      assert.equal((await once(connection, 'waiting'))[0].detail.delay, delay, JSON.stringify(error));
      timers.fire();
    }
  });

  it('tries at once when asked, cancelling the wait but keeping the count', async () => {
    const { connection, sessions, timers, events, open } = setUp();
    open();
    (await sessions.nextTry(0)).refuse(unreachable);
    await once(connection, 'waiting');
    connection.retryNow();
    assert.equal(timers.pending.size, 0);
    assert.deepEqual(events.at(-1), { type: 'connecting', attempt: 1 });
    (await sessions.nextTry(1)).refuse(unreachable);
    assert.equal((await once(connection, 'waiting'))[0].detail.delay, 1);
  });

  it('waits for nothing more once closed', async () => {
    const { connection, sessions, timers, open } = setUp();
    open();
    (await sessions.nextTry(0)).refuse(unreachable);
    await once(connection, 'waiting');
    connection.close();
    assert.equal(timers.pending.size, 0);
    assert.equal(connection.phase, 'closed');
  });
});

describe('a connection giving up', () => {
  for (const code of ['auth', 'version', 'impostor', 'token', 'gone', 'revoked']) {
    it(`on "${code}" it fails once and schedules no other try`, async () => {
      const { connection, sessions, timers, events, open } = setUp();
      open();
      (await sessions.nextTry(0)).refuse({ code, message: code });
      const [failed] = await once(connection, 'failed');
      assert.equal(failed.detail.error.code, code);
      assert.equal(timers.pending.size, 0);
      assert.equal(sessions.tries.length, 1);
      assert.equal(connection.phase, 'failed');
      assert.deepEqual(events.map((e) => e.type), ['connecting', 'failed']);
    });
  }

  it('decides on the error as the target explains it', async () => {
    // A relay's close codes, say, mean more than "closed".
    const explain = (error) => (error.closeCode === 4404 ? { code: 'gone', message: 'No longer in the account.' } : error);
    const table = [
      [{ ...closed, closeCode: 4404 }, 'failed', 'gone'],
      [{ ...closed, closeCode: 1006 }, 'waiting', 'closed'],
    ];
    for (const [error, type, code] of table) {
      const { connection, sessions, events, open } = setUp({ explain });
      open();
      const attempt = await sessions.nextTry(0);
      attempt.accept();
      await once(connection, 'open');
      attempt.lose(error);
      assert.deepEqual(events.slice(2).map((e) => [e.type, e.error.code]), [[type, code]], JSON.stringify(error));
    }
  });
});

describe('answers that come late', () => {
  it('a session that opens after close() is closed at once and never told of', async () => {
    const { connection, sessions, events, open } = setUp();
    open();
    const attempt = await sessions.nextTry(0);
    connection.close();
    await attempt.accept().closing;
    assert.equal(connection.connected, false);
    assert.deepEqual(events.map((e) => e.type), ['connecting']);
  });

  it("of two tries the later one counts: the earlier one's session is closed, its failure ignored", async () => {
    const { connection, sessions, timers, open } = setUp();
    open();
    const first = await sessions.nextTry(0);
    connection.retryNow();
    const second = await sessions.nextTry(1);
    const current = second.accept();
    await once(connection, 'open');
    await first.accept().closing;
    assert.equal(current.closedByUs, false);
    assert.equal(connection.session, current);
    first.lose(closed); // the earlier try's socket going down later
    assert.equal(connection.phase, 'connected');
    assert.equal(timers.pending.size, 0);
  });

  it('a session lost before the connection took it up is retried, not taken up', async () => {
    const { connection, sessions, timers, events, open } = setUp();
    open();
    const attempt = await sessions.nextTry(0);
    attempt.lose(closed);
    await attempt.accept().closing;
    assert.deepEqual(events.map((e) => e.type), ['connecting', 'waiting']);
    assert.equal(timers.pending.size, 1);
  });
});

describe("a connection's sessions", () => {
  it('asks the target for an address on every try (a relay ticket opens one session)', async () => {
    let asked = 0;
    const url = async () => {
      asked++;
      if (asked === 2) throw { code: 'offline', message: 'The computer is offline.' };
      return `ws://127.0.0.1:1/?ticket=${asked}`;
    };
    const { connection, sessions, timers, open } = setUp({ url });
    open();
    (await sessions.nextTry(0)).refuse(unreachable);
    await once(connection, 'waiting');
    timers.fire();
    assert.equal((await once(connection, 'waiting'))[0].detail.error.code, 'offline');
    timers.fire();
    await sessions.nextTry(1);
    assert.deepEqual(sessions.tries.map((t) => t.options.url), ['ws://127.0.0.1:1/?ticket=1', 'ws://127.0.0.1:1/?ticket=3']);
  });

  it('hands on messages and frames with their serial, and acknowledges on the session they came on', async () => {
    const { connection, sessions, events, open } = setUp();
    open();
    const attempt = await sessions.nextTry(0);
    const session = attempt.accept();
    await once(connection, 'open');
    attempt.message({ t: 'info', os: 'test' });
    const table = [[{ id: 7, k: 'full' }, 7], [{ id: 'seven' }, 0], [{ id: 2.5 }, 0], [{}, 0]];
    for (const [header] of table) attempt.frame(header);
    assert.deepEqual(events.find((e) => e.type === 'message').message, { t: 'info', os: 'test' });
    assert.deepEqual(events.filter((e) => e.type === 'frame').map((e) => e.id), table.map(([, id]) => id));
    assert.equal(await connection.ack(7), true);
    assert.deepEqual(session.sent, [{ t: 'ack', id: 7 }]);
    attempt.lose(closed);
    assert.equal(await connection.ack(8), false, 'no session, nothing sent');
    assert.deepEqual(session.sent, [{ t: 'ack', id: 7 }]);
  });
});
