// browser_frame_rate and browser_latency: the browser client in headless Chromium against the
// host in a dry run whose synthetic screen changes every frame (the pointer, drawn as a square,
// moves 60 times a second), next to nimbrel-client on the same host in the same run.
//
//   node bench/browser_bench.mjs HOST_BINARY CLIENT_BINARY [SECONDS]
//
// browser_frame_rate: frames the page received and drew per second (each acknowledged once on
// the page's canvas), and the host's own "stats" fps for the session. browser_latency: from
// sending a move to the first patch applied after it (in its layer, the point where
// nimbrel-client stops its clock) and on to its being drawn on the page's canvas (p50, p95),
// with the stages in between as the app marks them (see web/src/trace.js), and the ping round
// trip. nimbrel-client: the host's fps for its session, its ping round trip, and its
// move-to-patch measure.
import { spawn } from 'node:child_process';
import { createRequire } from 'node:module';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';

const root = join(dirname(fileURLToPath(import.meta.url)), '..');
const [hostBinary, clientBinary, secondsText = '6'] = process.argv.slice(2);
const seconds = Number(secondsText);
process.env.NIMBREL_HOST_BINARY = hostBinary;
const { startHost } = await import(join(root, 'web/test/host_process.mjs'));
const puppeteer = createRequire(join(root, 'web/test/package.json'))('puppeteer-core');

// Nearest rank, as nimbrel-client computes its own.
const percentile = (values, p) => {
  if (!values.length) return NaN;
  const sorted = [...values].sort((a, b) => a - b);
  return sorted[Math.min(sorted.length, Math.max(1, Math.ceil((p / 100) * sorted.length))) - 1];
};
const median = (values) => percentile(values, 50);

async function runBrowser(host) {
  const browser = await puppeteer.launch({ executablePath: process.env.CHROMIUM ?? '/usr/bin/chromium', headless: true, args: ['--no-sandbox'] });
  try {
    const page = await browser.newPage();
    await page.setViewport({ width: 1280, height: 800 });
    await page.goto(`http://127.0.0.1:${host.port}/${host.fragment}`);
    await page.waitForFunction(() => window.nimbrelDebug?.framesApplied > 0);
    return await page.evaluate(async (ms) => {
      const debug = window.nimbrelDebug;
      const app = debug.benchmarkApp();
      const layers = app.layers;
      const hostFps = [];
      const pings = [];
      const onMessage = app.onMessage.bind(app);
      app.onMessage = (m) => {
        if (m.t === 'stats') hostFps.push(m.fps);
        if (m.t === 'pong' && typeof m.ts === 'number') pings.push(performance.now() - m.ts);
        onMessage(m);
      };
      // Each frame's way through the page, from the app's own marks (see trace.js).
      debug.traceStages(true);
      performance.clearMarks();
      const moves = [];
      const start = performance.now();
      const firstApplied = layers.framesApplied;
      let step = 0;
      const mover = setInterval(() => {
        step++;
        const x = 0.1 + 0.8 * ((step * 0.013) % 1);
        const y = 0.2 + 0.6 * ((step * 0.007) % 1);
        moves.push(performance.now());
        app.send({ t: 'move', x, y });
      }, 1000 / 60);
      const pinger = setInterval(() => app.send({ t: 'ping', ts: performance.now() }), 500);
      await new Promise((resolve) => setTimeout(resolve, ms));
      clearInterval(mover);
      clearInterval(pinger);
      const elapsed = (performance.now() - start) / 1000;
      debug.traceStages(false);
      const marks = performance.getEntriesByType('mark').filter((m) => m.name.startsWith('nimbrel:'));
      performance.clearMarks();
      const received = new Map(); // seq -> time
      const frames = new Map(); // frame id -> { stage: time }
      const frame = (id) => frames.get(id) ?? frames.set(id, {}).get(id);
      for (const { name, startTime: t, detail } of marks) {
        const stage = name.slice('nimbrel:'.length);
        if (stage === 'received') received.set(detail.seq, t);
        else if (stage === 'decrypted' && detail.frame !== undefined) Object.assign(frame(detail.frame), { received: received.get(detail.seq), decrypted: t });
        else if (stage === 'parsed') frame(detail.frame).kind = detail.kind;
        else if (stage === 'decoded') frame(detail.frame).decoded = Math.max(frame(detail.frame).decoded ?? 0, t);
        else if (stage === 'applied' || stage === 'drawn') frame(detail.frame)[stage] ??= t;
      }
      // Every move is timed to the first patch in its layer after it (where nimbrel-client stops
      // its clock), then to when that patch is on the page's canvas (what the user sees).
      const patches = [...frames.values()].filter((f) => f.kind === 'patch' && f.applied !== undefined && f.drawn !== undefined).sort((a, b) => a.applied - b.applied);
      const measures = [];
      for (const moved of moves) {
        const f = patches.find((p) => p.applied >= moved);
        if (f) measures.push({ moved, ...f });
      }
      const since = (stage) => measures.map((m) => m[stage] - m.moved);
      const stages = Object.fromEntries(['received', 'decrypted', 'decoded', 'applied', 'drawn'].map((s) => [s, since(s)]));
      const view = debug.commandsSent.findLast((c) => c.t === 'view');
      return { drawnFps: (layers.framesApplied - firstApplied) / elapsed, hostFps, pings, stages, view };
    }, seconds * 1000);
  } finally {
    await browser.close();
  }
}

