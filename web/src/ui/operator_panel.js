// The operator's page in the DOM (#operator on the cloud screen): draws OperatorPage's model and
// hands the operator's choices back to it, and keeps the way in (#operator-open, beside
// "Sign out") shown only to an operator. Everything from the service goes in as text.
//
// It tells, as events: "show" (the page is about to open: the screen shows #operator alone),
// "back" (to the list of computers), "signout" and "revoked" (detail: { message }, from
// OperatorPage).

import { OperatorPage } from './operator_page.js';

const $ = (id) => document.getElementById(id);

function element(tag, className, text) {
  const node = document.createElement(tag);
  if (className) node.className = className;
  if (text !== undefined) node.textContent = text;
  return node;
}

function actionButton(label, name, className, onclick) {
  const button = element('button', className, label);
  button.type = 'button';
  button.setAttribute('aria-label', `${label}: ${name}`);
  button.onclick = onclick;
  return button;
}

export class OperatorPanel extends EventTarget {
  constructor() {
    super();
    this.page = null;
    this.asked = false; // the question was up at the last drawing
    $('operator-open').onclick = () => {
      this.dispatchEvent(new CustomEvent('show'));
      this.open();
    };
    $('operator-back').onclick = () => this.dispatchEvent(new CustomEvent('back'));
    $('operator-refresh').onclick = () => this.page?.refresh();
    $('operator-question').addEventListener('submit', (e) => {
      e.preventDefault();
      this.page?.answer(true);
    });
    $('operator-question-cancel').onclick = () => this.page?.answer(false);
  }

  // The list of computers is shown for `client`'s account: the way in appears once the service
  // said the account is an operator's (asked once per signed-in client).
  async offer(client) {
    if (!client) return;
    if (this.page?.client !== client) this.adopt(client);
    const page = this.page;
    const operator = await page.probe();
    if (this.page === page) $('operator-open').hidden = !operator;
  }

  adopt(client) {
    this.forget();
    const page = new OperatorPage({ client, render: (model) => this.render(model) });
    for (const type of ['signout', 'revoked']) {
      page.addEventListener(type, (e) => {
        $('operator-open').hidden = true;
        this.dispatchEvent(new CustomEvent(type, { detail: e.detail }));
      });
    }
    this.page = page;
  }

  // Signed out: the page and its way in go.
  forget() {
    this.page?.close();
    this.page = null;
    $('operator-open').hidden = true;
  }

  open() {
    this.asked = false;
    this.page?.open();
  }

  close() {
    this.page?.close();
  }

  render({ view, note, question, busy }) {
    $('operator-note').textContent = note.text;
    $('operator-note').className = note.error ? 'error' : '';
    $('operator-note').hidden = !note.text;
    $('operator-refresh').disabled = busy;
    this.renderQuestion(question, busy);
    $('operator-content').hidden = Boolean(question) || !view;
    if (view) this.renderView(view);
  }

  renderQuestion(question, busy) {
    $('operator-question').hidden = !question;
    if (question) {
      $('operator-question-title').textContent = question.title;
      $('operator-question-text').textContent = question.text;
      $('operator-question-accept').textContent = question.accept;
    }
    $('operator-question-accept').disabled = busy;
    $('operator-question-cancel').disabled = busy;
    if (question && !this.asked) $('operator-question-cancel').focus();
    this.asked = Boolean(question);
  }

  renderView(view) {
    $('operator-summary').textContent = view.summary;
    $('operator-no-sessions').textContent = view.noSessions;
    $('operator-no-sessions').hidden = !view.noSessions;
    $('operator-no-accounts').textContent = view.noAccounts;
    $('operator-no-accounts').hidden = !view.noAccounts;
    $('operator-sessions').replaceChildren(...view.sessions.map((s) => this.sessionItem(s)));
    $('operator-accounts').replaceChildren(...view.accounts.map((a) => this.accountItem(a)));
  }

  sessionItem(session) {
    const item = element('li', 'op-session');
    item.dataset.sid = session.sid;
    item.append(
      element('span', 'name', session.name),
      element('span', 'detail', session.detail),
      element('span', 'detail', session.traffic),
      actionButton('End session', session.name, 'op-end', () => this.page?.ask('session', session.sid)),
    );
    return item;
  }

  accountItem(account) {
    const item = element('li', 'op-account');
    item.dataset.id = String(account.id);
    const head = element('div', 'op-head');
    head.append(element('span', 'name', account.name), element('span', 'detail', account.detail));
    const hosts = element('ul', 'op-hosts');
    hosts.append(...account.hosts.map((h) => this.hostItem(h)));
    item.append(head, hosts);
    return item;
  }

  hostItem(host) {
    const item = element('li', 'op-host');
    item.dataset.id = host.id;
    item.append(
      element('span', host.online ? 'dot online' : 'dot'),
      element('span', 'name', host.name),
      element('span', 'detail', host.detail),
      actionButton('Remove computer', host.name, 'op-remove', () => this.page?.ask('host', host.id)),
    );
    return item;
  }
}
