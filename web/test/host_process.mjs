// The host binary in a dry run (synthetic screen, recorded input) on a free loopback port, for
// the tests of the browser client.
import { spawn } from 'node:child_process';
import { mkdtempSync, rmSync } from 'node:fs';
import { connect, createServer } from 'node:net';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

import { parsePairingKey } from '../src/protocol/bytes.js';

const hostBinary = process.env.NIMBREL_HOST_BINARY;

function freePort() {
  return new Promise((resolve) => {
    const server = createServer().listen(0, '127.0.0.1', () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
  });
}

// Resolves once 127.0.0.1:`port` takes a TCP connection: a host given its port prints its link
// as it starts, which can be a moment before its listener is bound.
async function listening(port, timeoutMs = 10000) {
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
    if (Date.now() > deadline) throw new Error(`nothing listens on port ${port}`);
    await new Promise((resolve) => setTimeout(resolve, 20));
  }
}

// Starts the host on a free port; resolves once it printed its browser link and listens. With `cloud` (the
// service's URL) the host's cloud link points there; otherwise cloud use is off. `name`: the
// host's name instead of the machine's.
export async function startHost({ cloud, name } = {}) {
  const port = await freePort();
  const home = mkdtempSync(join(tmpdir(), 'nimbrel-web-'));
  const cloudArgs = [...(cloud ? ['--api', cloud] : ['--no-cloud']), ...(name ? ['--name', name] : [])];
  const args = ['--headless', '--dry-run', ...cloudArgs, '--no-advertise', '--synthetic', 'cursor', '--home', join(home, 'data'), '--port', String(port)];
  // Standard error joins the output (read, so that a full pipe never stops the host), and so
  // does the host's end: a test waiting for a line then says why it never came.
  let output = '';
  const waiters = [];
  const append = (text) => {
    output += text;
    for (const w of [...waiters]) w();
  };
  // Waits for `pattern` in the output from offset `from` on.
  const waitFor = (pattern, timeoutMs = 10000, from = 0) =>
    new Promise((resolve, reject) => {
      const check = () => {
        const match = output.slice(from).match(pattern);
        if (!match) return;
        waiters.splice(waiters.indexOf(check), 1);
        clearTimeout(timer);
        resolve(match);
      };
      const timer = setTimeout(() => {
        waiters.splice(waiters.indexOf(check), 1);
        reject(new Error(`no ${pattern} in the host's output:\n${output}`));
      }, timeoutMs);
      waiters.push(check);
      check();
    });
  let child;
  // Runs the host (again, after halt(): the same port, home and so key); resolves with the
  // browser link it prints.
  const launch = async () => {
    const from = output.length;
    child = spawn(hostBinary, args, { env: { ...process.env, HOME: home }, stdio: ['ignore', 'pipe', 'pipe'] });
    child.stdout.on('data', append);
    child.stderr.on('data', append);
    child.on('exit', (code, signal) => append(`\n[the host exited: ${signal ?? `status ${code}`}]\n`));
    const [, link] = await waitFor(/Browser link[^\n]*\n\s+(http:\/\/\S+)/, 10000, from);
    await listening(port);
    return new URL(link);
  };
  const url = await launch();
  const fragment = new URLSearchParams(url.hash.slice(1));
  return {
    get child() {
      return child;
    },
    port,
    fragment: url.hash,
    id: fragment.get('id') ?? '',
    key: parsePairingKey(fragment.get('k')),
    output: () => output,
    waitFor,
    // Ends the host and resolves once it has exited; its home stays for resume().
    halt() {
      const running = child;
      if (running.exitCode !== null || running.signalCode !== null) return Promise.resolve();
      return new Promise((resolve) => {
        running.once('exit', resolve);
        running.kill('SIGTERM');
      });
    },
    resume: () => launch(),
    stop() {
      child.kill('SIGTERM');
      rmSync(home, { recursive: true, force: true });
    },
  };
}