// `view`: the browser's last "view", so the host streams the same region at the same size.
function runClient(host, view) {
  return new Promise((resolve, reject) => {
    const key = new URLSearchParams(host.fragment.slice(1)).get('k');
    // The client moves the pointer itself, 60 times a second along the browser's path, and
    // times each move to the first patch it has decoded and applied after it.
    const viewArgs = view ? ['--command', JSON.stringify(view)] : [];
    const child = spawn(clientBinary, ['--host', '127.0.0.1', '--port', String(host.port), '--key', key, '--id', host.id, ...viewArgs, '--stats', '--latency', '--move-latency', '--seconds', String(seconds)], {
      stdio: ['ignore', 'pipe', 'inherit'],
    });
    let out = '';
    child.stdout.on('data', (d) => (out += d));
    child.on('error', reject);
    child.on('exit', (code, signal) => {
      if (code !== 0) console.error(`nimbrel-client ended with ${signal ?? 'status ' + code}: its figures are missing`);
      const hostFps = [...out.matchAll(/"fps":([\d.]+)/g)].map((m) => Number(m[1]));
      const pings = [...out.matchAll(/latency ([\d.]+) ms/g)].map((m) => Number(m[1]));
      const moves = out.match(/move-to-patch p50 ([\d.]+) ms p95 ([\d.]+) ms \(\d+ moves, received p50 ([\d.]+) ms\)/);
      const [moveP50, moveP95, receivedP50] = moves ? moves.slice(1).map(Number) : [NaN, NaN, NaN];
      resolve({ hostFps, pings, moveP50, moveP95, receivedP50 });
    });
  });
}

// The version 2 handshake as the page measures it (hello to keys), over `loads` page loads on
// each crypto path: WebCrypto, as a secure context (this loopback page) has it, and the bundled
// code a page from another computer on the network uses (the page is told it is not secure).
async function handshakeTimes(host, loads = Number(process.env.LOADS ?? 20)) {
  const browser = await puppeteer.launch({ executablePath: process.env.CHROMIUM ?? '/usr/bin/chromium', headless: true, args: ['--no-sandbox'] });
  const times = {};
  try {
    for (const path of ['webcrypto', 'noble']) {
      times[path] = [];
      for (let i = 0; i < loads; ++i) {
        const page = await browser.newPage();
        if (path === 'noble') await page.evaluateOnNewDocument(() => Object.defineProperty(window, 'isSecureContext', { get: () => false }));
        await page.goto(`http://127.0.0.1:${host.port}/${host.fragment}`);
        const measure = await page.waitForFunction(() => {
          const [entry] = performance.getEntriesByName('handshake');
          return entry && { ms: entry.duration, ...entry.detail };
        });
        const { ms, version, backend } = await measure.jsonValue();
        if (version !== 2 || backend !== path) throw new Error(`the page spoke version ${version} on ${backend}, not 2 on ${path}`);
        times[path].push(ms);
        await page.close();
      }
    }
  } finally {
    await browser.close();
  }
  return times;
}

const host = await startHost();
try {
  const handshakes = await handshakeTimes(host);
  const browser = await runBrowser(host);
  const client = await runClient(host, browser.view);
  // The first second ramps up: the figures are taken from the seconds after it.
  const steady = (list) => list.slice(1);
  const row = (name, value, unit) => console.log(`${name.padEnd(46)} ${Number.isFinite(value) ? value.toFixed(1).padStart(8) : '     n/a'} ${unit}`);
  console.log(`browser client against nimbrel-client, ${seconds} s each, a screen change every 1/60 s`);
  row('browser_frame_rate drawn', browser.drawnFps, 'fps');
  row('browser_frame_rate host sent (p50)', median(steady(browser.hostFps)), 'fps');
  row('nimbrel-client host sent (p50)', median(steady(client.hostFps)), 'fps');
  const { stages } = browser;
  row('browser_latency move to patch on screen p50', median(stages.drawn), 'ms');
  row('browser_latency move to patch on screen p95', percentile(stages.drawn, 95), 'ms');
  row('browser_latency move to patch applied p50', median(stages.applied), 'ms');
  row('browser_latency move to patch applied p95', percentile(stages.applied, 95), 'ms');
  row('nimbrel-client move to patch applied p50', client.moveP50, 'ms');
  row('nimbrel-client move to patch applied p95', client.moveP95, 'ms');
  // nimbrel-client has no display to wait for: its clock stops where the browser's patch is in
  // its layer; on screen adds drawing it on the page's canvas.
  const gap = (stage) => (median(stages[stage]) - client.moveP50).toFixed(1);
  console.log(`browser_latency p50 minus nimbrel-client p50: on screen ${gap('drawn')} ms, in its layer ${gap('applied')} ms (goal: at most 5 ms)`);
  // Where the browser's time goes (medians from the move): the host's share ends at "received".
  const where = ['received', 'decrypted', 'decoded', 'applied', 'drawn'].map((s) => `${s} ${median(stages[s]).toFixed(1)}`);
  console.log(`browser_latency p50 from the move, ms: ${where.join(', ')}`);
  console.log(`nimbrel-client p50 from the move, ms: received ${client.receivedP50.toFixed(1)}, applied ${client.moveP50.toFixed(1)}`);
  for (const [path, list] of Object.entries(handshakes)) {
    row(`browser_handshake v2 ${path} p50`, median(list), 'ms');
    row(`browser_handshake v2 ${path} p90`, percentile(list, 90), 'ms');
  }
  row('browser_latency ping p50', median(browser.pings), 'ms');
  row('nimbrel-client ping p50', median(client.pings), 'ms');
} finally {
  host.stop();
}
