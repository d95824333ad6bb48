// One session with a host over a WebSocket: open, handshake, then sealed messages both ways.
// Received messages are opened as they arrive, side by side, and handed on strictly in order;
// frames are handed on as soon as they are opened, so decoding one image overlaps with receiving
// and opening the next.

import { HandshakeError, handshake, handshakeV2 } from './handshake.js';
import { decodePlaintext, encodeJson } from './messages.js';
import { trace } from '../trace.js';

export class SessionError extends Error {
  constructor(code, message, close) {
    super(message);
    this.code = code; // "unreachable", "closed", "timeout", or a HandshakeError's code
    // How the other end closed the socket, when it did: a relay says why with its own codes.
    if (close) {
      this.closeCode = close.code;
      this.closeReason = close.reason;
    }
  }
}

function openSocket(WebSocketImpl, url, timeoutMs) {
  return new Promise((resolve, reject) => {
    let ws;
    try {
      ws = new WebSocketImpl(url);
    } catch (e) {
      reject(new SessionError('unreachable', `Can't reach ${url}: ${e.message}`));
      return;
    }
    ws.binaryType = 'arraybuffer';
    const timer = setTimeout(() => {
      ws.close();
      reject(new SessionError('unreachable', "The computer didn't answer. Is Nimbrel running, and are you on its network?"));
    }, timeoutMs);
    ws.onopen = () => {
      clearTimeout(timer);
      resolve(ws);
    };
    ws.onerror = ws.onclose = () => {
      clearTimeout(timer);
      reject(new SessionError('unreachable', "Can't reach the computer. Is Nimbrel running, and are you on its network?"));
    };
  });
}

