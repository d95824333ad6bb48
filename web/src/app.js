// The browser client: pairs from the link's fragment (or storage), keeps one session with the
// host that served the page, draws what it streams and turns touch, mouse and keyboard into
// commands. Served by Nimbrel Cloud instead, it lists the account's computers and keeps the
// session with the chosen one through a ticket and the relay.
//
// The app puts the parts together and keeps the status line: the connection tells it about the
// session, the view draws, the inputs and panels look after their own part of the page. With the
// cloud screen it speaks only in events (see ui/cloud_screen.js).

import { relayCloseError } from './protocol/cloud.js';
import { Connection } from './protocol/connection.js';
import { pickBackend, randomBytes } from './protocol/crypto.js';
import { parsePairing } from './protocol/link.js';
import { commands, parseFrame, streamedMonitor } from './protocol/messages.js';
import { KeyboardInput } from './input/keyboard_input.js';
import { PointerBindings } from './input/pointer_bindings.js';
import { TouchInput } from './input/touch_input.js';
import { Layers } from './view/layers.js';
import { ScreenView } from './view/screen_view.js';
import { ClipboardPanel } from './ui/clipboard_panel.js';
import { CloudScreen } from './ui/cloud_screen.js';
import { decodesHeic, pageOrigin } from './ui/page_origin.js';
import { PairingPanel } from './ui/pairing_panel.js';
import { StatsPanel } from './ui/stats_panel.js';
import { statusFor } from './ui/status.js';
import { showStatus } from './ui/status_line.js';
import { DebugView } from './debug.js';
import { trace } from './trace.js';

const $ = (id) => document.getElementById(id);

// How long opening a session may take. The relay gives up on a host that does not come after
// 15 s: let it say so first.
const OPEN_TIMEOUT_MS = { direct: 8000, relay: 17000 };

function deviceName() {
  const platform = navigator.userAgentData?.platform || navigator.platform || '';
  const touch = navigator.maxTouchPoints > 0;
  return `Browser${platform ? ' on ' + platform : ''}${touch ? ' (touch)' : ''}`.slice(0, 64);
}

// Events for the cloud screen: "hosts", "repair" { host }, "signout" { message }.
export class App extends EventTarget {
  constructor() {
    super();
    this.backend = pickBackend();
    this.caps = ['patch', 'png']; // and 'heic' once this browser is known to decode it
    this.pairing = null;
    this.cloud = false; // the page came from Nimbrel Cloud
    this.relayHost = null; // the account's computer this session goes to through the relay
    this.state = { phase: 'pairing' };
    this.connection = new Connection({ name: deviceName(), caps: this.caps, backend: this.backend, random: (n) => randomBytes(n) });
    const send = (command) => this.send(command);
    this.stats = new StatsPanel(send);
    // A frame is acknowledged once all of it is on the page's canvas: the host's round trip
    // then covers what the person waits for.
    this.layers = new Layers(
      (id, painted) => {
        if (painted) this.stats.frameDrawn();
        this.view.whenDrawn(() => {
          trace.mark('drawn', { frame: id });
          this.connection.ack(id).then((sent) => sent && trace.mark('acked', { frame: id }));
        });
      },
      (change) => this.view.damage(change),
    );
    this.view = new ScreenView($('screen'), this.layers, {
      send,
      connected: () => this.connection.connected,
      drawnPointer: () => (this.touch.trackpad ? this.touch.pointer : null),
      animating: () => this.touch.momentum !== null,
    });
    this.touch = new TouchInput(this.view, send);
    this.keyboard = new KeyboardInput({ send, canvas: this.view.canvas, resize: () => this.view.resize() });
    this.pointerInput = new PointerBindings(this.view.canvas, { touch: this.touch, view: this.view, keyboard: this.keyboard, send });
    this.clipboard = new ClipboardPanel(send);
    this.pairingPanel = new PairingPanel();
    this.listen();
    this.debug = new DebugView(this);
    window.nimbrelDebug = this.debug;
  }

