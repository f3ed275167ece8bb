// How much one local client can hold of the engine: floods of idle and slow
// connections, and a header that never ends. Linux only
// (descriptors and limits are read from /proc).
import { test, describe, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync, readdirSync, readFileSync } from 'node:fs';
import { chmod, mkdtemp, rm, writeFile } from 'node:fs/promises';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';

import { engineBinary, repoRoot, request, startEngine } from './helpers/engine.mjs';
import { until } from './helpers/until.mjs';

const onLinux = existsSync('/proc/self/limits');
const serviceWorker = path.join(repoRoot, 'tests/fixtures/service_worker.py');

function openFilesLimits(pid = 'self') {
  const line = readFileSync(`/proc/${pid}/limits`, 'utf8').split('\n').find((l) => l.startsWith('Max open files'));
  const [soft, hard] = line.replace('Max open files', '').trim().split(/\s+/);
  const number = (text) => (text === 'unlimited' ? Infinity : Number(text));
  return { soft: number(soft), hard: number(hard) };
}

function openDescriptors(pid) {
  return readdirSync(`/proc/${pid}/fd`).length;
}

// Starts the engine through a shell that first sets its descriptor limits, so
// the test knows them whatever the machine's are.
async function startLimitedEngine({ soft, hard, ...options }) {
  const dir = await mkdtemp(path.join(os.tmpdir(), 'tavrinel-limits-'));
  const wrapper = path.join(dir, 'limited-engine.sh');
  await writeFile(wrapper, `#!/bin/sh\nulimit -S -n ${soft} && ulimit -H -n ${hard} || exit 97\nexec '${engineBinary()}' "$@"\n`);
  await chmod(wrapper, 0o755);
  const saved = process.env.TAVRINEL_BIN;
  process.env.TAVRINEL_BIN = wrapper;
  try {
    const engine = await startEngine(options);
    const stop = engine.stop.bind(engine);
    engine.stop = async () => { await stop(); await rm(dir, { recursive: true, force: true }); };
    return engine;
  } catch (error) {
    await rm(dir, { recursive: true, force: true });
    throw error;
  } finally {
    if (saved === undefined) delete process.env.TAVRINEL_BIN; else process.env.TAVRINEL_BIN = saved;
  }
}

// Opens a connection and resolves once it is connected; `send` is written at
// once. The socket records whether the engine has closed it (`engineClosed`,
// and the promise `gone`).
function connect(port, send) {
  return new Promise((resolve, reject) => {
    const socket = net.connect({ host: '127.0.0.1', port });
    socket.engineClosed = false;
    socket.sent = send;
    let gone;
    socket.gone = new Promise((r) => { gone = r; });
    const closed = () => { socket.engineClosed = true; socket.destroy(); gone(); };
    socket.on('end', closed);
    socket.on('error', closed);
    socket.on('data', () => {});
    // A SYN the listen queue dropped is sent again after 1, 3, 7 s: far less than this.
    const timer = setTimeout(() => { socket.destroy(); reject(new Error('connect timed out')); }, 20000);
    socket.once('connect', () => {
      clearTimeout(timer);
      socket.off('error', reject);
      if (send) socket.write(send);
      resolve(socket);
    });
    socket.once('error', (error) => { clearTimeout(timer); reject(error); });
  });
}

// GET /health on a fresh connection; resolves the status and the milliseconds it took.
async function timedHealth(port, headers) {
  const started = performance.now();
  const res = await request({ port, path: '/health', headers, timeoutMs: 10000 });
  return { status: res.status, ms: performance.now() - started };
}

async function assertHealthQuick(engine, what) {
  for (const [port, listener] of [[engine.uiPort, 'ui'], [engine.mcpPort, 'mcp']]) {
    const health = await timedHealth(port, { Host: `127.0.0.1:${port}` });
    assert.equal(health.status, 200, `${listener} /health ${what}`);
    assert.ok(health.ms < 1000, `${listener} /health took ${health.ms.toFixed(0)} ms ${what}`);
  }
}

