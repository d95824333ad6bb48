// The operator's page of the app served by nimbrel-cloud, in Debian's headless Chromium on a
// phone: a real service on loopback with its SQLite file, an operator's account beside an
// ordinary one, and a real host in a dry run claimed into the ordinary one. The way in shows to
// the operator alone; the page lists the account with its computer online and the relayed
// session the owner opened from another browser; the session ends and the computer goes once
// the operator confirmed each. Screenshots go to NIMBREL_ARTIFACTS.
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { mkdirSync } from 'node:fs';
import { createRequire } from 'node:module';
import { dirname, join, resolve } from 'node:path';
import { after, before, describe, it } from 'node:test';

const webDir = resolve(process.env.NIMBREL_WEB_DIR);
const artifacts = process.env.NIMBREL_ARTIFACTS ?? '/tmp/nimbrel-artifacts';
const chromium = process.env.CHROMIUM ?? '/usr/bin/chromium';
const puppeteer = createRequire(join(webDir, 'test/package.json'))('puppeteer-core');
const { startHost } = await import(join(webDir, 'test/host_process.mjs'));
const { startCloud, cloudBinary } = await import(join(webDir, 'test/cloud_process.mjs'));

const PHONE = { width: 390, height: 844, deviceScaleFactor: 2, isMobile: true, hasTouch: true };

let cloud;
let host;
let browser;
let token; // ann's, who owns the host
let operatorToken; // olga's, an operator
let hostId;
let hostName;
let cloudLink;

// An operator's account in the service's store (the data directory its log names); its token.
function addOperator(name) {
  const [, db] = cloud.output().match(/data in (\S+)/);
  const args = ['account', 'add', name, '--email', `${name}@example.org`, '--operator', '--data', dirname(db)];
  const result = spawnSync(cloudBinary, args, { encoding: 'utf8', timeout: 20000 });
  if (result.status !== 0) throw new Error(`nimbrel-cloud ${args.join(' ')} failed:\n${result.stdout}${result.stderr}`);
  return result.stdout.trim().split('\n').at(-1).trim();
}

