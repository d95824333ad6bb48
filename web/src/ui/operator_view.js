// What the operator's page shows, as pure functions (tested under node): every account with its
// computers, the relayed sessions open on every instance, and the questions asked before a
// computer is removed or a session ended. Times are seconds since the epoch; `overview` is
// parseOverview's answer (protocol/cloud.js).

import { lastSeenText } from './hosts.js';

const quoted = (name) => `“${name}”`;
const plural = (n, one, many) => `${n} ${n === 1 ? one : many}`;

// How long something has been open: "12 s", "5 min", "1 h 5 min", "2 d 3 h".
export function ageText(seconds) {
  const s = Number.isFinite(seconds) && seconds > 0 ? Math.floor(seconds) : 0;
  if (s < 60) return `${s} s`;
  if (s < 3600) return `${Math.floor(s / 60)} min`;
  const [big, small, bigUnit, smallUnit] = s < 86400 ? [Math.floor(s / 3600), Math.floor(s / 60) % 60, 'h', 'min'] : [Math.floor(s / 86400), Math.floor(s / 3600) % 24, 'd', 'h'];
  return small ? `${big} ${bigUnit} ${small} ${smallUnit}` : `${big} ${bigUnit}`;
}

const UNITS = ['B', 'kB', 'MB', 'GB', 'TB'];

// A count of bytes in decimal units: "999 B", "1.2 kB", "568 kB", "1.0 MB" (one decimal below
// ten, whole numbers above).
export function bytesText(bytes) {
  const n = Number.isFinite(bytes) && bytes > 0 ? Math.round(bytes) : 0;
  if (n < 1000) return `${n} B`;
  for (let k = 1; ; k++) {
    const value = n / 1000 ** k;
    const shown = value < 10 ? Math.round(value * 10) / 10 : Math.round(value);
    if (shown < 1000 || k === UNITS.length - 1) return `${shown < 10 ? shown.toFixed(1) : shown} ${UNITS[k]}`;
  }
}

// Where a computer is: "Online on instance a", or when it was last seen.
export function seenText(host, now) {
  if (host.online) return host.instance ? `Online on instance ${host.instance}` : 'Online';
  const seen = lastSeenText(host.lastSeen, now);
  return seen ? `Offline · last seen ${seen}` : 'Offline';
}

function hostRow(host, now) {
  const build = [host.os, host.version].filter(Boolean).join(' ');
  return { id: host.id, name: host.name, online: host.online, detail: build ? `${seenText(host, now)} · ${build}` : seenText(host, now) };
}

function accountRow(account, now) {
  const parts = [account.email, account.operator ? 'operator' : '', account.hosts.length ? plural(account.hosts.length, 'computer', 'computers') : 'no computers'];
  const hosts = [...account.hosts].sort((a, b) => a.name.localeCompare(b.name) || a.id.localeCompare(b.id));
  return { id: account.id, name: account.name, detail: parts.filter(Boolean).join(' · '), hosts: hosts.map((h) => hostRow(h, now)) };
}

// The computer `hostId` and the account that has it: { host, account }, either null when unknown.
function ownerOf(overview, hostId) {
  for (const account of overview.accounts) {
    const host = account.hosts.find((h) => h.id === hostId);
    if (host) return { host, account };
  }
  return { host: null, account: null };
}

function sessionRow(overview, session) {
  const { host } = ownerOf(overview, session.hostId);
  const account = overview.accounts.find((a) => a.id === session.accountId);
  const parts = [account?.name, `open ${ageText(session.age)}`, session.instance && `instance ${session.instance}`];
  return {
    sid: session.sid,
    name: host?.name || (session.hostId ? `Computer ${session.hostId}` : 'A computer no longer listed'),
    detail: parts.filter(Boolean).join(' · '),
    traffic: `${bytesText(session.bytesToHost)} to the computer · ${bytesText(session.bytesToClient)} from it`,
  };
}

function summaryText(overview) {
  const hosts = overview.accounts.flatMap((a) => a.hosts);
  const online = hosts.filter((h) => h.online).length;
  const parts = [
    overview.instance && `Instance ${overview.instance}`,
    plural(overview.accounts.length, 'account', 'accounts'),
    `${plural(hosts.length, 'computer', 'computers')}, ${online} online`,
    plural(overview.sessions.length, 'relayed session', 'relayed sessions'),
  ];
  return parts.filter(Boolean).join(' · ');
}

// The page's content: { summary, accounts: [{ id, name, detail, hosts: [{ id, name, online,
// detail }] }], sessions: [{ sid, name, detail, traffic }], noAccounts, noSessions }. Accounts
// and sessions keep the service's order; each account's computers go by name.
export function operatorView(overview, now) {
  return {
    summary: summaryText(overview),
    accounts: overview.accounts.map((a) => accountRow(a, now)),
    sessions: overview.sessions.map((s) => sessionRow(overview, s)),
    noAccounts: overview.accounts.length ? '' : 'No accounts yet.',
    noSessions: overview.sessions.length ? '' : 'No relayed sessions are open.',
  };
}

// What an action is about, found in `overview`: { kind, id, name, owner } (owner: the account's
// name, '' when unknown), or null when the overview no longer lists it.
//   kind: "host" (remove the computer `id`) or "session" (end the session `id`).
export function actionTarget(overview, kind, id) {
  if (kind === 'host') {
    const { host, account } = ownerOf(overview, id);
    return host && { kind, id, name: host.name, owner: account.name };
  }
  if (kind === 'session') {
    const session = overview.sessions.find((s) => s.sid === id);
    if (!session) return null;
    const { name } = sessionRow(overview, session);
    return { kind, id, name, owner: overview.accounts.find((a) => a.id === session.accountId)?.name ?? '' };
  }
  return null;
}

// The question asked before an action: { title, text, accept }.
export function actionQuestion(target) {
  if (target.kind === 'host') {
    return {
      title: target.owner ? `Remove ${quoted(target.name)} from ${target.owner}’s account?` : `Remove ${quoted(target.name)}?`,
      text: 'It leaves the account now, and its connections to the relay end, with every session open through them.',
      accept: 'Remove computer',
    };
  }
  return {
    title: `End the session with ${quoted(target.name)}?`,
    text: `${target.owner ? `${target.owner}’s` : 'The'} browser or app using this computer through the relay is disconnected now.`,
    accept: 'End session',
  };
}

// What the note says once an action went through.
export function actionDone(target) {
  if (target.kind === 'host') return target.owner ? `Removed ${quoted(target.name)} from ${target.owner}’s account.` : `Removed ${quoted(target.name)}.`;
  return `Ended the session with ${quoted(target.name)}.`;
}
