// The operator's page without a browser: the overview as the service sends it, the times and
// byte counts it shows, what it asks before removing a computer or ending a session, and its
// logic (asking whether the account is an operator, refreshing every few seconds while shown,
// acting and saying what happened) against a made-up service behind a fake fetch.
import assert from 'node:assert/strict';
import { describe, it } from 'node:test';

import { CloudClient, parseOverview } from '../src/protocol/cloud.js';
import { OperatorPage, REFRESH_MS } from '../src/ui/operator_page.js';
import { actionDone, actionQuestion, actionTarget, ageText, bytesText, operatorView, seenText } from '../src/ui/operator_view.js';
import { manualTimers } from './manual_timers.mjs';

const NOW = 1_800_000_000;
const SID = '9c2e0000000000000000000000000001';

// The overview as the service answers it.
function serviceOverview() {
  return {
    instance: 'a',
    accounts: [
      {
        id: 1,
        name: 'ann',
        email: 'ann@example.org',
        operator: true,
        hosts: [
          { id: 'h-desk', name: 'Desk', os: 'linux', version: '0.9.0', online: true, instance: 'b', last_seen: NOW - 2 },
          { id: 'h-7f2', name: 'Studio', os: 'linux', version: '0.8.1', online: false, instance: '', last_seen: NOW - 125 },
        ],
      },
      { id: 2, name: 'bob', email: '', operator: false, hosts: [{ id: 'h-den', name: 'Den', os: '', version: '', online: false, instance: '', last_seen: 0 }] },
      { id: 3, name: 'cy', email: '', operator: false, hosts: [] },
    ],
    sessions: [{ sid: SID, host_id: 'h-desk', account_id: 1, instance: 'b', age: 3905.2, bytes_to_host: 1234, bytes_to_client: 567890 }],
  };
}

describe('the overview', () => {
  it('takes every field the page shows', () => {
    assert.deepEqual(parseOverview(serviceOverview()), {
      instance: 'a',
      accounts: [
        {
          id: 1,
          name: 'ann',
          email: 'ann@example.org',
          operator: true,
          hosts: [
            { id: 'h-desk', name: 'Desk', os: 'linux', version: '0.9.0', online: true, instance: 'b', lastSeen: NOW - 2 },
            { id: 'h-7f2', name: 'Studio', os: 'linux', version: '0.8.1', online: false, instance: '', lastSeen: NOW - 125 },
          ],
        },
        { id: 2, name: 'bob', email: '', operator: false, hosts: [{ id: 'h-den', name: 'Den', os: '', version: '', online: false, instance: '', lastSeen: 0 }] },
        { id: 3, name: 'cy', email: '', operator: false, hosts: [] },
      ],
      sessions: [{ sid: SID, hostId: 'h-desk', accountId: 1, instance: 'b', age: 3905.2, bytesToHost: 1234, bytesToClient: 567890 }],
    });
  });

  it('drops entries without their id and gives damaged fields a neutral value', () => {
    const account = (fields) => parseOverview({ accounts: [{ id: 1, ...fields }] }).accounts[0];
    const host = (fields) => account({ hosts: [{ id: 'h1', ...fields }] }).hosts[0];
    const session = (fields) => parseOverview({ accounts: [], sessions: [{ sid: 's1', ...fields }] }).sessions[0];
    const table = [
      // [what, got, expected]
      ['account without a name', account({}), { id: 1, name: 'Account 1', email: '', operator: false, hosts: [] }],
      ['account fields of the wrong type', account({ name: 7, email: null, operator: 'yes', hosts: 'h1' }), { id: 1, name: 'Account 1', email: '', operator: false, hosts: [] }],
      ['host without a name', host({}), { id: 'h1', name: 'h1', os: '', version: '', online: false, instance: '', lastSeen: 0 }],
      ['host online only when true', host({ online: 'true', instance: 'a' }).online, false],
      ['an offline host is on no instance', host({ online: false, instance: 'a' }).instance, ''],
      ['last seen that is not a time', host({ last_seen: '1765500000' }).lastSeen, 0],
      ['negative last seen', host({ last_seen: -5 }).lastSeen, 0],
      ['session without the rest', session({}), { sid: 's1', hostId: '', accountId: null, instance: '', age: 0, bytesToHost: 0, bytesToClient: 0 }],
      [
        'session numbers of the wrong type',
        session({ host_id: 5, account_id: '1', age: -1, bytes_to_host: '10', bytes_to_client: Number.NaN }),
        { sid: 's1', hostId: '', accountId: null, instance: '', age: 0, bytesToHost: 0, bytesToClient: 0 },
      ],
    ];
    for (const [what, got, expected] of table) assert.deepEqual(got, expected, what);

    const mixed = parseOverview({
      accounts: [null, 'ann', { name: 'no id' }, { id: '4', name: 'text id' }, { id: 1.5 }, { id: 5, hosts: [null, { name: 'no id' }, { id: '' }, { id: 'h5' }] }],
      sessions: [null, { host_id: 'h5' }, { sid: '' }, { sid: 7 }, { sid: 's5', host_id: 'h5' }],
    });
    assert.deepEqual(mixed.accounts.map((a) => [a.id, a.hosts.map((h) => h.id)]), [[5, ['h5']]]);
    assert.deepEqual(mixed.sessions.map((s) => s.sid), ['s5']);
    assert.deepEqual(parseOverview({ accounts: [] }), { instance: '', accounts: [], sessions: [] }, 'sessions may be missing');
  });

  it('refuses an answer without a list of accounts', () => {
    for (const bad of [null, 'overview', [], {}, { accounts: 'ann' }, { sessions: [] }]) {
      assert.throws(() => parseOverview(bad), { code: 'protocol' }, JSON.stringify(bad));
    }
  });
});