  async start() {
    this.bindUi();
    this.view.resize();
    const fromLink = parsePairing(location.hash);
    // The key leaves the address bar (and history) at once; it is stored below.
    if (fromLink) history.replaceState(null, '', location.pathname);
    const [origin, heic] = await Promise.all([pageOrigin(), decodesHeic()]);
    if (heic) this.caps.push('heic');
    if (origin === 'cloud') {
      this.startCloud(fromLink);
      return;
    }
    if (fromLink) this.pairingPanel.save(fromLink);
    this.pairing = fromLink ?? this.pairingPanel.load();
    if (!this.pairing) this.showPairForm();
    else {
      this.pairingPanel.offerRemember();
      this.connectDirect();
    }
  }

  startCloud(fromLink) {
    this.cloud = true;
    this.pairingPanel.cloud = true; // the cloud's keys are kept by the list, per computer
    const screen = new CloudScreen(this);
    screen.addEventListener('show', () => this.showScreen(true));
    screen.addEventListener('connect', (e) => this.connectRelay(e.detail));
    screen.start(fromLink);
  }

  listen() {
    const on = (type, handler) => this.connection.addEventListener(type, (e) => handler(e.detail));
    on('connecting', ({ attempt }) => this.connecting(attempt));
    on('open', () => this.opened());
    on('message', ({ message }) => this.onMessage(message));
    on('frame', ({ header, payload, id }) => {
      const frame = parseFrame(header, payload);
      trace.mark('parsed', { frame: id, kind: frame?.type, regions: frame?.type === 'patch' ? frame.regions.length : 1 });
      this.layers.push(frame, id);
    });
    on('waiting', ({ error, delay }) => this.waiting(error, delay));
    on('failed', ({ error }) => this.failed(error));
    this.pairingPanel.addEventListener('pair', (e) => {
      this.pairing = e.detail.pairing;
      this.connectDirect();
    });
  }

  // Tells the cloud screen what the app needs of it.
  request(type, detail) {
    this.dispatchEvent(new CustomEvent(type, { detail }));
  }

  send(command) {
    this.debug.record(command);
    this.connection.send(command);
  }

  // ---- the session ----

  // The handshake is bound to the computer's id from the pairing link (version 2); a pairing
  // kept without one speaks version 1 only.
  connectDirect() {
    const url = `${location.protocol === 'https:' ? 'wss' : 'ws'}://${location.host}/`;
    const pairing = this.pairing;
    this.connection.open({
      url,
      key: pairing.key,
      hostId: pairing.id,
      knownV2: pairing.v2 === true,
      onV2: () => this.pairingPanel.markV2(pairing),
      timeoutMs: OPEN_TIMEOUT_MS.direct,
    });
  }

  // Through the cloud: the account's computer `host`, the pairing kept for it, where each of its
  // sessions goes (every one takes a fresh ticket), and onV2() to mark its key once a version-2
  // session completed.
  connectRelay({ host, pairing, sessionUrl, onV2 }) {
    this.relayHost = host;
    this.pairing = pairing;
    this.showScreen(false);
    this.connection.open({
      url: sessionUrl,
      key: pairing.key,
      hostId: pairing.id,
      knownV2: pairing.v2 === true,
      onV2,
      timeoutMs: OPEN_TIMEOUT_MS.relay,
      // The relay says why it closed a socket with its own codes.
      explain: (error) => relayCloseError(error?.closeCode) ?? error,
    });
  }

  connecting(attempt) {
    clearInterval(this.countdown);
    this.touch.pointerEcho.forget();
    this.setState({ phase: 'connecting', attempt });
  }

  opened() {
    // The same computer again (a reconnection) keeps its last picture until a new one comes.
    const computer = this.relayHost ?? this.pairing;
    this.layers.reset({ keepPicture: computer === this.pictureOf });
    this.pictureOf = computer;
    this.view.lastView = '';
    this.setState({ phase: 'connected' });
    this.view.sendView(true);
    if (this.keyboard.typing) this.send(commands.caretWatch(true));
    this.stats.sessionOpened();
  }

  sessionLost() {
    this.stats.stopPinging(); // the next session starts its own
    // A modifier latched for the next key of that session is not one for the next session.
    this.keyboard.clearMods();
  }

  waiting(error, delay) {
    this.sessionLost();
    const until = performance.now() + delay * 1000;
    const tick = () => this.setState({ phase: 'waiting', error, retryIn: (until - performance.now()) / 1000 });
    tick();
    this.countdown = setInterval(tick, 1000);
  }