before(async () => {
  mkdirSync(artifacts, { recursive: true });
  cloud = await startCloud();
  token = cloud.addAccount('ann');
  operatorToken = addOperator('olga');
  assert.notEqual(operatorToken, token);
  host = await startHost({ cloud: cloud.url });
  hostName = new URLSearchParams(host.fragment.slice(1)).get('n');
  const [, code] = await host.waitFor(/[?&]c=([A-Z0-9]{4}-[A-Z0-9]{4})/, 20000);
  hostId = cloud.claim(code, 'ann');
  await host.waitFor(/Reachable from anywhere through the Nimbrel relay\./, 30000);
  [, cloudLink] = await host.waitFor(/From anywhere, in a browser[^\n]*\n\s+(\S*[#&]cid=\S+)/);
  browser = await puppeteer.launch({
    executablePath: chromium,
    headless: true,
    args: ['--no-sandbox', '--disable-gpu', '--no-first-run', '--password-store=basic'],
  });
});
after(async () => {
  await browser?.close();
  host?.stop();
  cloud?.stop();
});

const visible = (page, id) => page.waitForFunction((i) => !document.getElementById(i).hidden, {}, id);
const textOf = (page, id) => page.$eval(`#${id}`, (e) => e.textContent);
const isOverview = (r) => new URL(r.url()).pathname === '/v1/operator/overview' && r.request().method() === 'GET';

// A fresh browser on a phone, signed in with `accountToken`; resolves once the service answered
// whether the account is an operator's, with that answer's status.
async function signIn(accountToken) {
  const context = await browser.createBrowserContext();
  const page = await context.newPage();
  await page.setViewport(PHONE);
  await page.goto(`${cloud.url}/`);
  await visible(page, 'signin');
  await page.type('#signin-token', accountToken);
  const probed = page.waitForResponse(isOverview, { timeout: 20000 });
  await page.tap('#signin-submit');
  const status = (await probed).status();
  await visible(page, 'hosts');
  // The answer is drawn once its promise settled: a frame later at most.
  await page.evaluate(() => new Promise((resolve) => requestAnimationFrame(() => setTimeout(resolve))));
  return { page, status };
}

describe("the operator's page on a phone", () => {
  let page; // olga's
  let owner; // ann's, connected to her computer through the relay
  let sid;

  it('is out of reach of an account that is not an operator', async () => {
    const { page: ann, status } = await signIn(token);
    assert.equal(status, 403);
    await ann.waitForSelector(`button.host[data-id="${hostId}"]`);
    assert.equal(await ann.$eval('#operator-open', (e) => e.hidden), true);
    assert.equal(await ann.$eval('#operator', (e) => e.hidden), true);
    await ann.browserContext().close();
  });

  it("opens for an operator and lists the accounts, with ann's computer online", async () => {
    ({ page } = await signIn(operatorToken));
    await visible(page, 'operator-open');
    assert.equal(await textOf(page, 'operator-open'), 'Operator');
    await page.tap('#operator-open');
    await visible(page, 'operator');
    await page.waitForSelector(`#operator-accounts li.op-host[data-id="${hostId}"] .dot.online`);
    assert.equal(await page.$eval('#hosts', (e) => e.hidden), true, 'the page is shown alone');
    const accounts = await page.$$eval('#operator-accounts > li.op-account', (all) =>
      all.map((a) => ({
        name: a.querySelector('.op-head .name').textContent,
        detail: a.querySelector('.op-head .detail').textContent,
        hosts: [...a.querySelectorAll('li.op-host')].map((h) => h.dataset.id),
      })),
    );
    assert.deepEqual(accounts.map((a) => a.name).sort(), ['ann', 'olga']);
    const ann = accounts.find((a) => a.name === 'ann');
    const olga = accounts.find((a) => a.name === 'olga');
    assert.deepEqual(ann, { name: 'ann', detail: 'ann@example.org · 1 computer', hosts: [hostId] });
    assert.deepEqual(olga, { name: 'olga', detail: 'olga@example.org · operator · no computers', hosts: [] });
    const row = await page.$eval(`li.op-host[data-id="${hostId}"]`, (h) => ({
      name: h.querySelector('.name').textContent,
      detail: h.querySelector('.detail').textContent,
      remove: h.querySelector('button.op-remove').getAttribute('aria-label'),
    }));
    assert.equal(row.name, hostName);
    assert.match(row.detail, /^Online/);
    assert.equal(row.remove, `Remove computer: ${hostName}`);
    assert.match(await textOf(page, 'operator-summary'), /(^| · )2 accounts · 1 computer, 1 online · 0 relayed sessions$/);
    assert.equal(await page.$$eval('#operator-sessions > li', (all) => all.length), 0);
    assert.equal(await page.$eval('#operator-no-sessions', (e) => !e.hidden && e.textContent), 'No relayed sessions are open.');
  });

  it("lists the owner's relayed session, and ends it once confirmed", async () => {
    // Ann connects from another browser, paired from the host's link to the service.
    ({ page: owner } = await signIn(token));
    await owner.waitForSelector(`button.host[data-id="${hostId}"]`);
    await owner.goto('about:blank');
    await owner.goto(cloudLink);
    await owner.waitForFunction(() => document.getElementById('hosts-note').textContent.startsWith('Paired with'));
    await owner.tap(`button.host[data-id="${hostId}"]`);
    await owner.waitForFunction(() => window.nimbrelDebug?.framesApplied > 0 && document.getElementById('status').hidden, { timeout: 20000 });

    await page.tap('#operator-refresh');
    const item = await page.waitForSelector('#operator-sessions > li.op-session', { timeout: 20000 });
    sid = await item.evaluate((e) => e.dataset.sid);
    assert.ok(sid);
    const session = await item.evaluate((e) => ({
      name: e.querySelector('.name').textContent,
      details: [...e.querySelectorAll('.detail')].map((d) => d.textContent),
    }));
    assert.equal(session.name, hostName);
    assert.match(session.details[0], /^ann · open \d+ (s|min)/);
    assert.match(session.details[1], /^\d+(\.\d)? k?B to the computer · \d+(\.\d)? (k|M)?B from it$/);
    assert.equal(await page.$eval('#operator-no-sessions', (e) => e.hidden), true);
    assert.match(await textOf(page, 'operator-summary'), / · 1 relayed session$/);
    await page.screenshot({ path: join(artifacts, 'operator_page.png') });

    // Cancelled, nothing ends.
    await page.tap(`li.op-session[data-sid="${sid}"] button.op-end`);
    await visible(page, 'operator-question');
    assert.equal(await textOf(page, 'operator-question-title'), `End the session with “${hostName}”?`);
    assert.equal(await textOf(page, 'operator-question-text'), 'ann’s browser or app using this computer through the relay is disconnected now.');
    assert.equal(await textOf(page, 'operator-question-accept'), 'End session');
    assert.equal(await page.$eval('#operator-content', (e) => e.hidden), true);
    await page.screenshot({ path: join(artifacts, 'operator_confirm.png') });
    await page.tap('#operator-question-cancel');
    await page.waitForFunction(() => document.getElementById('operator-question').hidden && !document.getElementById('operator-content').hidden);
    assert.ok(await page.$(`li.op-session[data-sid="${sid}"]`));
    assert.equal(await owner.evaluate(() => window.nimbrelDebug.phase), 'connected');

    // Confirmed, the service ends it and the owner's socket closes.
    const sessionsBefore = await owner.evaluate(() => window.nimbrelDebug.sessions);
    await page.tap(`li.op-session[data-sid="${sid}"] button.op-end`);
    await visible(page, 'operator-question');
    const ended = page.waitForResponse((r) => new URL(r.url()).pathname === `/v1/operator/sessions/${sid}` && r.request().method() === 'DELETE');
    await page.tap('#operator-question-accept');
    assert.ok((await ended).ok(), `DELETE of the session: ${(await ended).status()}`);
    await page.waitForFunction((s) => !document.querySelector(`li.op-session[data-sid="${s}"]`), { timeout: 20000 }, sid);
    assert.equal(await textOf(page, 'operator-note'), `Ended the session with “${hostName}”.`);
    assert.equal(await page.$eval('#operator-question', (e) => e.hidden), true);
    await owner.waitForFunction((n) => window.nimbrelDebug.phase !== 'connected' || window.nimbrelDebug.sessions > n, { timeout: 20000 }, sessionsBefore);
  });

  it('removes the computer from its account once confirmed', async () => {
    await owner.browserContext().close();
    await page.tap(`li.op-host[data-id="${hostId}"] button.op-remove`);
    await visible(page, 'operator-question');
    assert.equal(await textOf(page, 'operator-question-title'), `Remove “${hostName}” from ann’s account?`);
    assert.equal(await textOf(page, 'operator-question-accept'), 'Remove computer');
    const removed = page.waitForResponse((r) => new URL(r.url()).pathname === `/v1/operator/hosts/${hostId}` && r.request().method() === 'DELETE');
    await page.tap('#operator-question-accept');
    assert.ok((await removed).ok(), `DELETE of the computer: ${(await removed).status()}`);
    await page.waitForFunction((id) => !document.querySelector(`li.op-host[data-id="${id}"]`), { timeout: 20000 }, hostId);
    assert.equal(await textOf(page, 'operator-note'), `Removed “${hostName}” from ann’s account.`);
    const ann = await page.$$eval('#operator-accounts > li.op-account', (all) =>
      all.map((a) => a.querySelector('.op-head .detail').textContent).find((d) => d.startsWith('ann@')),
    );
    assert.equal(ann, 'ann@example.org · no computers');
    // The service agrees: ann's account lists it no more.
    const response = await fetch(`${cloud.url}/v1/hosts`, { headers: { Authorization: `Bearer ${token}` } });
    assert.deepEqual((await response.json()).hosts, []);
    await page.tap('#operator-back');
    await visible(page, 'hosts');
    assert.equal(await page.$eval('#operator', (e) => e.hidden), true);
  });
});