describe('times and sizes', () => {
  it('how long a session has been open', () => {
    const table = [
      [0, '0 s'], [12.9, '12 s'], [59, '59 s'], [60, '1 min'], [125, '2 min'], [3599, '59 min'],
      [3600, '1 h'], [3905, '1 h 5 min'], [86399, '23 h 59 min'], [86400, '1 d'], [2 * 86400 + 3 * 3600 + 59, '2 d 3 h'],
      [-4, '0 s'], [Number.NaN, '0 s'], [undefined, '0 s'],
    ];
    for (const [seconds, text] of table) assert.equal(ageText(seconds), text, String(seconds));
  });

  it('bytes in decimal units', () => {
    const table = [
      [0, '0 B'], [999, '999 B'], [1000, '1.0 kB'], [1234, '1.2 kB'], [9949, '9.9 kB'], [9950, '10 kB'], [567890, '568 kB'],
      [999_499, '999 kB'], [999_500, '1.0 MB'], [1_500_000, '1.5 MB'], [25_000_000, '25 MB'], [3_210_000_000, '3.2 GB'],
      [7e15, '7000 TB'], [-1, '0 B'], [Number.NaN, '0 B'], [12.6, '13 B'],
    ];
    for (const [bytes, text] of table) assert.equal(bytesText(bytes), text, String(bytes));
  });

  it('where a computer is, or when it was last seen', () => {
    const table = [
      [{ online: true, instance: 'b', lastSeen: NOW - 9000 }, 'Online on instance b'],
      [{ online: true, instance: '', lastSeen: 0 }, 'Online'],
      [{ online: false, instance: '', lastSeen: NOW - 20 }, 'Offline · last seen just now'],
      [{ online: false, instance: '', lastSeen: NOW - 125 }, 'Offline · last seen 2 min ago'],
      [{ online: false, instance: '', lastSeen: NOW - 3 * 3600 }, 'Offline · last seen 3 h ago'],
      [{ online: false, instance: '', lastSeen: NOW - 5 * 86400 }, 'Offline · last seen 5 days ago'],
      [{ online: false, instance: '', lastSeen: 0 }, 'Offline'],
    ];
    for (const [host, text] of table) assert.equal(seenText(host, NOW), text, JSON.stringify(host));
  });
});

