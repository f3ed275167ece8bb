// Starts the real engine binary on free loopback ports with a temporary data
// directory, and talks to it: HTTP requests with full control over the Host
// and Authorization headers, and raw sockets for what HTTP clients hide.
import { spawn } from 'node:child_process';
import { mkdtemp, readFile, rm } from 'node:fs/promises';
import { existsSync } from 'node:fs';
import http from 'node:http';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

export const repoRoot = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../../..');

export function engineBinary() {
  const bin = process.env.TAVRINEL_BIN || 'build/tavrinel';
  return path.isAbsolute(bin) ? bin : path.join(repoRoot, bin);
}

function defaultWorker() {
  const standIn = path.join(repoRoot, 'worker/media_worker.py');
  return existsSync(standIn) ? standIn : path.join(repoRoot, 'tests/fixtures/echo_worker.py');
}

const STARTUP_LINE =
  /Tavrinel UI http:\/\/127\.0\.0\.1:(\d+) \u2014 private MCP http:\/\/127\.0\.0\.1:(\d+)\/mcp/;

export async function makeDataDir(prefix = 'tavrinel-e2e-') {
  return mkdtemp(path.join(os.tmpdir(), prefix));
}

function commandLine({ dataDir, python, worker, uiPort, mcpPort, args, stdio }) {
  const line = ['--data-dir', dataDir, '--python', python, '--worker', worker];
  if (!stdio) line.push('--ui-port', String(uiPort), '--mcp-port', String(mcpPort));
  return line.concat(args);
}

function spawnEngine(argv, env, binary = engineBinary()) {
  const child = spawn(binary, argv, {
    cwd: repoRoot,
    env: { ...process.env, NO_COLOR: '1', ...env },
    stdio: ['pipe', 'pipe', 'pipe'],
  });
  let out = '';
  let err = '';
  child.stdout.setEncoding('utf8');
  child.stderr.setEncoding('utf8');
  child.stdout.on('data', (d) => { out += d; });
  child.stderr.on('data', (d) => { err += d; });
  const exited = new Promise((resolve) => {
    child.on('exit', (code, signal) => resolve({ code, signal }));
  });
  return { child, exited, stdout: () => out, stderr: () => err };
}

// Runs the engine to its end (start-up failures, --help, --version, --stdio
// with closed input). Resolves { code, signal, stdout, stderr }. A data dir
// the caller gives is kept; a temporary one (not made for `raw` arguments,
// which name their own) is removed once the engine has ended.
export async function runEngine({
  env = {}, args = [], worker = defaultWorker(), dataDir, python = '/usr/bin/python3',
  uiPort = 0, mcpPort = 0, stdio = false, input = '', timeoutMs = 10000, raw = false,
} = {}) {
  const ownDataDir = dataDir === undefined && !raw;
  if (ownDataDir) dataDir = await makeDataDir();
  try {
    const argv = raw ? args : commandLine({ dataDir, python, worker, uiPort, mcpPort, args, stdio });
    const run = spawnEngine(argv, env);
    run.child.stdin.on('error', () => {});
    run.child.stdin.end(input);
    const timer = setTimeout(() => run.child.kill('SIGKILL'), timeoutMs);
    const { code, signal } = await run.exited;
    clearTimeout(timer);
    return { code, signal, stdout: run.stdout(), stderr: run.stderr() };
  } finally {
    if (ownDataDir) await rm(dataDir, { recursive: true, force: true });
  }
}

