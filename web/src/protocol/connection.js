// The session core of the client: one session at a time with one computer, opened again after
// it fails or is lost (back-off by reconnect.js), frames handed on with their serial for the
// caller to acknowledge once it has taken them in, and everything told as events. Nothing of a
// page in it: it runs under node as it runs in a browser.
//
// Events (CustomEvent; what `detail` holds):
//   connecting { attempt }        a session is being opened; `attempt` counts the failures
//                                 since a session last brought a picture
//   open { hostID, version }      the handshake completed (version 1 or 2): commands go out from
//                                 now on
//   message { message }           a control message from the host
//   frame { header, payload, id } a frame; ack(id) once it is in its layer
//   waiting { error, delay }      the session failed or was lost; the next try is in `delay` s
//   failed { error }              it failed in a way only the person can mend: no more tries

import { HandshakeError } from './handshake.js';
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
    this.spokeV2 = false; // a version-2 session opened since open()
  }

  // Connects to `target`, from a fresh count of failures:
  //   { url: a WebSocket URL or async () => one (a relay's ticket is good for one session),
  //     key (32 bytes), timeoutMs, explain(error) → the error as the person should hear it,
  //     hostId: the pairing link's "id" (without one only version 1 is spoken),
  //     knownV2: whether a version-2 session with this computer completed here before, as kept
  //       beside its key, and onV2(): called when one does, to keep that }
  //
  // Every try speaks version 2 first. Only a computer that answers it with the "version" error
  // (one older than version 2, which then closes the socket) is tried again at once with
  // version 1, on a fresh socket. Not where version 2 is known to work with it: there someone in
  // the middle may be answering for it, and the try fails with "downgrade" instead.
  open(target) {
    this.target = target;
    this.attempt = 0;
    this.spokeV2 = false;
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
    let session;
    try {
      session = await this.openSession(serial);
    } catch (error) {
      this.ended(serial, error);
      return;
    }
    if (!session) return; // a later try began while this one asked for an address
    // A later try began, or this session was lost before it could be taken up.
    if (serial !== this.serial) {
      session.close();
      return;
    }
    this.session = session;
    this.phase = 'connected';
    if (session.version === 2 && !this.spokeV2) {
      this.spokeV2 = true;
      this.target.onV2?.();
    }
    this.emit('open', { hostID: session.hostID, version: session.version });
  }

  // One session of try `serial`: version 2 where the computer's id is known, then version 1 as
  // open() says. Null when a later try began meanwhile.
  async openSession(serial) {
    const { hostId } = this.target;
    if (!hostId) {
      try {
        return await this.trySession(serial, 1);
      } catch (error) {
        if (error?.code !== 'version') throw error;
        // A computer that speaks only version 2 now: version 2 needs its id, which a pairing link
        // of today carries.
        throw new HandshakeError('version', 'This pairing link is too old for the computer. Open the browser link it shows to pair again.');
      }
    }
    try {
      return await this.trySession(serial, 2);
    } catch (error) {
      if (error?.code !== 'version' || serial !== this.serial) throw error;
      if (this.target.knownV2 || this.spokeV2) {
        throw new HandshakeError(
          'downgrade',
          'The computer answered with an older protocol, though it has spoken the current one with this browser. Someone on the network may be interfering, so the connection was not made.',
        );
      }
      return this.trySession(serial, 1);
    }
  }

  // Opens a session with handshake `version` on a fresh address (a relay ticket is good for one
  // socket). Null when a later try began meanwhile.
  async trySession(serial, version) {
    const { url, key, timeoutMs, hostId } = this.target;
    const address = typeof url === 'function' ? await url() : url;
    if (serial !== this.serial) return null;
    return this.connectSession({
      ...this.handshake,
      url: address,
      key,
      timeoutMs,
      version,
      hostId: version === 2 ? hostId : undefined,
      onJson: (message) => this.emit('message', { message }),
      onFrame: (header, payload) => this.received(header, payload),
      onClose: (error) => this.ended(serial, error ?? { code: 'closed' }),
    });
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
