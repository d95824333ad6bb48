// canvas_latency: from a change on an X screen to the viewer's canvas in the browser, side by
// side with the peer. One Xvfb (1600x1000) and one painter (x_painter, another X client); the
// viewer is a page in headless Chromium at 1280x800:
//   nimbrel-webcrypto  the web app served by the Nimbrel host on that display, WebCrypto
//   nimbrel-bundled    the same page from a name that is not a secure context: the bundled
//                      crypto, and no WebCodecs (nimbrel-bundled-crypto, run only when asked
//                      for: the loopback page told it is not secure, WebCodecs still there)
//   novnc              noVNC (Debian's, /usr/share/novnc, vnc_lite.html scaled to the window)
//                      through websockify, viewing X0tigervnc on the same display
// one at a time (only the arm's server runs). The changes:
//   text    a new 60-character line of text in the 6x13 "fixed" font
//   photo   a 400x300 photograph-like picture
//   screen  the same over the whole screen
// with the pointer idle, or moving (the page's mouse moves over a corner of the canvas 60 times
// a second, as a hand on a mouse does). Each change waits for a still canvas, then is made and
// timed from the moment it reached the X server (the painter's round trip after it, CLOCK_REALTIME)
// to the first look at the canvas that shows it ("first") and the first after which the whole
// change is there ("covered": every point that differs between the picture before and after
// is nearer the after). Both arms' canvases are looked at the same way: a 160-pixel-wide copy
// (--look-width), scaled down by the canvas's own drawImage (bilinear: a text line still moves
// dozens of its points), every 2 ms (--poll-ms) on the page's main thread. Each look allocates
// its pixels: a wider copy makes the page collect garbage often enough to slow what it times
// (at 320 pixels, 240 KB 500 times a second, a scavenge for external memory every few ms).
// The page's clock (performance.timeOrigin + performance.now()) is the same wall clock as the
// painter's (checked at the start of each arm).
//
// On the web app the page also marks each frame's stages (nimbrelDebug.traceStages): the first
// frame received after a change is followed through received, decrypted, parsed, decoded (its
// last image), applied (in its layer), drawn (on the page's canvas) and acked, each printed as a
// median time from the change.
//
//   node bench/canvas_bench.mjs HOST_BINARY PAINTER_BINARY [--runs N] [--changes N]
//        [--arms a,b] [--cases a,b] [--pointer idle,moving] [--poll-ms N] [--look-width N]
// Figures are p50 and p90 of each run's changes; with several runs, the median of the runs'.
import { spawn } from 'node:child_process';
import { mkdtempSync, rmSync } from 'node:fs';
import { createRequire } from 'node:module';
import { connect, createServer } from 'node:net';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { createInterface } from 'node:readline';
import { fileURLToPath } from 'node:url';
import { parseArgs } from 'node:util';

const root = join(dirname(fileURLToPath(import.meta.url)), '..');
const puppeteer = createRequire(join(root, 'web/test/package.json'))('puppeteer-core');

const { values: options, positionals } = parseArgs({
  allowPositionals: true,
  options: {
    runs: { type: 'string', default: '3' },
    changes: { type: 'string', default: '20' },
    arms: { type: 'string', default: 'novnc,nimbrel-webcrypto,nimbrel-bundled' },
    cases: { type: 'string', default: 'text,photo,screen' },
    pointer: { type: 'string', default: 'idle,moving' },
    'poll-ms': { type: 'string', default: '2' },
    'look-width': { type: 'string', default: '160' },
  },
});
const [hostBinary, painterBinary] = positionals;
if (!hostBinary || !painterBinary) {
  console.error('usage: node bench/canvas_bench.mjs HOST_BINARY PAINTER_BINARY [--runs N] [--changes N] [--arms a,b] [--cases a,b] [--pointer idle,moving] [--poll-ms N] [--look-width N]');
  process.exit(2);
}
const RUNS = Number(options.runs);
const CHANGES = Number(options.changes);
const WARM_UP = 2; // changes of each case not counted: the first ones find caches cold
const POLL_MS = Number(options['poll-ms']);
const LOOK_WIDTH = Number(options['look-width']);
const SCREEN = { width: 1600, height: 1000 };
const VIEWPORT = { width: 1280, height: 800 };
const chromium = process.env.CHROMIUM ?? '/usr/bin/chromium';
const INSECURE_NAME = 'nimbrel-bench.lan';
const STAGES = ['received', 'decrypted', 'parsed', 'decoded', 'applied', 'drawn', 'acked'];

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
const nowMs = () => performance.timeOrigin + performance.now();
const percentile = (values, p) => {
  const sorted = values.filter(Number.isFinite).sort((a, b) => a - b);
  if (!sorted.length) return NaN;
  return sorted[Math.min(sorted.length, Math.max(1, Math.ceil((p / 100) * sorted.length))) - 1];
};
const median = (values) => percentile(values, 50);