// Options: url, key (32 bytes), name, caps, backend (crypto.js), random(count), WebSocketImpl,
// timeoutMs, the handshake's `version` (2 needs `hostId`, the pairing link's "id"; the default is
// 2 where there is an id, else 1), and the handlers onJson(message), onFrame(header, payload),
// onClose(error).
export async function connect(options) {
  const { url, key, name = 'browser', caps = [], backend, random, hostId } = options;
  const version = options.version ?? (hostId ? 2 : 1);
  if (version === 2 && !hostId) throw new TypeError('version 2 needs the host id');
  const WebSocketImpl = options.WebSocketImpl ?? globalThis.WebSocket;
  const timeoutMs = options.timeoutMs ?? 8000;
  const ws = await openSocket(WebSocketImpl, url, timeoutMs);

  // Everything that arrives is queued; the handshake takes text, then the session binary.
  const queue = [];
  let wake = null;
  let ended = null;
  let received = 0; // binary messages, numbered as the channel counts them
  ws.onmessage = (event) => {
    if (typeof event.data !== 'string') trace.mark('received', { seq: received++ });
    queue.push(event.data);
    wake?.();
  };
  ws.onclose = (event) => {
    ended = new SessionError('closed', event.reason || 'The connection to the computer was closed.', { code: event.code, reason: event.reason });
    wake?.();
  };
  ws.onerror = () => {};
  const next = async () => {
    while (queue.length === 0) {
      if (ended) throw ended;
      await new Promise((resolve) => (wake = resolve));
      wake = null;
    }
    return queue.shift();
  };

  let result;
  const deadline = setTimeout(() => ws.close(), timeoutMs);
  const handshakeStart = performance.now();
  try {
    const socket = { sendText: (text) => ws.send(text), nextText: next };
    result = version === 2
      ? await handshakeV2(socket, { backend, key, name, caps, hostId })
      : await handshake(socket, { backend, key, name, caps, random });
  } catch (e) {
    ws.close();
    if (e instanceof HandshakeError) throw e;
    const close = e instanceof SessionError && e.closeCode !== undefined ? { code: e.closeCode, reason: e.closeReason } : undefined;
    throw new SessionError(e.code === 'closed' ? 'closed' : 'timeout', "The computer didn't finish the handshake.", close);
  } finally {
    clearTimeout(deadline);
  }
  // From the hello to the keys, on the page's timeline (the browser benchmark reads it).
  performance.measure?.('handshake', { start: handshakeStart, end: performance.now(), detail: { version, backend: backend.name } });
  const session = new Session(ws, result.channel, result.hostID, result.version);
  const { channel } = result;

  // From here on every binary message is opened as soon as it arrives, without waiting for the
  // ones before it (with WebCrypto several decrypt side by side; the bundled code opens at once),
  // and handed on in the order it came, each as soon as it and those before it are open.
  const opened = []; // { seq, plain: plaintext or a promise of it }, in order of arrival
  let handing = false;
  let stopped = false;
  let finish;
  session.finished = new Promise((resolve) => (finish = resolve));
  const stop = (error) => {
    if (stopped) return;
    stopped = true;
    session.closed = true;
    if (error && !ended) ws.close();
    finish();
    if (!session.closedByUs) options.onClose?.(error);
  };
  session.stopped = () => stop(null);
  const handOn = (seq, plaintext) => {
    const plain = decodePlaintext(plaintext);
    trace.mark('decrypted', { seq, frame: plain?.kind === 'frame' ? plain.header.id : undefined });
    if (!plain) return;
    if (plain.kind === 'json') options.onJson?.(plain.message);
    else options.onFrame?.(plain.header, plain.payload);
  };
  // Hands on what is open, in order; runs without a pause while nothing waits for WebCrypto.
  const handOnOpened = async () => {
    if (handing) return;
    handing = true;
    try {
      // What had arrived before close() is not handed on: the app has moved on (another session,
      // another computer) and would take it for the current one.
      while (opened.length && !session.closedByUs) {
        const { seq, plain } = opened[0];
        const plaintext = plain instanceof Promise ? await plain : plain;
        opened.shift();
        if (session.closedByUs) break;
        handOn(seq, plaintext);
      }
    } catch (e) {
      handing = false;
      stop(e);
      return;
    }
    handing = false;
    if (session.closedByUs) stop(null);
    else if (ended && !opened.length) stop(ended);
  };
  const receive = (data) => {
    if (stopped || session.closedByUs) return;
    if (typeof data === 'string') return; // text after the handshake means nothing
    const seq = Number(channel.recvCounter);
    let plain;
    try {
      plain = channel.openNext(new Uint8Array(data));
    } catch (e) {
      opened.push({ seq, plain: Promise.reject(e) });
      opened.at(-1).plain.catch(() => {});
      handOnOpened();
      return;
    }
    // A promise that fails while one before it is still open is seen when its turn comes.
    if (plain instanceof Promise) plain.catch(() => {});
    opened.push({ seq, plain });
    handOnOpened();
  };
  ws.onmessage = (event) => {
    if (typeof event.data !== 'string') trace.mark('received', { seq: received++ });
    receive(event.data);
  };
  ws.onclose = (event) => {
    ended = new SessionError('closed', event.reason || 'The connection to the computer was closed.', { code: event.code, reason: event.reason });
    // What arrived before the socket closed is still handed on.
    if (!handing) handOnOpened();
  };
  // What arrived during the handshake, after its last message.
  for (const data of queue.splice(0)) receive(data);
  if (ended && !handing) handOnOpened();
  return session;
}

export class Session {
  constructor(ws, channel, hostID, version) {
    this.ws = ws;
    this.channel = channel;
    this.hostID = hostID;
    this.version = version; // of the handshake that opened it
    this.closed = false;
    this.closedByUs = false;
    this.finished = null; // resolves once the session has stopped receiving
    this.stopped = null; // set by connect(): stops receiving
  }

  // Seals and sends one command; commands leave in the order of the calls.
  send(command) {
    if (this.closed) return Promise.resolve(false);
    return this.channel.seal(encodeJson(command)).then(
      (sealed) => {
        if (this.ws.readyState !== 1) return false;
        this.ws.send(sealed);
        return true;
      },
      () => false,
    );
  }

  // Bytes waiting in the socket's send buffer (the browser's view of congestion).
  get buffered() {
    return this.ws.bufferedAmount ?? 0;
  }

  // Closes the socket; nothing received is handed on after this.
  close() {
    this.closedByUs = true;
    this.ws.close();
    this.stopped?.();
  }
}
