// The stats panel: frames drawn here, what the host reports of its stream, and a ping a second
// while the panel is on.

import { commands } from '../protocol/messages.js';
import { statsText } from './status.js';

const $ = (id) => document.getElementById(id);

export class StatsPanel {
  // `send(command)` sends to the computer.
  constructor(send) {
    this.send = send;
    this.on = false;
    this.drawnTimes = [];
    this.host = {};
    this.ping = undefined;
  }

  toggle() {
    this.on = !this.on;
    $('tool-stats').classList.toggle('on', this.on);
    $('stats').hidden = !this.on;
    if (this.on) this.startPinging();
    else this.stopPinging();
    this.show();
  }

  // A session began: it is pinged while the panel is on.
  sessionOpened() {
    if (this.on) this.startPinging();
  }

  startPinging() {
    clearInterval(this.pinger);
    const ping = () => this.send(commands.ping(performance.now()));
    ping();
    this.pinger = setInterval(ping, 1000);
  }

  stopPinging() {
    clearInterval(this.pinger);
  }

  frameDrawn() {
    this.drawnTimes.push(performance.now());
  }

  hostStats(message) {
    this.host = message;
    this.show();
  }

  pong(message) {
    if (typeof message.ts === 'number') this.ping = performance.now() - message.ts;
    this.show();
  }

  show() {
    if (!this.on) return;
    const now = performance.now();
    this.drawnTimes = this.drawnTimes.filter((t) => now - t < 1000);
    const h = this.host;
    $('stats').textContent = statsText({ drawn: this.drawnTimes.length, fps: h.fps, kbps: h.kbps, rtt: h.rtt, ping: this.ping });
  }
}
