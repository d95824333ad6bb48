// The session core of the client: one session at a time with one computer, opened again after
// it fails or is lost (back-off by reconnect.js), frames handed on with their serial for the
// caller to acknowledge once it has taken them in, and everything told as events. Nothing of a
// page in it: it runs under node as it runs in a browser.
//
// Events (CustomEvent; what `detail` holds):
//   connecting { attempt }        a session is being opened; `attempt` counts the failures
//                                 since a session last brought a picture
//   open { hostID }               the handshake completed: commands go out from now on
//   message { message }           a control message from the host
//   frame { header, payload, id } a frame; ack(id) once it is in its layer
//   waiting { error, delay }      the session failed or was lost; the next try is in `delay` s
//   failed { error }              it failed in a way only the person can mend: no more tries

import { commands } from './messages.js';
import { afterFailure } from './reconnect.js';
import { connect as connectSession } from './session.js';

export class Connection extends EventTarget {
  // Options: name, caps, backend (crypto.js) and random(count) for the handshake; jitter() in
  // [0, 1) for the back-off, `timers` ({ setTimeout, clearTimeout }) for its waits, `connect`
  // (session.js) and WebSocketImpl, each replaceable by a test.
  constructor({ name, caps, backend, random, jitter = Math.random, timers = globalThis, connect = connectSession, WebSocketImpl }) {
    super();
    this.handshake = { name, caps, backend, random, WebSocketImpl };
    this.jitter = jitter;
    this.timers = timers;
    this.connectSession = connect;
    this.target = null;
    this.session = null;
    this.phase = 'idle'; // then 'connecting', 'connected', 'waiting', 'failed' or 'closed'
    this.attempt = 0;
    // Counts the tries begun and ended: what a try learns after a later one began (or after it
    // ended) is dropped, whatever order the network answers in.
    this.serial = 0;
    this.retryTimer = null;
  }

  // Connects to `target`, from a fresh count of failures:
  //   { url: a WebSocket URL or async () => one (a relay's ticket is good for one session),
  //     key (32 bytes), timeoutMs, explain(error) → the error as the person should hear it }
  open(target) {
    this.target = target;
    this.attempt = 0;
    this.connect();
  }

  // Tries again at once (the person asked), keeping the count of failures.
  retryNow() {
    this.connect();
  }

  // Ends the session and any waiting; nothing more is told until open().
  close() {
    this.serial++;
    this.cancelRetry();
    this.session?.close();
    this.session = null;
    this.phase = 'closed';
  }

  get connected() {
    return this.session !== null;
  }

  // Sends one command on the session, if there is one; resolves whether it went out.
  send(command) {
    return this.session ? this.session.send(command) : Promise.resolve(false);
  }

  // Tells the host that frame `id` of this session is taken in: the host keeps only a few
  // frames unacknowledged, and times the round trip by it.
  ack(id) {
    return this.send(commands.ack(id));
  }

  async connect() {
    const serial = ++this.serial;
    this.cancelRetry();
    this.session?.close();
    this.session = null;
    this.phase = 'connecting';
    this.emit('connecting', { attempt: this.attempt });
    const { url, key, timeoutMs } = this.target;
    let session;
    try {
      const address = typeof url === 'function' ? await url() : url;
      if (serial !== this.serial) return;
      session = await this.connectSession({
        ...this.handshake,
        url: address,
        key,
        timeoutMs,
        onJson: (message) => this.emit('message', { message }),
        onFrame: (header, payload) => this.received(header, payload),
        onClose: (error) => this.ended(serial, error ?? { code: 'closed' }),
      });
    } catch (error) {
      this.ended(serial, error);
      return;
    }
    // A later try began, or this session was lost before it could be taken up.
    if (serial !== this.serial) {
      session.close();
      return;
    }
    this.session = session;
    this.phase = 'connected';
    this.emit('open', { hostID: session.hostID });
  }

  received(header, payload) {
    // Back-off starts afresh only once a session brings a picture: a host that accepts and drops
    // at once is asked less and less often, not every half second.
    this.attempt = 0;
    const id = Number.isInteger(header.id) ? header.id : 0;
    this.emit('frame', { header, payload, id });
  }

  ended(serial, error) {
    if (serial !== this.serial) return;
    this.serial++;
    this.session = null;
    const explained = this.target.explain?.(error) ?? error;
    const next = afterFailure(explained, this.attempt, this.jitter());
    if (!next.retry) {
      this.phase = 'failed';
      this.emit('failed', { error: explained });
      return;
    }
    this.attempt = next.attempt;
    this.phase = 'waiting';
    this.retryTimer = this.timers.setTimeout(() => this.connect(), next.delay * 1000);
    this.emit('waiting', { error: explained, delay: next.delay });
  }

  cancelRetry() {
    if (this.retryTimer !== null) this.timers.clearTimeout(this.retryTimer);
    this.retryTimer = null;
  }

  emit(type, detail) {
    this.dispatchEvent(new CustomEvent(type, { detail }));
  }
}
