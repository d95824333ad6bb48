// What the browser tests read and do through window.nimbrelDebug, and nothing more: the commands
// sent, where the screen is drawn and what it shows, the pointer, the latched keys, the state of
// the session, and what a test does that a person cannot (a gesture or a host message played in,
// the socket dropped as a network drops it, the whole view drawn again, each frame's stages
// marked on the performance timeline).

import { trace } from './trace.js';

export class DebugView {
  #app; // private: the tests reach no further than what is below

  constructor(app) {
    this.#app = app;
    this.commandsSent = [];
    this.sessions = 0; // sessions opened since the page loaded
    app.connection.addEventListener('open', () => this.sessions++);
  }

  record(command) {
    this.commandsSent.push(command);
    if (this.commandsSent.length > 500) this.commandsSent.splice(0, 250);
  }

  get backend() {
    return this.#app.backend.name;
  }

  get phase() {
    return this.#app.state.phase;
  }

  get attempt() {
    return this.#app.connection.attempt;
  }

  get framesApplied() {
    return this.#app.layers.framesApplied;
  }

  layerBox(kind) {
    return this.#app.layers.layers[kind]?.box ?? null;
  }

  get layout() {
    return { ...this.#app.view.layout };
  }

  get aspect() {
    return this.#app.view.aspect;
  }

  get pointer() {
    return { ...this.#app.touch.pointer };
  }

  get heldMods() {
    return [...this.#app.keyboard.heldMods];
  }

  // Where the normalised screen point (nx, ny) is in the page, CSS pixels.
  pagePoint(nx, ny) {
    const l = this.#app.view.layout;
    const r = this.#app.view.canvas.getBoundingClientRect();
    return { x: r.left + l.ox + nx * l.dw, y: r.top + l.oy + ny * l.dh };
  }

  // The colour the canvas shows at the normalised screen point (nx, ny).
  pixel(nx, ny) {
    const view = this.#app.view;
    const l = view.layout;
    const dpr = view.canvas.width / view.viewW;
    const d = view.context.getImageData(Math.round((l.ox + nx * l.dw) * dpr), Math.round((l.oy + ny * l.dh) * dpr), 1, 1).data;
    return { r: d[0], g: d[1], b: d[2] };
  }

  // Whether a change in the picture is drawn as it comes (nothing moves the view) rather than in
  // the next animation frame.
  get drawsAtOnce() {
    return !this.#app.view.deferring;
  }

  // Draws the whole view now, as an animation frame does.
  redraw() {
    this.#app.view.draw();
  }

  gesture(action) {
    this.#app.touch.gesture(action);
  }

  // A message played in as if the host had sent it.
  receive(message) {
    this.#app.connection.emit('message', { message });
  }

  // Closes the session's socket as a network failure would, not as the app closes it.
  dropSocket() {
    this.#app.connection.session?.ws.close();
  }

  on(type, listener) {
    this.#app.connection.addEventListener(type, listener);
  }

  // Marks each stage of every message and frame on the performance timeline (see trace.js).
  traceStages(on) {
    trace.on = on;
  }

  // The app itself, for the browser benchmark alone (it sends its own moves and pings, and reads
  // the host's stats); the tests keep to what is above.
  benchmarkApp() {
    return this.#app;
  }
}
