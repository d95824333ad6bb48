// A host played in memory behind a WebSocket class, for the tests of the client's handshakes:
// it speaks version 1, version 2 or both as `speaks` says (changeable between sockets), answers
// a version it does not speak with the "version" error and closes, as hosts do, and once a
// session is open greets it with a sealed info message. Every socket is kept with what the
// client sent on it.
import { base64Decode, base64Encode, fromUtf8, utf8 } from '../src/protocol/bytes.js';
import { SecureChannel } from '../src/protocol/channel.js';
import { nobleBackend, randomBytes } from '../src/protocol/crypto.js';
import { proof, prologueFor } from '../src/protocol/handshake.js';
import { encodeJson } from '../src/protocol/messages.js';
import { NoiseHandshake } from '../src/protocol/noise.js';

const backend = nobleBackend();

export function fakeHost({ key, hostId, speaks = [1, 2] }) {
  const host = {
    key,
    hostId,
    speaks,
    sockets: [],
    // What the host took from each v2 hello's payload.
    hellos: [],
  };

  const refuse = (socket, code, msg) => {
    socket.deliver(JSON.stringify({ t: 'error', code, msg }));
    socket.close(1000, msg);
  };

  const opened = async (socket, channel) => {
    socket.channel = channel;
    socket.deliver((await channel.seal(encodeJson({ t: 'info', host: 'Fake', os: 'test' }))).buffer);
  };

  const helloV2 = async (socket, m) => {
    if (!host.speaks.includes(2)) return refuse(socket, 'version', 'Unsupported protocol version');
    const noise = await NoiseHandshake.responder(backend, { psk: host.key, prologue: prologueFor(host.hostId) });
    let payload;
    try {
      payload = await noise.readMessage(base64Decode(m.m) ?? new Uint8Array(0));
    } catch {
      return refuse(socket, 'auth', 'Pairing key rejected. Re-pair this device.');
    }
    host.hellos.push(JSON.parse(fromUtf8(payload)));
    socket.deliver(JSON.stringify({ t: 'welcome', v: 2, m: base64Encode(await noise.writeMessage(utf8('{}'))) }));
    const keys = await noise.split();
    await opened(socket, await SecureChannel.fromKeys(backend, { clientToHost: keys.initiatorToResponder, hostToClient: keys.responderToInitiator }, 'host'));
  };

  const helloV1 = (socket, m) => {
    if (!host.speaks.includes(1)) return refuse(socket, 'version', 'Unsupported protocol version');
    socket.cn = base64Decode(m.cn);
    socket.sn = randomBytes(16);
    socket.deliver(JSON.stringify({ t: 'challenge', v: 1, sn: base64Encode(socket.sn), hid: host.hostId ?? 'fake' }));
  };

  const authV1 = async (socket, m) => {
    const expected = await proof(backend, host.key, 'client', socket.cn, socket.sn);
    if (m.proof !== base64Encode(expected)) return refuse(socket, 'auth', 'Pairing key rejected. Re-pair this device.');
    const theirs = await proof(backend, host.key, 'server', socket.cn, socket.sn);
    socket.deliver(JSON.stringify({ t: 'welcome', proof: base64Encode(theirs) }));
    await opened(socket, await SecureChannel.create(backend, host.key, socket.cn, socket.sn, 'host'));
  };

  host.Socket = class {
    constructor(url) {
      this.url = url;
      this.sent = [];
      this.readyState = 0;
      host.sockets.push(this);
      setTimeout(() => {
        this.readyState = 1;
        this.onopen?.();
      });
    }

    // Each message arrives in a task of its own, as from a network, and in order; what is sent
    // before the host closes still arrives.
    deliver(data) {
      if (this.readyState === 1) setTimeout(() => this.onmessage?.({ data }));
    }

    async send(data) {
      if (typeof data !== 'string') return;
      const m = JSON.parse(data);
      this.sent.push(m);
      if (m.t === 'hello' && m.v === 2) await helloV2(this, m);
      else if (m.t === 'hello') helloV1(this, m);
      else if (m.t === 'auth') await authV1(this, m);
    }

    close(code = 1000, reason = '') {
      if (this.readyState >= 2) return;
      this.readyState = 2;
      setTimeout(() => {
        this.readyState = 3;
        this.onclose?.({ code, reason });
      });
    }
  };

  // The handshake versions the client asked for, socket by socket.
  host.versions = () => host.sockets.map((s) => s.sent.find((m) => m.t === 'hello')?.v);
  return host;
}