describe('what the page shows and asks', () => {
  const overview = parseOverview(serviceOverview());

  it('accounts with their computers by name, and the sessions with their computer and traffic', () => {
    const view = operatorView(overview, NOW);
    assert.equal(view.summary, 'Instance a · 3 accounts · 3 computers, 1 online · 1 relayed session');
    assert.deepEqual(
      view.accounts.map((a) => [a.id, a.name, a.detail, a.hosts.map((h) => [h.id, h.online, h.detail])]),
      [
        [1, 'ann', 'ann@example.org · operator · 2 computers', [['h-desk', true, 'Online on instance b · linux 0.9.0'], ['h-7f2', false, 'Offline · last seen 2 min ago · linux 0.8.1']]],
        [2, 'bob', '1 computer', [['h-den', false, 'Offline']]],
        [3, 'cy', 'no computers', []],
      ],
    );
    assert.deepEqual(view.sessions, [{ sid: SID, name: 'Desk', detail: 'ann · open 1 h 5 min · instance b', traffic: '1.2 kB to the computer · 568 kB from it' }]);
    assert.deepEqual([view.noAccounts, view.noSessions], ['', '']);
  });

  it('says when there is nothing, and names a session whose computer is no longer listed by its id', () => {
    const empty = operatorView(parseOverview({ instance: '', accounts: [] }), NOW);
    assert.deepEqual([empty.summary, empty.noAccounts, empty.noSessions], ['0 accounts · 0 computers, 0 online · 0 relayed sessions', 'No accounts yet.', 'No relayed sessions are open.']);
    const orphans = parseOverview({ accounts: [], sessions: [{ sid: 's1', host_id: 'h-gone', account_id: 9, age: 5 }, { sid: 's2', age: 61 }] });
    assert.deepEqual(
      operatorView(orphans, NOW).sessions.map((s) => [s.name, s.detail]),
      [['Computer h-gone', 'open 5 s'], ['A computer no longer listed', 'open 1 min']],
    );
  });

  it('asks about the computer or session chosen, in its own name, and says what was done', () => {
    const table = [
      // [kind, id, question title, accept, done]
      ['host', 'h-den', 'Remove “Den” from bob’s account?', 'Remove computer', 'Removed “Den” from bob’s account.'],
      ['session', SID, 'End the session with “Desk”?', 'End session', 'Ended the session with “Desk”.'],
    ];
    for (const [kind, id, title, accept, done] of table) {
      const target = actionTarget(overview, kind, id);
      assert.equal(target.id, id);
      const question = actionQuestion(target);
      assert.deepEqual([question.title, question.accept], [title, accept], kind);
      assert.ok(question.text.length > 0);
      assert.equal(actionDone(target), done);
    }
    assert.match(actionQuestion(actionTarget(overview, 'session', SID)).text, /^ann’s browser/);
    for (const [kind, id] of [['host', 'h-nowhere'], ['session', 'nope'], ['host', SID], ['account', 1]]) assert.equal(actionTarget(overview, kind, id), null, `${kind} ${id}`);
  });
});

// ---- against a made-up service ----

const json = (status, body, headers = {}) => new Response(JSON.stringify(body), { status, headers: { 'Content-Type': 'application/json', ...headers } });
const refusal = (status, code, headers) => json(status, { error: { code, message: code } }, headers);

// The operator's calls of the service over a fake fetch: `operators` holds the tokens it answers
// as an operator's, `accounts` the other tokens it knows. `next` (a function returning a
// Response, or throwing as fetch does when the network fails) answers the next call in its
// place; `hold()` keeps the next call waiting until the test lets it go.
function fakeService({ operators = ['op-token'], accounts = ['user-token'] } = {}) {
  const service = { state: serviceOverview(), calls: [], next: [], held: null };
  service.hold = () => {
    let release;
    const gate = new Promise((resolve) => (release = resolve));
    service.held = gate;
    return release;
  };
  service.fetch = async (url, init) => {
    const call = { method: init.method, path: url, token: init.headers.Authorization.replace(/^Bearer /, '') };
    service.calls.push(call);
    const gate = service.held;
    service.held = null;
    if (gate) await gate;
    const override = service.next.shift();
    if (override) return override();
    if (!operators.includes(call.token)) return accounts.includes(call.token) ? refusal(403, 'not_operator') : refusal(401, 'bad_token');
    return route(service.state, call);
  };
  service.asked = (method, path) => service.calls.filter((c) => c.method === method && (!path || c.path === path)).length;
  return service;
}