  failed(error) {
    this.sessionLost();
    if (this.relayHost && error?.code === 'token') {
      this.relayHost = null;
      this.setState({ phase: 'pairing' });
      this.request('signout', { message: 'Nimbrel Cloud no longer accepts the saved account token. Paste a current one.' });
      return;
    }
    this.setState({ phase: 'failed', error });
  }

  // Closes the session and stops retrying.
  endSession() {
    this.connection.close();
    clearInterval(this.countdown);
    this.keyboard.clearMods();
  }

  setState(state) {
    this.state = state;
    const status = statusFor({ ...state, name: this.pairing?.name, cloud: Boolean(this.relayHost) });
    showStatus(status, (action) => {
      if (action === 'retry') this.connection.retryNow();
      else if (action === 'hosts') this.showHosts();
      else this.repair();
    });
  }

  showPairForm(error) {
    this.setState({ phase: 'pairing' });
    this.pairingPanel.show(error);
  }

  repair() {
    if (this.relayHost) {
      const host = this.relayHost;
      this.endSession();
      this.relayHost = null;
      this.setState({ phase: 'pairing' });
      this.request('repair', { host });
      return;
    }
    this.pairingPanel.forget();
    this.connection.close();
    this.pairing = null;
    this.showPairForm();
  }

  // Back to the account's list of computers.
  showHosts() {
    this.endSession();
    this.relayHost = null;
    // The next computer's picture must not open on this one's.
    this.layers.reset();
    this.pictureOf = null;
    this.view.invalidate();
    this.setState({ phase: 'pairing' });
    this.request('hosts');
  }

  // The cloud's screens (sign-in, list, pairing once) cover the app while they are up.
  showScreen(visible) {
    document.body.classList.toggle('listing', visible);
    $('cloud').hidden = !visible;
    $('tool-hosts').hidden = !this.cloud;
    if (!visible) requestAnimationFrame(() => this.view.resize());
  }

  // ---- the host's messages ----

  onMessage(m) {
    switch (m.t) {
      case 'info':
        this.onInfo(m);
        break;
      case 'cursor':
        this.touch.cursorAt(m.x, m.y, m.vis);
        break;
      case 'caret':
        if (this.keyboard.typing && !m.none && Number.isFinite(m.x)) this.view.followCaret(m);
        break;
      case 'clip':
        this.clipboard.receive(typeof m.text === 'string' ? m.text : '');
        break;
      case 'stats':
        this.stats.hostStats(m);
        break;
      case 'pong':
        this.stats.pong(m);
        break;
      default:
    }
  }

  onInfo(m) {
    const { monitor, aspect } = streamedMonitor(m);
    if (m.host && this.pairing && this.pairing.name !== m.host) {
      this.pairing.name = m.host;
      this.pairingPanel.save(this.pairing);
    }
    if (m.os === 'mac') $('key-meta').textContent = '⌘';
    this.view.setMonitor(monitor, aspect);
  }

  // ---- the page ----

  bindUi() {
    this.pointerInput.bind();
    this.keyboard.bind();
    this.clipboard.bind();
    this.pairingPanel.bind();
    this.bindTools();
    window.addEventListener('resize', () => this.view.resize());
    window.visualViewport?.addEventListener('resize', () => this.view.resize());
    this.view.watchDevicePixels();
    document.addEventListener('visibilitychange', () => {
      // A hidden tab stops the stream (and the phone's radio); coming back asks for a fresh one.
      if (!this.connection.connected) return;
      this.send(commands.stream(!document.hidden));
      if (!document.hidden) this.send(commands.refresh());
    });
  }

  bindTools() {
    $('tool-keyboard').onclick = () => this.keyboard.setTyping(!this.keyboard.typing);
    $('tool-keyboard').addEventListener('pointerdown', (e) => e.preventDefault());
    $('tool-mode').onclick = () => {
      this.touch.toggleMode();
      $('tool-mode-label').textContent = this.touch.trackpad ? 'Trackpad' : 'Touch';
    };
    $('tool-fit').onclick = () => this.view.setCamera({ zoom: 1, cx: 0.5, cy: 0.5 });
    $('tool-hosts').onclick = () => this.showHosts();
    $('tool-stats').onclick = () => this.stats.toggle();
  }
}
