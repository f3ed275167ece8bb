// How much one local client can hold of the engine: floods of idle and slow
// connections, a header that never ends, and answers nobody reads, which hold
// neither the connection for ever nor its slot from a newcomer. Linux only
// (descriptors and limits are read from /proc).
import { test, describe, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { existsSync, readdirSync, readFileSync, readlinkSync, realpathSync } from 'node:fs';
import { chmod, mkdtemp, readdir, rm, truncate, writeFile } from 'node:fs/promises';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';

import { engineBinary, repoRoot, startEngine } from './helpers/engine.mjs';
import { until } from './helpers/until.mjs';

const onLinux = existsSync('/proc/self/limits');
const serviceWorker = path.join(repoRoot, 'tests/fixtures/service_worker.py');
const unreadClient = path.join(repoRoot, 'tests/fixtures/unread_answers.py');


function openFilesLimits(pid = 'self') {
  const line = readFileSync(`/proc/${pid}/limits`, 'utf8').split('\n').find((l) => l.startsWith('Max open files'));
  const [soft, hard] = line.replace('Max open files', '').trim().split(/\s+/);
  const number = (text) => (text === 'unlimited' ? Infinity : Number(text));
  return { soft: number(soft), hard: number(hard) };
}

function openDescriptors(pid) {
  return readdirSync(`/proc/${pid}/fd`).length;
}

// What a process holds for the connections of the listener on `port`: the
// sockets of its connections (the listening socket aside), with the client's
// port of each in `peers`, and its open descriptors of `file`. Counted by
// name, so that a descriptor the process opens or closes for anything else
// never counts.
function heldFor(pid, port, file) {
  // Socket inode to the client's port.
  const connections = new Map();
  for (const line of readFileSync('/proc/net/tcp', 'utf8').split('\n').slice(1)) {
    const [, local, remote, state, , , , , , inode] = line.trim().split(/\s+/);
    if (local && parseInt(local.split(':')[1], 16) === port && state !== '0A') {
      connections.set(inode, parseInt(remote.split(':')[1], 16));
    }
  }
  const held = { sockets: 0, files: 0, peers: [] };
  for (const fd of readdirSync(`/proc/${pid}/fd`)) {
    let target;
    try {
      target = readlinkSync(`/proc/${pid}/fd/${fd}`);
    } catch {
      continue;  // closed meanwhile
    }
    const inode = /^socket:\[(\d+)\]$/.exec(target)?.[1];
    if (connections.has(inode)) {
      held.sockets += 1;
      held.peers.push(connections.get(inode));
    } else if (target === file) {
      held.files += 1;
    }
  }
  return held;
}

// The most bytes the kernel may buffer for one loopback connection, sending
// and receiving side together (the ceilings of TCP's buffer autotuning).
function kernelBufferCeiling() {
  const ceiling = (name) => Number(readFileSync(`/proc/sys/net/ipv4/${name}`, 'utf8').trim().split(/\s+/)[2]);
  return ceiling('tcp_wmem') + ceiling('tcp_rmem');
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

// Uploads a small text file, waits for it to be ready, then makes its stored
// copy `size` bytes long (sparse: large on the wire, nothing on the disk).
// Resolves the media route's path, with the token in the query; `file` is set
// to the stored copy's path when given.
async function largeMediaSource(engine, size, stored = {}) {
  const boundary = 'tavrinel-limits';
  const body = Buffer.from(`--${boundary}\r\nContent-Disposition: form-data; name="file"; filename="tides.txt"\r\n` +
    `Content-Type: text/plain\r\n\r\nTide tables for the northern estuary.\n\r\n--${boundary}--\r\n`);
  const uploaded = await engine.request('/api/upload', {
    method: 'POST', headers: { 'Content-Type': `multipart/form-data; boundary=${boundary}` }, body,
  });
  assert.equal(uploaded.status, 200, uploaded.text);
  const id = uploaded.json().source_id;
  await until(async () => {
    const sources = (await engine.request('/api/sources')).json();
    return sources.find((s) => s.id === id)?.status === 'ready';
  }, 'the source to be ready');
  stored.file = path.join(engine.dataDir, 'sources', id, 'source.txt');
  await truncate(stored.file, size);
  return `/api/sources/${id}/media?token=${engine.token}`;
}

// Opens a connection and resolves once it is connected; `send` is written at
// once. The socket records whether the engine has closed it (`engineClosed`,
// and the promise `gone`) and the first bytes the engine sent (`head`).
function connect(port, send) {
  return new Promise((resolve, reject) => {
    const socket = net.connect({ host: '127.0.0.1', port });
    socket.engineClosed = false;
    socket.sent = send;
    socket.head = '';
    let gone;
    socket.gone = new Promise((r) => { gone = r; });
    const closed = () => { socket.engineClosed = true; socket.destroy(); gone(); };
    socket.on('end', closed);
    socket.on('error', closed);
    socket.on('data', (chunk) => {
      if (socket.head.length < 256) socket.head += chunk.subarray(0, 256).toString('latin1');
    });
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

// GET /health on a fresh connection. Resolves the status, `ms` from the
// connection being made to the answer's end (the engine's part), and
// `connectMs`: on a loaded machine a flood may overflow the listen queue (a
// backlog of 128) before the engine gets to accept, and a SYN the kernel
// dropped is sent again only after a second, whatever the engine does.
function timedHealth(port) {
  return new Promise((resolve, reject) => {
    const started = performance.now();
    let connected;
    const chunks = [];
    const socket = net.connect({ host: '127.0.0.1', port });
    const timer = setTimeout(() => { socket.destroy(); reject(new Error('/health timed out')); }, 10000);
    socket.once('connect', () => {
      connected = performance.now();
      socket.write(`GET /health HTTP/1.1\r\nHost: 127.0.0.1:${port}\r\nConnection: close\r\n\r\n`);
    });
    socket.on('data', (chunk) => chunks.push(chunk));
    socket.once('end', () => {
      clearTimeout(timer);
      const ended = performance.now();
      const status = Number(/^HTTP\/1\.1 (\d{3}) /.exec(Buffer.concat(chunks).toString('latin1'))?.[1]);
      resolve({ status, ms: ended - connected, connectMs: connected - started });
    });
    socket.once('error', (error) => { clearTimeout(timer); reject(error); });
  });
}

async function assertHealthQuick(engine, what) {
  for (const [port, listener] of [[engine.uiPort, 'ui'], [engine.mcpPort, 'mcp']]) {
    const health = await timedHealth(port);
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
    kept ??= 64;
    const cap = kept + 64;
    const held = new Set();
    let made = 0;
    let live = 0;
    let failed = 0;
    let wake = () => {};
    const release = () => { live -= 1; wake(); };
    // First the engine is filled a batch at a time, unmeasured: a burst into an
    // empty listener could overflow the backlog before the engine takes it.
    while (made < kept) {
      const batch = [];
      for (let i = 0; i < 32 && made < kept; i++, made++) batch.push(connect(engine.uiPort));
      for (const outcome of await Promise.allSettled(batch)) {
        if (outcome.status === 'rejected') { failed += 1; continue; }
        const socket = outcome.value;
        live += 1;
        held.add(socket);
        socket.gone.then(() => { held.delete(socket); release(); });
      }
    }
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
      samples.push(await timedHealth(engine.uiPort));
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
    const slowestConnect = Math.max(...samples.map((s) => s.connectMs));
    assert.ok(slowest < 1000, `slowest /health during ${made} attempts (${failed} failed): ${slowest.toFixed(0)} ms`);
    // Even a dropped SYN is retried within this.
    assert.ok(slowestConnect < 5000, `slowest connection for /health: ${slowestConnect.toFixed(0)} ms`);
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

describe('answers nobody reads', { skip: !onLinux && 'needs /proc' }, () => {
  const writeTimeoutMs = 2000;
  // Far more than the kernel's buffers of a connection can take, however large
  // this machine lets them grow: an answer nobody reads must stall.
  const size = onLinux ? Math.max(40 * 1024 * 1024, 2 * kernelBufferCeiling()) : 0;
  let engine;
  let media;
  const stored = {};

  before(async () => {
    engine = await startEngine({ worker: serviceWorker, env: { TAVRINEL_TEST_WRITE_TIMEOUT_MS: String(writeTimeoutMs) } });
    media = await largeMediaSource(engine, size, stored);
    stored.file = realpathSync(stored.file);
  });
  after(async () => { await engine?.stop(); });

  function get(range) {
    const lines = [`GET ${media} HTTP/1.1`, `Host: 127.0.0.1:${engine.uiPort}`];
    if (range) lines.push(`Range: ${range}`);
    return `${lines.join('\r\n')}\r\n\r\n`;
  }

  // Reads a raw answer to its end; `pause` ms after every `every` bytes.
  function readAnswer(socket, { every = Infinity, pause = 0 } = {}) {
    return new Promise((resolve) => {
      let received = 0;
      let sincePause = 0;
      let head = '';
      socket.on('data', (chunk) => {
        received += chunk.length;
        if (head.length < 4096) head += chunk.subarray(0, 4096).toString('latin1');
        sincePause += chunk.length;
        if (sincePause >= every) {
          sincePause = 0;
          socket.pause();
          setTimeout(() => socket.resume(), pause);
        }
      });
      const done = () => {
        const length = Number(/\r\ncontent-length: (\d+)\r\n/i.exec(head)?.[1]);
        const bodyStart = head.indexOf('\r\n\r\n') + 4;
        resolve({ head, length, body: received - bodyStart });
      };
      socket.on('end', done);
      socket.on('close', done);
      socket.resume();
    });
  }

  test('a client that stops reading is closed after the write time-out; its descriptors come back', { timeout: 60000 }, async () => {
    const held = () => heldFor(engine.process.pid, engine.uiPort, stored.file);
    // The connections of the requests before (the source's upload and the
    // polls for its status) may still be closing: none may count here.
    await until(() => held().sockets === 0, () => `the earlier connections to close (${JSON.stringify(held())})`);
    const baseline = openDescriptors(engine.process.pid);
    // Each holds its socket and the open media file while it is stuck. Each
    // is watched for on its own from the start: one may be given up (the
    // write time-out after its last progress) before a later request is even
    // read, as when the kernel, short of TCP memory, drops and resends their
    // packets. A connection counts once it is held while every held
    // connection has its media file open, that is once its answer has begun.
    const stuck = new Set();
    const look = () => {
      const now = held();
      if (now.files >= now.sockets) for (const peer of now.peers) stuck.add(peer);
    };
    const watcher = setInterval(look, 40);
    const stalled = [];
    try {
      for (const range of [undefined, 'bytes=0-', undefined, 'bytes=1000-']) {
        const socket = await connect(engine.uiPort);
        socket.pause();
        socket.removeAllListeners('data');
        socket.write(get(range));
        stalled.push(socket);
      }
      const clients = stalled.map((socket) => socket.localPort);
      await until(() => {
        look();
        return clients.every((peer) => stuck.has(peer));
      }, () => `the stalled answers to start (${stuck.size} of ${clients.length} seen; now ${JSON.stringify(held())})`);
      clearInterval(watcher);
      await until(() => held().sockets === 0 && held().files === 0,
        () => `the stalled answers to be given up (${JSON.stringify(held())} still held)`, 20000);
      await until(() => openDescriptors(engine.process.pid) <= baseline,
        () => `the descriptors to come back (${openDescriptors(engine.process.pid)}, ${baseline} before)`);
      // What was sent before the engine gave up is there; the rest never comes.
      for (const socket of stalled) {
        const answer = await readAnswer(socket);
        assert.match(answer.head, /^HTTP\/1\.1 20[06] /);
        assert.ok(answer.body < answer.length, `${answer.body} of ${answer.length} bytes`);
      }
    } finally {
      clearInterval(watcher);
      for (const socket of stalled) socket.destroy();
    }
    await assertHealthQuick(engine, 'after the stalled answers');
  });

  test('a slow reader that keeps taking bytes gets the whole answer', { timeout: 120000 }, async () => {
    const socket = await connect(engine.uiPort);
    socket.pause();
    socket.removeAllListeners('data');
    const started = Date.now();
    // The first 32 MiB (the most one range answer carries): taken slowly, they
    // last longer than one write may wait.
    const length = 32 * 1024 * 1024;
    socket.write(get(`bytes=0-${length - 1}`));
    const answer = await readAnswer(socket, { every: 4 * 1024 * 1024, pause: 400 });
    socket.destroy();
    assert.equal(answer.length, length);
    assert.equal(answer.body, answer.length);
    // Longer in all than one write may wait: the time-out is on progress.
    assert.ok(Date.now() - started > writeTimeoutMs, `${Date.now() - started} ms`);
  });
});

describe('slots held by answers nobody reads', { skip: !onLinux && 'needs /proc' }, () => {
  // A hard limit of 1,024 descriptors gives each listener 192 connections.
  const slots = 192;
  const size = 40 * 1024 * 1024;
  let engine;
  let media;
  const sockets = new Set();

  before(async () => {
    engine = await startLimitedEngine({ soft: 256, hard: 1024, worker: serviceWorker });
    media = await largeMediaSource(engine, size);
  });
  after(async () => {
    for (const socket of sockets) socket.destroy();
    await engine?.stop();
  });

  // A client program holding `count` connections whose answers it never reads
  // (tests/fixtures/unread_answers.py). Each asks for the image 40 times: 11 MB,
  // more than the kernel buffers of one connection take, however few
  // connections share the machine's. Resolves with how many the engine began
  // to answer once each has been answered or closed and every answer still
  // being written has stood still for a second: each may then be displaced.
  async function unreadAnswers(count) {
    const child = spawn('/usr/bin/python3', [unreadClient, String(engine.uiPort), String(count), '40'],
      { stdio: ['pipe', 'pipe', 'inherit'] });
    let out = '';
    child.stdout.setEncoding('utf8');
    child.stdout.on('data', (d) => { out += d; });
    const exited = new Promise((resolve) => child.on('exit', resolve));
    const held = await until(() => /answered (\d+)/.exec(out) || child.exitCode !== null,
      'the client to open its connections', 60000);
    return { answered: Number(held[1]), stop: async () => { child.stdin.end(); await exited; } };
  }

  // Reads the whole media file, pausing briefly after every MiB: it lasts a few
  // seconds, and its transfer never stops for long.
  function movingDownload() {
    return new Promise((resolve) => {
      const socket = net.connect({ host: '127.0.0.1', port: engine.uiPort });
      sockets.add(socket);
      let received = 0;
      let sincePause = 0;
      let head = '';
      socket.on('error', () => {});
      socket.on('data', (chunk) => {
        received += chunk.length;
        if (head.length < 4096) head += chunk.subarray(0, 4096).toString('latin1');
        sincePause += chunk.length;
        if (sincePause >= 1024 * 1024) {
          sincePause = 0;
          socket.pause();
          setTimeout(() => socket.resume(), 100);
        }
      });
      socket.once('close', () => resolve({ head, body: received - (head.indexOf('\r\n\r\n') + 4) }));
      socket.once('connect', () => {
        socket.write(`GET ${media} HTTP/1.1\r\nHost: 127.0.0.1:${engine.uiPort}\r\nConnection: close\r\n\r\n`);
      });
    });
  }

  test('a newcomer displaces an answer nobody reads, never a download that moves', { timeout: 120000 }, async () => {
    // Every slot filled with answers nobody reads.
    const holders = [await unreadAnswers(slots)];
    try {
      assert.equal(holders[0].answered, slots);
      // A stalled answer makes room once it has not moved for a moment; every
      // one has stood still that long, so each newcomer below finds one.
      let health;
      await until(async () => {
        health = await engine.request('/health', { auth: false, timeoutMs: 5000 }).catch((e) => ({ status: e.message }));
        return health.status === 200;
      }, () => `GET /health to be answered while ${slots} answers go unread (last: ${health?.status})`, 20000);
      const page = await engine.request('/app.js', { auth: false, timeoutMs: 5000 });
      assert.equal(page.status, 200);

      // A download gets in the same way, and more answers nobody reads come
      // while it runs: they make room among the stalled ones, never by cutting it.
      const download = movingDownload();
      holders.push(await unreadAnswers(40));
      const got = await download;
      assert.match(got.head, /^HTTP\/1\.1 200 /);
      assert.equal(got.body, size, 'the moving download came whole');
    } finally {
      for (const holder of holders) await holder.stop();
      for (const socket of sockets) socket.destroy();
      sockets.clear();
    }
  });
});

// Anonymous resident memory of a process (its heap, not the pages of its files).
function anonymousMemory(pid) {
  return Number(/RssAnon:\s+(\d+) kB/.exec(readFileSync(`/proc/${pid}/status`, 'utf8'))[1]) * 1024;
}

// Requests whose bodies trickle in: `head` is sent at once, then one more byte
// of the body every 300 ms, far below the minimum rate of 500 bytes a second.
// Resolves the connected sockets; `stop()` ends the trickle.
async function trickle(port, count, head) {
  const sockets = [];
  for (let i = 0; i < count; i += 50) {
    const batch = [];
    for (let j = i; j < Math.min(count, i + 50); j++) batch.push(connect(port, head));
    sockets.push(...await Promise.all(batch));
  }
  const timer = setInterval(() => { for (const s of sockets) if (!s.engineClosed) s.write('a'); }, 300);
  return { sockets, stop: () => { clearInterval(timer); for (const s of sockets) s.destroy(); } };
}

function slowUploadHead(engine) {
  const boundary = 'trickleBoundary9';
  return `POST /api/upload HTTP/1.1\r\nHost: 127.0.0.1:${engine.uiPort}\r\nAuthorization: Bearer ${engine.token}\r\n`
    + `Content-Type: multipart/form-data; boundary=${boundary}\r\nContent-Length: 10000000\r\n\r\n`
    + `--${boundary}\r\nContent-Disposition: form-data; name="file"; filename="slow.txt"\r\nContent-Type: text/plain\r\n\r\n`;
}

// `fields` are added to the header, each line ending in CRLF.
function slowSearchHead(engine, fields = '') {
  return `POST /api/search HTTP/1.1\r\nHost: 127.0.0.1:${engine.uiPort}\r\nAuthorization: Bearer ${engine.token}\r\n`
    + `Content-Type: application/json\r\nContent-Length: 1000\r\n${fields}\r\n`;
}

async function stagedUploads(engine) {
  try {
    return (await readdir(path.join(engine.dataDir, 'incoming'))).length;
  } catch (e) {
    if (e.code === 'ENOENT') return 0;
    throw e;
  }
}

describe('bodies that trickle in', { skip: !onLinux && 'needs /proc' }, () => {
  let engine;
  before(async () => { engine = await startEngine({ worker: serviceWorker }); });
  after(async () => { await engine?.stop(); });

  test('slow uploads hold memory by what arrived, and give what they freed back once closed', { timeout: 120000 }, async () => {
    // More than a burst (256 connections at once), after which the listener
    // has the allocator give back what they freed.
    const count = 300;
    const before = anonymousMemory(engine.process.pid);
    const uploads = await trickle(engine.uiPort, count, slowUploadHead(engine));
    let during;
    try {
      // Every upload streams into its staged file.
      await until(async () => (await stagedUploads(engine)) === count,
        async () => `${count} staged uploads (${await stagedUploads(engine)})`, 30000);
      during = anonymousMemory(engine.process.pid);
      // A body read into fixed buffers of a MiB or two would take far more.
      const perUpload = (during - before) / count;
      assert.ok(perUpload < 256 * 1024, `${Math.round(perUpload / 1024)} KiB per slow upload`);
    } finally {
      uploads.stop();
    }
    await until(async () => (await stagedUploads(engine)) === 0, 'the staged uploads to be removed');
    // The allocator keeps some of it (live pools, pages shared with what stays);
    // kept whole, nothing would have gone back.
    const givenBack = () => anonymousMemory(engine.process.pid) <= during - (during - before) / 4;
    await until(givenBack, () => `the memory to be given back (${anonymousMemory(engine.process.pid)} bytes now, `
      + `${during} with the uploads, ${before} before)`, 20000);
  });

  test('a body below 500 bytes a second is answered 408 once its 20 seconds of grace are spent', { timeout: 90000 }, async () => {
    const cases = [
      { label: 'a declared length', head: slowSearchHead(engine), drip: () => 'a' },
      {
        label: 'chunked',
        head: `POST /api/search HTTP/1.1\r\nHost: 127.0.0.1:${engine.uiPort}\r\nAuthorization: Bearer ${engine.token}\r\n`
          + 'Content-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n',
        drip: () => '1\r\na\r\n',
      },
    ];
    const outcomes = await Promise.all(cases.map(async (c) => {
      const socket = await connect(engine.uiPort, c.head);
      const opened = Date.now();
      let answer = '';
      socket.on('data', (d) => { answer += d.toString('latin1'); });
      // A byte every half second: moving, never stopped, yet far too slow.
      const timer = setInterval(() => { if (!socket.engineClosed) socket.write(c.drip()); }, 500);
      try {
        await until(() => socket.engineClosed, `${c.label}: the engine to end the slow body`, 60000);
      } finally {
        clearInterval(timer);
      }
      return { ...c, answer, lasted: Date.now() - opened };
    }));
    for (const o of outcomes) {
      assert.match(o.answer, /^HTTP\/1\.1 408 Request Timeout\r\n/, o.label);
      assert.match(o.answer, /\r\nContent-Type: text\/plain; charset=utf-8\r\n/i, o.label);
      assert.ok(o.answer.endsWith('\r\n\r\nrequest body timed out'), `${o.label}: ${JSON.stringify(o.answer)}`);
      assert.ok(o.lasted >= 19000, `${o.label}: ended after ${o.lasted} ms, within its grace`);
    }
  });
});

describe('slots held by bodies that trickle in', { skip: !onLinux && 'needs /proc' }, () => {
  // A hard limit of 1,024 descriptors gives each listener 192 connections.
  const slots = 192;
  let engine;
  before(async () => {
    engine = await startLimitedEngine({ soft: 256, hard: 1024, worker: serviceWorker });
  });
  after(async () => { await engine?.stop(); });

  test('a newcomer displaces a body below the rate at once, never an upload that streams', { timeout: 120000 }, async () => {
    // Every slot, and more, held by bodies that move yet come far too slowly.
    // Each asks to be told to go on, so the test sees when the engine begins to
    // read its body: until then its request may lie unread in the socket, and
    // a connection whose request the engine has not read yet may be displaced
    // at once, like an idle one.
    const held = await trickle(engine.uiPort, slots + 20, slowSearchHead(engine, 'Expect: 100-continue\r\n'));
    try {
      const reading = (s) => s.head.startsWith('HTTP/1.1 100 Continue\r\n\r\n');
      await until(() => held.sockets.every((s) => s.engineClosed || reading(s)), () => {
        const open = held.sockets.filter((s) => !s.engineClosed);
        return `the engine to read every slow body (${open.filter(reading).length} of ${open.length} read)`;
      }, 30000);
      assert.ok(held.sockets.filter((s) => !s.engineClosed).length >= slots, 'every slot holds a slow body');
      // A body is safe for its first second; then, well within its 20 seconds
      // of grace, its rate makes the room, not its time-out. A body's time
      // counts from its 100 Continue: a second after the last one came, every
      // slot holds a body that a newcomer may displace.
      const allBehind = Date.now() + 1000;
      let health;
      await until(async () => {
        if (Date.now() < allBehind) return false;
        health = await timedHealth(engine.uiPort).catch((e) => ({ status: e.message }));
        return health.status === 200;
      }, () => `GET /health to be answered while ${slots} slow bodies hold the UI listener (last: ${health?.status})`, 15000);
      await assertHealthQuick(engine, `while ${slots} slow bodies hold the UI listener`);
      // An upload at full speed gets in the same way and is never cut while
      // newcomers keep coming.
      const size = 32 * 1024 * 1024;
      const boundary = 'streamingBoundary4';
      const body = Buffer.concat([
        Buffer.from(`--${boundary}\r\nContent-Disposition: form-data; name="file"; filename="stream.txt"\r\n\r\n`),
        Buffer.alloc(size, 'tide tables '), Buffer.from(`\r\n--${boundary}--\r\n`)]);
      const upload = engine.request('/api/upload', {
        method: 'POST', headers: { 'Content-Type': `multipart/form-data; boundary=${boundary}` }, body, timeoutMs: 60000,
      });
      const newcomers = async () => {
        const answers = [];
        for (let i = 0; i < 10; i++) answers.push(await timedHealth(engine.uiPort));
        return answers;
      };
      // Awaited together, so that an upload cut meanwhile fails here, by name.
      const [uploaded, healths] = await Promise.all([
        upload.catch((e) => assert.fail(`the streaming upload was cut: ${e.message}`)), newcomers()]);
      assert.equal(uploaded.status, 200, uploaded.text);
      assert.equal(uploaded.json().status, 'queued');
      assert.ok(healths.every((h) => h.status === 200), JSON.stringify(healths));
    } finally {
      held.stop();
    }
  });
});