// ---- the processes ----

const children = new Set();
function start(file, args, opts = {}) {
  const child = spawn(file, args, { stdio: ['ignore', 'pipe', 'pipe'], ...opts });
  children.add(child);
  let output = '';
  child.stdout?.on('data', (d) => (output += d));
  child.stderr?.on('data', (d) => (output += d));
  child.on('exit', () => children.delete(child));
  child.output = () => output;
  child.stopped = () =>
    new Promise((resolve) => {
      if (child.exitCode !== null || child.signalCode !== null) return resolve();
      child.once('exit', resolve);
      child.kill('SIGTERM');
    });
  return child;
}
process.on('exit', () => {
  for (const child of children) child.kill('SIGKILL');
});
for (const signal of ['SIGINT', 'SIGTERM']) process.on(signal, () => process.exit(1));

function freePort() {
  return new Promise((resolve) => {
    const server = createServer().listen(0, '127.0.0.1', () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
  });
}

async function listening(port, child, what, timeoutMs = 15000) {
  const deadline = Date.now() + timeoutMs;
  for (;;) {
    const open = await new Promise((resolve) => {
      const socket = connect(port, '127.0.0.1');
      socket.once('connect', () => {
        socket.destroy();
        resolve(true);
      });
      socket.once('error', () => resolve(false));
    });
    if (open) return;
    if (child.exitCode !== null || Date.now() > deadline) throw new Error(`${what} does not listen on ${port}:\n${child.output()}`);
    await sleep(20);
  }
}

async function startXvfb() {
  const xvfb = spawn('/usr/bin/Xvfb', ['-displayfd', '3', '-screen', '0', `${SCREEN.width}x${SCREEN.height}x24`, '-nolisten', 'tcp', '-noreset'], {
    stdio: ['ignore', 'ignore', 'ignore', 'pipe'],
  });
  children.add(xvfb);
  const number = await new Promise((resolve, reject) => {
    let text = '';
    xvfb.stdio[3].on('data', (d) => {
      text += d;
      if (text.includes('\n')) resolve(text.trim());
    });
    xvfb.on('exit', () => reject(new Error('Xvfb did not start')));
  });
  xvfb.display = `:${number}`;
  return xvfb;
}

// The painter answers each command with "done T x y w h" once the change reached the X server.
async function startPainter(display) {
  const child = spawn(painterBinary, [display], { stdio: ['pipe', 'pipe', 'inherit'] });
  children.add(child);
  const lines = createInterface({ input: child.stdout })[Symbol.asyncIterator]();
  const next = async () => {
    const { value, done } = await lines.next();
    if (done) throw new Error('the painter ended');
    return value;
  };
  const ready = await next();
  if (!ready.startsWith('ready')) throw new Error(`the painter said ${ready}`);
  return {
    async command(text) {
      child.stdin.write(`${text}\n`);
      const [word, at] = (await next()).split(' ');
      if (word !== 'done') throw new Error(`the painter answered ${word} to ${text}`);
      return Number(at);
    },
    stop: () => child.kill('SIGTERM'),
  };
}

// The Nimbrel host sharing the display; the page is its browser link on the loopback address.
async function startNimbrel(display) {
  const port = await freePort();
  const home = mkdtempSync(join(tmpdir(), 'nimbrel-canvas-bench-'));
  const host = start(hostBinary, ['--headless', '--port', String(port), '--no-cloud', '--no-advertise', '--home', join(home, 'data')], {
    env: { ...process.env, DISPLAY: display, HOME: home },
  });
  const deadline = Date.now() + 15000;
  let link;
  while (!(link = host.output().match(/Browser link[^\n]*\n\s+(http:\/\/\S+)/))) {
    if (host.exitCode !== null || Date.now() > deadline) throw new Error(`the host printed no link:\n${host.output()}`);
    await sleep(20);
  }
  await listening(port, host, 'the host');
  return {
    url: `http://127.0.0.1:${port}/${new URL(link[1]).hash}`,
    async stop() {
      await host.stopped();
      rmSync(home, { recursive: true, force: true });
    },
  };
}

// X0tigervnc on the display, websockify in front of it serving noVNC.
async function startVnc(display) {
  const rfbPort = await freePort();
  const vnc = start('/usr/bin/X0tigervnc', ['-display', display, '-rfbport', String(rfbPort), '-SecurityTypes', 'None', '-localhost', '-interface', '127.0.0.1']);
  await listening(rfbPort, vnc, 'X0tigervnc');
  const wsPort = await freePort();
  const proxy = start('/usr/bin/websockify', ['--web', '/usr/share/novnc', `127.0.0.1:${wsPort}`, `127.0.0.1:${rfbPort}`]);
  await listening(wsPort, proxy, 'websockify');
  return {
    url: `http://127.0.0.1:${wsPort}/vnc_lite.html?host=127.0.0.1&port=${wsPort}&scale=true`,
    async stop() {
      await proxy.stopped();
      await vnc.stopped();
    },
  };
}

const ARMS = {
  novnc: { start: startVnc, canvas: '#screen canvas' },
  'nimbrel-webcrypto': { start: startNimbrel, canvas: '#screen', backend: 'webcrypto' },
  // A made-up name for the loopback address: a page from it is no secure context, as one from
  // another computer on the network is not (no WebCrypto, no WebCodecs).
  'nimbrel-bundled': { start: startNimbrel, canvas: '#screen', backend: 'noble', origin: INSECURE_NAME },
  // Not run unless asked for: the loopback page told it is not a secure context, so that only
  // the crypto changes (WebCodecs stays).
  'nimbrel-bundled-crypto': { start: startNimbrel, canvas: '#screen', backend: 'noble', toldInsecure: true },
};

// ---- the page's side ----

// Installed in the page: looks at the canvas every `pollMs` (a copy `width` pixels wide) and
// times a change between arm() and settle().
function installWatcher(selector, pollMs, width) {
  const FIRST = 24; // a point shows the change when a channel moved by more than this
  const MASK = 48; // the points a change covers: those its before and after differ by more
  const now = () => performance.timeOrigin + performance.now();
  const canvas = document.querySelector(selector);
  let w;
  let h;
  let small;
  const take = () => {
    if (!small || h !== Math.max(1, Math.round((w * canvas.height) / canvas.width))) {
      w = width;
      h = Math.max(1, Math.round((w * canvas.height) / canvas.width));
      small = new OffscreenCanvas(w, h).getContext('2d', { willReadFrequently: true });
      small.imageSmoothingEnabled = true;
      small.imageSmoothingQuality = 'low';
    }
    small.drawImage(canvas, 0, 0, w, h);
    return small.getImageData(0, 0, w, h).data;
  };
  const distance = (a, b, i) => Math.max(Math.abs(a[i] - b[i]), Math.abs(a[i + 1] - b[i + 1]), Math.abs(a[i + 2] - b[i + 2]));
  const same = (a, b) => {
    if (a.length !== b.length) return false;
    const x = new Uint32Array(a.buffer);
    const y = new Uint32Array(b.buffer);
    for (let i = 0; i < x.length; i++) if (x[i] !== y[i]) return false;
    return true;
  };
  const watch = { last: take(), lastChangeAt: now(), recording: null, polls: 0, pollCost: 0, gaps: [], lastLook: now() };
  const poll = () => {
    const t = now();
    if (watch.gaps.length < 100000) watch.gaps.push(t - watch.lastLook);
    watch.lastLook = t;
    const snap = take();
    watch.polls++;
    watch.pollCost += now() - t;
    if (!same(snap, watch.last)) {
      watch.last = snap;
      watch.lastChangeAt = t;
      const r = watch.recording;
      if (r) {
        r.snaps.push({ t, snap });
        if (r.firstAt === null && snap.length === r.reference.length) {
          for (let i = 0; i < snap.length; i += 4) {
            if (distance(snap, r.reference, i) > FIRST) {
              r.firstAt = t;
              break;
            }
          }
        }
      }
    }
  };
  // Timers of 4 ms or less come 4 ms apart at best: shorter periods take several, staggered.
  // (A delayed scheduler.postTask() would do, but waits on the page's other timers.) They are
  // staggered again at each arm(), in case a busy page let them bunch up.
  let timers = [];
  const startLooking = () => {
    for (const t of timers) clearTimeout(t);
    timers = [];
    const every = Math.max(4, pollMs);
    const count = Math.max(1, Math.round(every / pollMs));
    for (let k = 0; k < count; k++) timers.push(setTimeout(() => timers.push(setInterval(poll, every)), k * pollMs));
  };
  startLooking();
  window.canvasWatch = {
    arm() {
      startLooking();
      watch.recording = { reference: watch.last, armedAt: now(), snaps: [], firstAt: null };
    },
    // Resolves once the canvas has been still for `quietMs` and `minMs` have passed since arm()
    // (or `maxMs`), with when the change was first seen and when it was all there.
    async settle(quietMs, minMs, maxMs) {
      const r = watch.recording;
      for (;;) {
        const t = now();
        if ((t - watch.lastChangeAt >= quietMs && t - r.armedAt >= minMs) || t - r.armedAt >= maxMs) break;
        await new Promise((resolve) => setTimeout(resolve, 20));
      }
      watch.recording = null;
      const final = r.snaps.at(-1)?.snap ?? r.reference;
      const mask = [];
      if (final.length === r.reference.length) {
        for (let i = 0; i < final.length; i += 4) if (distance(final, r.reference, i) > MASK) mask.push(i);
      }
      const covers = (snap) => {
        if (snap.length !== final.length) return false;
        let near = 0;
        for (const i of mask) if (distance(snap, final, i) < distance(snap, r.reference, i)) near++;
        return near >= mask.length * 0.995;
      };
      let coveredAt = null;
      for (let k = r.snaps.length - 1; k >= 0 && covers(r.snaps[k].snap); k--) coveredAt = r.snaps[k].t;
      return { firstAt: r.firstAt, coveredAt: mask.length ? coveredAt : null, points: mask.length, looks: r.snaps.length };
    },
    // How long a look took on average, and how far apart looks were (p50, p90).
    stats() {
      const gaps = watch.gaps.sort((a, b) => a - b);
      const s = { cost: watch.pollCost / watch.polls, every50: gaps[Math.floor(gaps.length / 2)], every90: gaps[Math.floor(gaps.length * 0.9)] };
      watch.polls = 0;
      watch.pollCost = 0;
      watch.gaps = [];
      return s;
    },
  };
}

// The app's stage marks since the last call, on the wall clock.
function takeMarks() {
  const marks = performance
    .getEntriesByType('mark')
    .filter((m) => m.name.startsWith('nimbrel:'))
    .map((m) => ({ stage: m.name.slice(8), at: performance.timeOrigin + m.startTime, ...m.detail }));
  performance.clearMarks();
  return marks;
}

// The stages of the first frame received after `since`, as times from `from`.
function stagesOf(marks, since, from) {
  const received = marks.filter((m) => m.stage === 'received' && m.at >= since).sort((a, b) => a.at - b.at);
  for (const r of received) {
    const decrypted = marks.find((m) => m.stage === 'decrypted' && m.seq === r.seq);
    if (decrypted?.frame === undefined) continue;
    const frame = decrypted.frame;
    const of = (stage) => marks.filter((m) => m.stage === stage && m.frame === frame).map((m) => m.at);
    const at = { received: r.at, decrypted: decrypted.at, parsed: Math.min(...of('parsed')), decoded: Math.max(...of('decoded')) };
    for (const stage of ['applied', 'drawn', 'acked']) at[stage] = Math.min(...of(stage));
    return Object.fromEntries(STAGES.map((s) => [s, Number.isFinite(at[s]) ? at[s] - from : NaN]));
  }
  return null;
}

// ---- one arm ----

async function runArm(browser, name, display, painter, pointerModes, cases) {
  const arm = ARMS[name];
  const server = await arm.start(display);
  const context = await browser.createBrowserContext();
  const results = [];
  try {
    const page = await context.newPage();
    const errors = [];
    page.on('pageerror', (e) => errors.push(e.message));
    if (arm.toldInsecure) await page.evaluateOnNewDocument(() => Object.defineProperty(window, 'isSecureContext', { get: () => false }));
    await page.setViewport(VIEWPORT);
    await page.goto(arm.origin ? server.url.replace('127.0.0.1', arm.origin) : server.url);
    if (arm.backend) {
      await page.waitForFunction(() => window.nimbrelDebug?.framesApplied > 0 && document.getElementById('status').hidden, { timeout: 20000 });
      const { backend, decoder } = await page.evaluate(() => ({ backend: window.nimbrelDebug.backend, decoder: typeof ImageDecoder === 'function' }));
      if (backend !== arm.backend || decoder !== !arm.origin) throw new Error(`${name}: the page uses ${backend}, ${decoder ? 'with' : 'without'} WebCodecs`);
      await page.evaluate(() => window.nimbrelDebug.traceStages(true));
    } else {
      await page.waitForFunction((sel) => document.getElementById('status')?.textContent.startsWith('Connected') && document.querySelector(sel)?.width > 100, { timeout: 20000 }, arm.canvas);
    }
    await page.evaluate(installWatcher, arm.canvas, POLL_MS, LOOK_WIDTH);
    // The page's clock against the painter's: the painter's time must fall between two of the
    // page's read just before and just after.
    const before = await page.evaluate(() => performance.timeOrigin + performance.now());
    const painted = await painter.command('time');
    const after = await page.evaluate(() => performance.timeOrigin + performance.now());
    const clock = { offset: painted - (before + after) / 2, within: (after - before) / 2 };
    if (Math.abs(clock.offset) > clock.within + 2) throw new Error(`the page's clock and the painter's differ by ${clock.offset.toFixed(2)} ms`);

    const canvasBox = await page.$eval(arm.canvas, (c) => {
      const r = c.getBoundingClientRect();
      return { x: r.left, y: r.top, w: r.width, h: r.height };
    });
    for (const pointer of pointerModes) {
      let moving = pointer === 'moving';
      // Over the bottom right corner, away from every change but the whole screen's.
      const mover = (async () => {
        for (let i = 0; moving; i++) {
          const a = i * 0.15;
          await page.mouse.move(canvasBox.x + canvasBox.w * (0.9 + 0.04 * Math.cos(a)), canvasBox.y + canvasBox.h * (0.88 + 0.05 * Math.sin(a)));
          await sleep(16);
        }
      })();
      for (const kind of cases) {
        await painter.command('clear');
        await page.evaluate(() => window.canvasWatch.arm());
        await page.evaluate(() => window.canvasWatch.settle(300, 600, 4000));
        if (arm.backend) await page.evaluate(takeMarks);
        await page.evaluate(() => window.canvasWatch.stats());
        const first = [];
        const covered = [];
        const stages = [];
        let missed = 0;
        for (let step = 0; step < WARM_UP + CHANGES; step++) {
          await page.evaluate(() => window.canvasWatch.arm());
          const requested = nowMs();
          const at = await painter.command(`${kind} ${step}`);
          const seen = await page.evaluate(() => window.canvasWatch.settle(300, 650, 3000));
          const marks = arm.backend ? await page.evaluate(takeMarks) : [];
          if (step < WARM_UP) continue;
          if (seen.firstAt === null) {
            missed++;
            continue;
          }
          first.push(seen.firstAt - at);
          if (seen.coveredAt !== null) covered.push(seen.coveredAt - at);
          const s = arm.backend ? stagesOf(marks, requested, at) : null;
          if (s) stages.push({ ...s, canvas: seen.firstAt - at });
        }
        const looks = await page.evaluate(() => window.canvasWatch.stats());
        results.push({ arm: name, pointer, kind, first, covered, stages, missed, clock, looks });
      }
      moving = false;
      await mover;
    }
    if (errors.length) throw new Error(`${name}: errors on the page: ${errors.join('; ')}`);
  } finally {
    await context.close();
    await server.stop();
  }
  return results;
}

// ---- the whole run ----

const fixed = (v, digits = 1) => (Number.isFinite(v) ? v.toFixed(digits) : 'n/a');
const armNames = options.arms.split(',');
const pointerModes = options.pointer.split(',');
const cases = options.cases.split(',');
for (const name of armNames) if (!ARMS[name]) throw new Error(`no arm ${name}`);

const xvfb = await startXvfb();
const painter = await startPainter(xvfb.display);
const browser = await puppeteer.launch({
  executablePath: chromium,
  headless: true,
  args: ['--no-sandbox', '--no-first-run', `--host-resolver-rules=MAP ${INSECURE_NAME} 127.0.0.1`],
});
const runs = [];
try {
  console.log(`canvas_latency: change to canvas in headless Chromium at ${VIEWPORT.width}x${VIEWPORT.height}, Xvfb ${SCREEN.width}x${SCREEN.height}, ${CHANGES} changes per case, a ${LOOK_WIDTH}-pixel-wide copy looked at every ${POLL_MS} ms`);
  for (let run = 1; run <= RUNS; run++) {
    const rows = [];
    for (const name of armNames) rows.push(...(await runArm(browser, name, xvfb.display, painter, pointerModes, cases)));
    runs.push(rows);
    console.log(`\nrun ${run} of ${RUNS} (load average ${(await import('node:os')).loadavg().map((l) => l.toFixed(2)).join(' ')})`);
    // look: what a look at the canvas cost, and how far apart looks were (p50/p90), ms; clock:
    // the painter's clock minus the page's, and how closely that was checked.
    console.log(`${'case'.padEnd(7)} ${'pointer'.padEnd(7)} ${'arm'.padEnd(22)} first p50   p90 | covered p50   p90 | missed  look cost  every   clock`);
    for (const r of rows) {
      const { cost, every50, every90 } = r.looks;
      console.log(
        `${r.kind.padEnd(7)} ${r.pointer.padEnd(7)} ${r.arm.padEnd(22)} ${fixed(median(r.first)).padStart(9)} ${fixed(percentile(r.first, 90)).padStart(5)} | ${fixed(median(r.covered)).padStart(11)} ${fixed(percentile(r.covered, 90)).padStart(5)} | ${String(r.missed).padStart(6)} ${fixed(cost, 2).padStart(10)} ${fixed(every50, 1)}/${fixed(every90, 1)} ${fixed(r.clock.offset, 1)}±${fixed(r.clock.within, 1)}`,
      );
    }
    const traced = rows.filter((r) => r.stages.length);
    if (traced.length) {
      console.log(`stages of the first frame after the change, p50 ms from the change:`);
      console.log(`${'case'.padEnd(7)} ${'pointer'.padEnd(7)} ${'arm'.padEnd(22)} ${[...STAGES, 'canvas'].map((s) => s.padStart(9)).join('')}`);
      for (const r of traced) {
        console.log(`${r.kind.padEnd(7)} ${r.pointer.padEnd(7)} ${r.arm.padEnd(22)} ${[...STAGES, 'canvas'].map((s) => fixed(median(r.stages.map((x) => x[s])), 2).padStart(9)).join('')}`);
      }
    }
  }
} finally {
  await browser.close();
  painter.stop();
  xvfb.kill('SIGTERM');
}

// Medians of the runs' figures, and the goals.
const rowsOf = (name, pointer, kind) => runs.map((rows) => rows.find((r) => r.arm === name && r.pointer === pointer && r.kind === kind)).filter(Boolean);
const across = (name, pointer, kind, pick) => median(rowsOf(name, pointer, kind).map(pick));
console.log(`\ncanvas_latency, median of ${RUNS} run(s): first p50/p90, covered p50/p90 (ms)`);
for (const kind of cases) {
  for (const pointer of pointerModes) {
    for (const name of armNames) {
      const f50 = across(name, pointer, kind, (r) => median(r.first));
      const f90 = across(name, pointer, kind, (r) => percentile(r.first, 90));
      const c50 = across(name, pointer, kind, (r) => median(r.covered));
      const c90 = across(name, pointer, kind, (r) => percentile(r.covered, 90));
      console.log(`canvas_latency ${kind.padEnd(6)} ${pointer.padEnd(6)} ${name.padEnd(22)} first ${fixed(f50).padStart(6)} ${fixed(f90).padStart(6)}  covered ${fixed(c50).padStart(6)} ${fixed(c90).padStart(6)}`);
    }
  }
}
const ours = armNames.filter((n) => ARMS[n].backend);
const paths = ['nimbrel-webcrypto', 'nimbrel-bundled'].filter((n) => armNames.includes(n));
if (armNames.includes('novnc') && ours.length) {
  console.log('\ngoals (medians of the runs):');
  for (const pointer of pointerModes) {
    const peer = across('novnc', pointer, 'text', (r) => median(r.first));
    const peerCovered = across('novnc', pointer, 'screen', (r) => median(r.covered));
    for (const name of ours) {
      if (cases.includes('text')) {
        const p50 = across(name, pointer, 'text', (r) => median(r.first));
        const p90 = across(name, pointer, 'text', (r) => percentile(r.first, 90));
        const ahead = peer / p50;
        console.log(`  text ${pointer} ${name}: p50 ${fixed(p50)} (<= 8 ${p50 <= 8 ? 'met' : 'missed'}), p90 ${fixed(p90)} (<= 12 ${p90 <= 12 ? 'met' : 'missed'}), ${fixed(ahead, 2)}x ahead of noVNC (>= 1.5 ${ahead >= 1.5 ? 'met' : 'missed'})`);
      }
      if (cases.includes('screen')) {
        const covered = across(name, pointer, 'screen', (r) => median(r.covered));
        console.log(`  screen ${pointer} ${name}: covered p50 ${fixed(covered)} against noVNC's ${fixed(peerCovered)} (${covered < peerCovered ? 'met' : 'missed'})`);
      }
    }
  }
}
if (paths.length === 2) {
  console.log('crypto paths, p50 first (webcrypto / bundled, goal: within 1 ms):');
  for (const kind of cases) {
    for (const pointer of pointerModes) {
      const [a, b] = paths.map((n) => across(n, pointer, kind, (r) => median(r.first)));
      console.log(`  ${kind} ${pointer}: ${fixed(a)} / ${fixed(b)}, ${fixed(Math.abs(a - b), 2)} apart (${Math.abs(a - b) <= 1 ? 'met' : 'missed'})`);
    }
  }
}
process.exit(0);