function route(state, { method, path }) {
  const [, kind, id] = path.match(/^\/v1\/operator\/(overview|hosts|sessions)\/?(.*)$/) ?? [];
  if (method === 'GET' && kind === 'overview') return json(200, structuredClone(state));
  if (method === 'DELETE' && kind === 'hosts') {
    const account = state.accounts.find((a) => a.hosts.some((h) => h.id === decodeURIComponent(id)));
    if (!account) return refusal(404, 'not_found');
    account.hosts = account.hosts.filter((h) => h.id !== decodeURIComponent(id));
    state.sessions = state.sessions.filter((s) => s.host_id !== decodeURIComponent(id));
    return new Response(null, { status: 204 });
  }
  if (method === 'DELETE' && kind === 'sessions') {
    const before = state.sessions.length;
    state.sessions = state.sessions.filter((s) => s.sid !== decodeURIComponent(id));
    return state.sessions.length < before ? new Response(null, { status: 204 }) : refusal(404, 'not_found');
  }
  return refusal(404, 'not_found');
}

// A page on the fake service, with the models it drew and the events it told.
function pageOn(service, token = 'op-token') {
  const timers = manualTimers();
  const drawn = [];
  const told = [];
  const client = new CloudClient({ token, fetch: service.fetch });
  const page = new OperatorPage({ client, timers, now: () => NOW, render: (model) => drawn.push(model) });
  for (const type of ['signout', 'revoked']) page.addEventListener(type, (e) => told.push([type, e.detail.message]));
  const last = () => drawn.at(-1);
  const hostIds = () => last().view.accounts.flatMap((a) => a.hosts.map((h) => h.id));
  return { page, timers, drawn, told, last, hostIds };
}

describe('the operator calls of CloudClient', () => {
  it('send the token, address what they act on, and tell the answers apart', async () => {
    const table = [
      // [call, answer, outcome: a value, or the CloudError's code and message]
      [(c) => c.overview(), () => json(200, serviceOverview()), (r) => assert.equal(r.accounts.length, 3)],
      [(c) => c.overview(), () => refusal(403, 'not_operator'), { code: 'operator', message: 'This account is not an operator of this Nimbrel Cloud.' }],
      [(c) => c.overview(), () => refusal(403, 'forbidden'), { code: 'unavailable', message: 'Nimbrel Cloud answered with an error (HTTP 403).' }],
      [(c) => c.overview(), () => refusal(401, 'bad_token'), { code: 'token' }],
      [(c) => c.overview(), () => json(200, { accounts: {} }), { code: 'protocol' }],
      [(c) => c.overview(), () => refusal(429, 'rate', { 'Retry-After': '9' }), { code: 'rate', retryAfter: 9 }],
      [(c) => c.removeAnyHost('h-desk'), () => new Response(null, { status: 204 }), (r) => assert.equal(r, undefined)],
      [(c) => c.removeAnyHost('h-desk'), () => refusal(404, 'not_found'), { code: 'gone', message: 'That computer is no longer in any account.' }],
      [(c) => c.endSession(SID), () => refusal(404, 'not_found'), { code: 'gone', message: 'That session has ended already.' }],
      [(c) => c.endSession(SID), () => refusal(403, 'not_operator'), { code: 'operator' }],
      [(c) => c.endSession(SID), () => { throw new TypeError('fetch failed'); }, { code: 'unavailable' }],
    ];
    for (const [call, answer, outcome] of table) {
      const service = fakeService();
      service.next.push(answer);
      const client = new CloudClient({ token: 'op-token', fetch: service.fetch });
      if (typeof outcome === 'function') outcome(await call(client));
      else await assert.rejects(call(client), outcome, String(call));
      assert.equal(service.calls[0].token, 'op-token');
    }
    const service = fakeService();
    const client = new CloudClient({ token: 'op-token', fetch: service.fetch, base: 'http://127.0.0.1:9' });
    await client.removeAnyHost('h/1?x').catch(() => {});
    await client.endSession('a b').catch(() => {});
    await client.overview().catch(() => {});
    assert.deepEqual(
      service.calls.map((c) => `${c.method} ${c.path}`),
      ['DELETE http://127.0.0.1:9/v1/operator/hosts/h%2F1%3Fx', 'DELETE http://127.0.0.1:9/v1/operator/sessions/a%20b', 'GET http://127.0.0.1:9/v1/operator/overview'],
    );
  });
});