// Starts the engine in HTTP mode and waits for its start-up line. Options:
//   env, args (extra arguments), worker (script path), dataDir (kept after
//   stop; a fresh temporary one otherwise, removed at stop), python,
//   uiPort / mcpPort (0 lets the engine pick free ports), binary (another
//   executable of the build, such as build/tavrinel-fault-probe).
export async function startEngine({
  env = {}, args = [], worker = defaultWorker(), dataDir, python = '/usr/bin/python3',
  uiPort = 0, mcpPort = 0, timeoutMs = 10000, binary,
} = {}) {
  const ownDataDir = dataDir === undefined;
  dataDir ??= await makeDataDir();
  const run = spawnEngine(commandLine({ dataDir, python, worker, uiPort, mcpPort, args }), env, binary);

  const ports = await new Promise((resolve, reject) => {
    const timer = setTimeout(() => {
      run.child.kill('SIGKILL');
      reject(new Error(`engine did not start in ${timeoutMs} ms\n${run.stderr()}`));
    }, timeoutMs);
    const check = () => {
      const m = STARTUP_LINE.exec(run.stdout());
      if (m) {
        clearTimeout(timer);
        run.child.stdout.off('data', check);
        resolve({ ui: Number(m[1]), mcp: Number(m[2]) });
      }
    };
    run.child.stdout.on('data', check);
    run.exited.then(({ code, signal }) => {
      clearTimeout(timer);
      reject(new Error(`engine exited (${code ?? signal}) before start-up\n${run.stderr()}`));
    });
    check();
  });

  const token = (await readFile(path.join(dataDir, 'connection-token'), 'utf8')).trim();
  const engine = {
    process: run.child,
    exited: run.exited,
    dataDir,
    token,
    uiPort: ports.ui,
    mcpPort: ports.mcp,
    uiUrl: `http://127.0.0.1:${ports.ui}`,
    mcpUrl: `http://127.0.0.1:${ports.mcp}/mcp`,
    stdout: run.stdout,
    stderr: run.stderr,
    // Kills the engine (it has no shutdown path) and removes a temporary data dir.
    async stop() {
      if (run.child.exitCode === null && run.child.signalCode === null) run.child.kill('SIGKILL');
      await run.exited;
      if (ownDataDir) await rm(dataDir, { recursive: true, force: true });
    },
    // One HTTP request; see request() below. `listener` is 'ui' (default) or 'mcp';
    // `auth` true (default) sends "Bearer <token>", false none, a string that value.
    request(target, options = {}) {
      const port = options.listener === 'mcp' ? ports.mcp : ports.ui;
      const headers = { ...(options.headers ?? {}) };
      const has = (name) => Object.keys(headers).some((k) => k.toLowerCase() === name);
      if (!has('host') && options.host !== null) headers.Host = options.host ?? `127.0.0.1:${port}`;
      const auth = options.auth ?? true;
      if (!has('authorization') && auth !== false) {
        headers.Authorization = auth === true ? `Bearer ${token}` : auth;
      }
      return request({ ...options, port, path: target, headers });
    },
  };
  return engine;
}

// An HTTP/1.1 request over a fresh connection. Host is sent only as given in
// `headers` (Node would add its own otherwise). Resolves
// { status, headers (lower-case names), rawHeaders, body (Buffer), text, json() }.
export function request({ port, path: target = '/', method = 'GET', headers = {}, body, timeoutMs = 30000 }) {
  return new Promise((resolve, reject) => {
    const req = http.request({
      host: '127.0.0.1', port, method, path: target, headers, setHost: false, agent: false, timeout: timeoutMs,
    }, (res) => {
      const chunks = [];
      res.on('data', (c) => chunks.push(c));
      res.on('end', () => {
        const buffer = Buffer.concat(chunks);
        resolve({
          status: res.statusCode,
          headers: res.headers,
          rawHeaders: res.rawHeaders,
          body: buffer,
          text: buffer.toString('utf8'),
          json: () => JSON.parse(buffer.toString('utf8')),
        });
      });
      res.on('error', reject);
    });
    req.on('timeout', () => req.destroy(new Error('request timed out')));
    req.on('error', reject);
    if (body !== undefined) req.write(body);
    req.end();
  });
}

// Writes `data` on a raw connection and collects everything the engine sends
// until it closes the connection (or `timeoutMs` passes, or `until(text)` holds).
// Resolves { text, closed }.
export function rawExchange(port, data, { timeoutMs = 5000, until } = {}) {
  return new Promise((resolve, reject) => {
    const socket = net.connect({ host: '127.0.0.1', port });
    const chunks = [];
    let done = false;
    const finish = (closed) => {
      if (done) return;
      done = true;
      clearTimeout(timer);
      socket.destroy();
      resolve({ text: Buffer.concat(chunks).toString('latin1'), closed });
    };
    const timer = setTimeout(() => finish(false), timeoutMs);
    socket.on('connect', () => socket.write(data));
    socket.on('data', (c) => {
      chunks.push(c);
      if (until && until(Buffer.concat(chunks).toString('latin1'))) finish(false);
    });
    socket.on('end', () => finish(true));
    socket.on('close', () => finish(true));
    socket.on('error', (e) => (done ? null : e.code === 'ECONNRESET' ? finish(true) : reject(e)));
  });
}

// Holds a loopback port open, as another program would. Resolves
// { port, close() }; port 0 picks a free one.
export function occupyPort(port = 0) {
  return new Promise((resolve, reject) => {
    const server = net.createServer();
    server.on('error', reject);
    server.listen(port, '127.0.0.1', () => {
      resolve({ port: server.address().port, close: () => new Promise((r) => server.close(r)) });
    });
  });
}

// A port that was free a moment ago.
export async function freePort() {
  const held = await occupyPort(0);
  await held.close();
  return held.port;
}