describe('connection floods', { skip: !onLinux && 'needs /proc' }, () => {
  // The engine gets a small hard limit, which it must raise its soft limit to;
  // the test opens twice as many connections as that.
  const client = onLinux ? openFilesLimits() : { soft: 0 };
  const hard = Math.min(1024, Math.floor((client.soft - 200) / 2));
  const flood = Math.min(2 * hard, client.soft - 200);
  let engine;
  const sockets = new Set();
  // How many connections the engine kept of the flood.
  let kept;

  before(async () => {
    engine = await startLimitedEngine({ soft: 256, hard, worker: serviceWorker });
  });
  after(async () => {
    for (const socket of sockets) socket.destroy();
    await engine?.stop();
  });

  test('the soft descriptor limit is raised to the hard one at start', () => {
    assert.deepEqual(openFilesLimits(engine.process.pid), { soft: hard, hard });
  });

  test('thousands of idle and slow connections leave /health quick and descriptors to spare', { timeout: 120000 }, async () => {
    assert.ok(hard >= 300, `this machine allows the test only ${client.soft} descriptors`);
    // Half say nothing; half send the start of a header and stop.
    const partial = `GET /health HTTP/1.1\r\nHost: 127.0.0.1:${engine.uiPort}\r\n`;
    const failed = [];
    for (let i = 0; i < flood; i += 100) {
      const batch = [];
      for (let j = i; j < Math.min(flood, i + 100); j++) batch.push(connect(engine.uiPort, j % 2 ? partial : undefined));
      for (const outcome of await Promise.allSettled(batch)) {
        if (outcome.status === 'fulfilled') sockets.add(outcome.value);
        else failed.push(outcome.reason.message);
      }
    }
    assert.deepEqual(failed, [], 'every connection is accepted');
    await assertHealthQuick(engine, `with ${flood} connections opened`);
    // The engine closed the oldest idle ones instead of running out of descriptors.
    const open = openDescriptors(engine.process.pid);
    assert.ok(open <= hard / 2, `${open} descriptors open of ${hard}`);
    const closed = () => [...sockets].filter((s) => s.engineClosed).length;
    await until(() => closed() >= flood - hard / 2, () => `the engine to close displaced connections (${closed()} closed)`);
    kept = flood - closed();
    // A connection that displaced others is served.
    const survivor = [...sockets].reverse().find((s) => !s.engineClosed && !s.sent);
    const answered = new Promise((resolve) => survivor.once('data', (d) => resolve(d.toString('latin1'))));
    survivor.write(`GET /health HTTP/1.1\r\nHost: 127.0.0.1:${engine.uiPort}\r\n\r\n`);
    assert.match(await answered, /^HTTP\/1\.1 200 /);
    for (const socket of sockets) socket.destroy();
    sockets.clear();
  });

  test('20,000 connection attempts in a row leave /health quick', { timeout: 150000 }, async () => {
    // The flooding client holds every connection until the engine lets go of
    // it, with no more than 64 beyond those the engine keeps, so that the
    // listen backlog (128) never overflows: a dropped SYN would cost the
    // /health client a second of retransmission, whatever the engine does.
    const attempts = 20000;
    const cap = (kept ?? 64) + 64;
    const held = new Set();
    let made = 0;
    let live = 0;
    let failed = 0;
    let wake = () => {};
    const release = () => { live -= 1; wake(); };
    const storm = (async () => {
      while (made < attempts) {
        if (live >= cap) {
          await new Promise((resolve) => { wake = resolve; });
          continue;
        }
        made += 1;
        live += 1;
        connect(engine.uiPort).then((socket) => {
          held.add(socket);
          socket.gone.then(() => { held.delete(socket); release(); });
        }, () => { failed += 1; release(); });
      }
    })();
    const samples = [];
    const deadline = Date.now() + 90000;
    while (made < attempts && Date.now() < deadline) {
      samples.push(await timedHealth(engine.uiPort, { Host: `127.0.0.1:${engine.uiPort}` }));
      await new Promise((resolve) => setTimeout(resolve, 100));
    }
    wake();
    for (const socket of held) socket.destroy();
    assert.ok(made >= attempts, `only ${made} attempts in 90 s`);
    await storm;
    for (const socket of held) socket.destroy();
    assert.ok(samples.length > 0);
    assert.ok(samples.every((s) => s.status === 200), JSON.stringify(samples));
    const slowest = Math.max(...samples.map((s) => s.ms));
    assert.ok(slowest < 1000, `slowest /health during ${made} attempts (${failed} failed): ${slowest.toFixed(0)} ms`);
    await assertHealthQuick(engine, 'after the attempts');
  });

  test('a header still incomplete after 10 seconds gets no more time', { timeout: 60000 }, async () => {
    const socket = await connect(engine.uiPort, 'GET /health HTTP/1.1\r\n');
    sockets.add(socket);
    const opened = Date.now();
    // One more header line every half second: never complete, never quiet.
    let line = 0;
    const drip = setInterval(() => { if (!socket.engineClosed) socket.write(`X-Drip-${line++}: a\r\n`); }, 500);
    try {
      await until(() => socket.engineClosed, 'the engine to close a header that never ends', 30000);
    } finally {
      clearInterval(drip);
      sockets.delete(socket);
    }
    const lasted = Date.now() - opened;
    assert.ok(lasted >= 9500, `closed after ${lasted} ms`);
    assert.ok(lasted < 25000, `closed after ${lasted} ms`);
  });
});