describe('the operator page', () => {
  it('is offered to an operator only, asking the service once', async () => {
    const table = [
      // [token, operator?]
      ['op-token', true],
      ['user-token', false],
    ];
    for (const [token, operator] of table) {
      const service = fakeService();
      const { page } = pageOn(service, token);
      assert.deepEqual(await Promise.all([page.probe(), page.probe()]), [operator, operator], token);
      assert.equal(await page.probe(), operator);
      assert.equal(service.asked('GET'), 1, `${token}: asked once`);
    }
  });

  it('asks again after an answer that said nothing, and takes a service without the page as a no', async () => {
    const service = fakeService();
    const { page } = pageOn(service);
    service.next.push(() => {
      throw new TypeError('fetch failed');
    });
    service.next.push(() => json(503, {}));
    assert.equal(await page.probe(), false);
    assert.equal(await page.probe(), false);
    assert.equal(await page.probe(), true);
    assert.equal(service.asked('GET'), 3);

    const old = fakeService();
    const other = pageOn(old).page;
    old.next.push(() => refusal(404, 'not_found'));
    assert.equal(await other.probe(), false);
    assert.equal(await other.probe(), false);
    assert.equal(old.asked('GET'), 1);
  });

  it('refreshes every 5 s while shown and not once hidden', async () => {
    const service = fakeService();
    const { page, timers, drawn, last, hostIds } = pageOn(service);
    await page.refresh();
    assert.equal(service.asked('GET'), 0, 'nothing is asked while hidden');
    await page.open();
    assert.equal(drawn[0].note.text, 'Loading the overview…');
    assert.equal(drawn[0].view, null);
    assert.equal(last().note.text, '');
    assert.deepEqual(hostIds(), ['h-desk', 'h-7f2', 'h-den']);
    assert.equal(service.asked('GET'), 1);

    service.state.accounts[2].hosts.push({ id: 'h-new', name: 'New', online: true, instance: 'a', last_seen: NOW });
    assert.equal(timers.fire(), REFRESH_MS / 1000);
    await page.loading;
    assert.equal(service.asked('GET'), 2);
    assert.ok(hostIds().includes('h-new'), 'the refresh shows what changed');

    // The Refresh button asks at once and puts the next refresh 5 s after its answer.
    await page.refresh();
    assert.equal(service.asked('GET'), 3);
    assert.equal(timers.pending.size, 1);

    page.close();
    assert.equal(timers.pending.size, 0);
    const count = drawn.length;
    await page.refresh();
    assert.equal(service.asked('GET'), 3);
    assert.equal(drawn.length, count, 'a hidden page draws nothing');

    // Shown again, it shows nothing from before until the service answered.
    const reopening = page.open();
    assert.deepEqual([last().view, last().note.text], [null, 'Loading the overview…']);
    await reopening;
    assert.equal(last().view.accounts.length, 3);
  });

  it('joins a refresh under way, and one that ends after the page was hidden plans nothing', async () => {
    const service = fakeService();
    const { page, timers } = pageOn(service);
    const release = service.hold();
    const opening = page.open();
    const again = page.refresh();
    page.close();
    release();
    await Promise.all([opening, again]);
    assert.equal(service.asked('GET'), 1);
    assert.equal(timers.pending.size, 0);
  });

  it('asks before removing a computer or ending a session, then acts and shows the result', async () => {
    const table = [
      // [kind, id, the call it makes, note]
      ['host', 'h-desk', 'DELETE /v1/operator/hosts/h-desk', 'Removed “Desk” from ann’s account.'],
      ['session', SID, `DELETE /v1/operator/sessions/${SID}`, 'Ended the session with “Desk”.'],
    ];
    for (const [kind, id, call, note] of table) {
      const service = fakeService();
      const { page, last } = pageOn(service);
      await page.open();
      page.ask(kind, id);
      assert.equal(last().question.accept, kind === 'host' ? 'Remove computer' : 'End session');
      await page.answer(false);
      assert.equal(last().question, null);
      assert.equal(service.asked('DELETE'), 0, `${kind}: cancelled, nothing is sent`);

      page.ask(kind, id);
      await page.answer(true);
      assert.deepEqual(service.calls.filter((c) => c.method === 'DELETE').map((c) => `${c.method} ${c.path}`), [call]);
      assert.equal(service.asked('GET'), 2, `${kind}: the overview is asked again`);
      assert.deepEqual([last().question, last().note], [null, { text: note, error: false }]);
      assert.equal(last().view.sessions.length, 0, `${kind}: the session is gone from the page`);
      const hosts = last().view.accounts[0].hosts.map((h) => h.id);
      assert.deepEqual(hosts, kind === 'host' ? ['h-7f2'] : ['h-desk', 'h-7f2']);
    }
  });

  it('sends one action at a time and asks about nothing else meanwhile', async () => {
    const service = fakeService();
    const { page, last } = pageOn(service);
    await page.open();
    page.ask('session', SID);
    const release = service.hold();
    const answering = page.answer(true);
    assert.equal(last().busy, true);
    const second = page.answer(true);
    page.ask('host', 'h-den');
    assert.equal(last().question.accept, 'End session', 'the question stays while its answer is sent');
    release();
    await Promise.all([answering, second]);
    assert.equal(service.asked('DELETE'), 1);
    assert.equal(last().busy, false);
    assert.equal(last().question, null, 'the question asked meanwhile was not taken');
  });

  it('says when what it acted on had gone already, and an action that failed', async () => {
    const table = [
      // [kind, id, answer, note]
      ['session', SID, () => refusal(404, 'not_found'), { text: 'That session has ended already.', error: false }],
      ['host', 'h-den', () => refusal(404, 'not_found'), { text: 'That computer is no longer in any account.', error: false }],
      ['host', 'h-den', () => json(500, {}), { text: 'Nimbrel Cloud answered with an error (HTTP 500).', error: true }],
    ];
    for (const [kind, id, answer, note] of table) {
      const service = fakeService();
      const { page, last } = pageOn(service);
      await page.open();
      page.ask(kind, id);
      service.next.push(answer);
      await page.answer(true);
      await page.loading;
      assert.deepEqual(last().note, note, `${kind} ${JSON.stringify(note)}`);
      assert.equal(last().question, null);
    }
  });

  it('keeps what it showed when a refresh fails, says why, and clears that once a refresh works', async () => {
    const service = fakeService();
    const { page, timers, last } = pageOn(service);
    await page.open();
    service.next.push(() => {
      throw new TypeError('fetch failed');
    });
    timers.fire();
    await page.loading;
    assert.deepEqual(last().note, { text: "Can't reach Nimbrel Cloud. Check this device's connection.", error: true });
    assert.equal(last().view.accounts.length, 3, 'the last overview stays');

    service.next.push(() => refusal(429, 'rate', { 'Retry-After': '12' }));
    assert.equal(timers.fire(), 5, 'still refreshing every 5 s');
    await page.loading;
    assert.equal(last().note.text, 'Nimbrel Cloud asks to wait a little.');
    assert.equal(timers.fire(), 12, 'waits as long as the service asked');
    await page.loading;
    assert.deepEqual(last().note, { text: '', error: false });
    assert.equal(timers.fire(), 5);
  });

  it('leaves when the token or the operator’s right is gone', async () => {
    const table = [
      // [answer, event, message, operator afterwards]
      [() => refusal(401, 'bad_token'), 'signout', 'Nimbrel Cloud no longer accepts the saved account token. Paste a current one.', true],
      [() => refusal(403, 'not_operator'), 'revoked', 'This account is not an operator of this Nimbrel Cloud.', false],
    ];
    for (const [answer, event, message, operator] of table) {
      const service = fakeService();
      const { page, timers, told } = pageOn(service);
      await page.open();
      service.next.push(answer);
      timers.fire();
      await page.loading;
      assert.deepEqual(told, [[event, message]]);
      assert.equal(page.shown, false);
      assert.equal(timers.pending.size, 0, `${event}: no more refreshes`);
      assert.equal(page.operator, operator);
    }
  });
});
