// The operator's page of Nimbrel Cloud: every account with its computers and the relayed
// sessions open, kept fresh every few seconds while it is shown, with a way to remove any
// computer or end any session once the operator confirmed it. This is its logic without the
// DOM (tested under node); operator_panel.js draws it and hands the person's choices back.
//
// Whether the account is an operator is asked once per account token, with the overview
// itself: the service answers 403 not_operator to anyone else, and the page stays out of reach.
//
// It tells, as events: "signout" (detail: { message }, the token was refused) and "revoked"
// (detail: { message }, the account is no longer an operator); either way it has closed.

import { actionDone, actionQuestion, actionTarget, operatorView } from './operator_view.js';

export const REFRESH_MS = 5000;
const LOADING = 'Loading the overview…';

export class OperatorPage extends EventTarget {
  // `client`: the signed-in CloudClient; `render(model)`: draws the page (see model());
  // `timers`: setTimeout and clearTimeout; `now()`: seconds since the epoch.
  constructor({ client, render = () => {}, timers = globalThis, now = () => Date.now() / 1000 }) {
    super();
    this.client = client;
    this.renderer = render;
    this.timers = timers;
    this.now = now;
    this.operator = null; // null until the service answered whether the account is an operator
    this.probing = null;
    this.overview = null;
    this.shown = false;
    this.timer = null;
    this.nextDelay = null; // how long until the next refresh, when the service asked for longer
    this.loading = null; // the refresh under way
    this.asking = null; // the target of the action waiting for the operator's answer
    this.busy = false; // an action is under way
    this.message = { text: '', error: false };
  }

  // Whether the account is an operator. The first definite answer is kept; an answer that says
  // nothing (no connection, a failing service) leaves the question open for the next call.
  async probe() {
    if (this.operator !== null) return this.operator;
    this.probing ??= this.client
      .overview()
      .then(
        () => {
          this.operator = true;
        },
        (error) => {
          // A service without the operator's calls answers 404.
          if (error.code === 'operator' || error.code === 'gone') this.operator = false;
        },
      )
      .finally(() => (this.probing = null));
    await this.probing;
    return this.operator === true;
  }

  // What render() draws: { view (operatorView, null before the first answer), note: { text,
  // error }, question ({ title, text, accept }, or null), busy }.
  model() {
    return {
      view: this.overview && operatorView(this.overview, this.now()),
      note: this.message,
      question: this.asking && actionQuestion(this.asking),
      busy: this.busy,
    };
  }

  draw() {
    if (this.shown) this.renderer(this.model());
  }

  note(text, error = false) {
    this.message = { text, error };
  }

  open() {
    this.shown = true;
    this.asking = null;
    this.overview = null; // nothing from an earlier visit: it may be long out of date
    this.note(LOADING);
    this.draw();
    return this.refresh();
  }

  close() {
    this.shown = false;
    this.asking = null;
    this.stopTimer();
  }

  // Asks for the overview now (a refresh under way is joined), then again REFRESH_MS later
  // while the page is shown.
  refresh() {
    if (!this.shown) return Promise.resolve();
    this.stopTimer();
    this.loading ??= this.load().finally(() => {
      this.loading = null;
      this.schedule();
    });
    return this.loading;
  }

  schedule(delay = this.nextDelay ?? REFRESH_MS) {
    this.nextDelay = null;
    if (!this.shown || this.timer !== null) return;
    this.timer = this.timers.setTimeout(() => {
      this.timer = null;
      this.refresh();
    }, delay);
  }

  stopTimer() {
    if (this.timer === null) return;
    this.timers.clearTimeout(this.timer);
    this.timer = null;
  }

  async load() {
    try {
      this.overview = await this.client.overview();
      this.operator = true;
    } catch (error) {
      this.failed(error);
      return;
    }
    // A failure said earlier is over; what an action did stays said.
    if (this.message.error || this.message.text === LOADING) this.note('');
    this.draw();
  }

  // A call failed: the page leaves when the token or the operator's right went, else it says
  // why and keeps what it showed.
  failed(error) {
    if (error.code === 'token' || error.code === 'operator') {
      if (error.code === 'operator') this.operator = false;
      this.close();
      const type = error.code === 'token' ? 'signout' : 'revoked';
      const message = error.code === 'token' ? 'Nimbrel Cloud no longer accepts the saved account token. Paste a current one.' : error.message;
      this.dispatchEvent(new CustomEvent(type, { detail: { message } }));
      return;
    }
    if (error.code === 'rate') this.nextDelay = Math.max(REFRESH_MS, (error.retryAfter ?? 0) * 1000);
    this.note(error.message, true);
    this.draw();
  }

  // The operator chose to remove the computer `id` (kind "host") or end the session `id` (kind
  // "session"): asked first.
  ask(kind, id) {
    if (this.busy || !this.overview) return;
    const target = actionTarget(this.overview, kind, id);
    if (!target) return;
    this.asking = target;
    this.draw();
  }

  // The operator's answer to the question; the overview is asked again after an action.
  async answer(accepted) {
    const target = this.asking;
    if (!target || this.busy) return;
    if (!accepted) {
      this.asking = null;
      this.draw();
      return;
    }
    this.busy = true;
    this.draw();
    try {
      if (target.kind === 'host') await this.client.removeAnyHost(target.id);
      else await this.client.endSession(target.id);
      this.note(actionDone(target));
    } catch (error) {
      if (error.code !== 'gone') {
        this.busy = false;
        this.asking = null;
        this.failed(error);
        return;
      }
      this.note(error.message); // gone already: what was asked is done all the same
    }
    this.busy = false;
    this.asking = null;
    this.draw();
    await this.refresh();
  }
}
