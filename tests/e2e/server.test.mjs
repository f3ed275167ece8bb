// Black-box tests of start-up, the data directory, the listeners, the HTTP
// framing and the request guards, against the real binary.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync, spawn } from 'node:child_process';
import { chmod, mkdir, readFile, readdir, rm, stat, writeFile } from 'node:fs/promises';
import { existsSync } from 'node:fs';
import { randomBytes } from 'node:crypto';
import path from 'node:path';
import {
  engineBinary, freePort, makeDataDir, occupyPort, rawExchange, repoRoot, request, runEngine, startEngine,
} from './helpers/engine.mjs';
import { until } from './helpers/until.mjs';

const SECURITY_HEADERS = ['cache-control', 'x-content-type-options', 'content-security-policy'];
const CSP = "default-src 'self'; script-src 'self'; style-src 'self'; img-src 'self' blob: data:; "
  + "media-src 'self' blob:; connect-src 'self'; frame-ancestors 'none'; base-uri 'none'";

function sql(dataDir, statement) {
  return execFileSync('sqlite3', [path.join(dataDir, 'tavrinel.sqlite'), statement], { encoding: 'utf8' }).trim();
}

// The media route may relax only frame-ancestors, so PDFs can show in a frame.
const FRAMED_CSP = CSP.replace("frame-ancestors 'none'", "frame-ancestors 'self'");

function assertSecurityHeaders(res, label, { framedAllowed = false } = {}) {
  assert.equal(res.headers['cache-control'], 'no-store', label);
  assert.equal(res.headers['x-content-type-options'], 'nosniff', label);
  const allowed = framedAllowed ? [CSP, FRAMED_CSP] : [CSP];
  assert.ok(allowed.includes(res.headers['content-security-policy']), `${label}: ${res.headers['content-security-policy']}`);
}

function assertNoSecurityHeaders(res, label) {
  for (const name of SECURITY_HEADERS) assert.equal(res.headers[name], undefined, `${label}: ${name}`);
}

describe('data directory and token', () => {
  test('a fresh start lays out the data directory with owner-only modes', async () => {
    const parent = await makeDataDir();
    const dataDir = path.join(parent, 'nested', 'data');
    const engine = await startEngine({ dataDir });
    try {
      const token = await readFile(path.join(dataDir, 'connection-token'), 'utf8');
      assert.match(token, /^[0-9a-f]{64}$/);
      assert.equal((await stat(path.join(dataDir, 'connection-token'))).mode & 0o777, 0o600);
      assert.equal((await stat(dataDir)).mode & 0o777, 0o700);
      assert.deepEqual(await readdir(path.join(dataDir, 'sources')), []);
      assert.ok(existsSync(path.join(dataDir, 'tavrinel.sqlite')));
      const res = await engine.request('/health', { auth: false });
      assert.deepEqual(res.json(), { service: 'Tavrinel', status: 'online', version: '0.2.1' });
      // Workers start on first use only.
      const tasks = await readdir(`/proc/${engine.process.pid}/task`);
      const children = await Promise.all(
        tasks.map((t) => readFile(`/proc/${engine.process.pid}/task/${t}/children`, 'utf8')));
      assert.equal(children.join('').trim(), '');
    } finally {
      await engine.stop();
      await rm(parent, { recursive: true, force: true });
    }
  });

  test('a restart keeps the token; a loose data directory is tightened to 0700', async () => {
    const dataDir = await makeDataDir();
    try {
      const first = await startEngine({ dataDir });
      await first.stop();
      await chmod(dataDir, 0o755);
      const second = await startEngine({ dataDir });
      await second.stop();
      assert.equal(second.token, first.token);
      assert.equal((await stat(dataDir)).mode & 0o777, 0o700);
    } finally {
      await rm(dataDir, { recursive: true, force: true });
    }
  });

  test('token files: trimmed when long enough, refused when short, never rewritten', async () => {
    const cases = [
      { content: `${'k'.repeat(40)}\n`, token: 'k'.repeat(40) },
      { content: 'x'.repeat(32), token: 'x'.repeat(32) },
      { content: `${'s'.repeat(31)}\n`, token: null },
      { content: '', token: null },
    ];
    for (const c of cases) {
      const dataDir = await makeDataDir();
      try {
        await writeFile(path.join(dataDir, 'connection-token'), c.content);
        if (c.token) {
          const engine = await startEngine({ dataDir });
          await engine.stop();
          assert.equal(engine.token, c.token);
        } else {
          const run = await runEngine({ dataDir });
          assert.equal(run.code, 1, run.stderr);
          assert.equal(run.stderr, 'Error: Connection token is invalid; remove the token file and restart\n');
        }
        assert.equal(await readFile(path.join(dataDir, 'connection-token'), 'utf8'), c.content);
      } finally {
        await rm(dataDir, { recursive: true, force: true });
      }
    }
  });

  test('a data directory that cannot be prepared ends start-up naming the step and the path', async () => {
    const parent = await makeDataDir();
    const printout = (message, cause) => `Error: ${message}\n\nCaused by:\n    ${cause}\n`;
    try {
      await writeFile(path.join(parent, 'file'), '');
      await mkdir(path.join(parent, 'library', 'tavrinel.sqlite'), { recursive: true });
      const cases = [
        { dataDir: path.join(parent, 'file'), step: 'create the data directory', cause: 'Not a directory (os error 20)' },
        { dataDir: path.join(parent, 'file', 'data'), step: 'create the data directory', cause: 'Not a directory (os error 20)' },
        { dataDir: '/proc/tavrinel-nothing', step: 'create the data directory', cause: 'No such file or directory (os error 2)' },
      ];
      for (const c of cases) {
        const run = await runEngine({ dataDir: c.dataDir });
        assert.equal(run.code, 1, c.dataDir);
        assert.equal(run.stderr, printout(`Cannot ${c.step} ${c.dataDir}`, c.cause));
      }
      const database = await runEngine({ dataDir: path.join(parent, 'library') });
      assert.equal(database.code, 1);
      assert.match(database.stderr,
        new RegExp(`^Error: Cannot open the database ${parent}/library/tavrinel\\.sqlite\n\nCaused by:\n`));
    } finally {
      await rm(parent, { recursive: true, force: true });
    }
  });

  // Root passes every permission check, so these run as an account of their own.
  const asRoot = process.getuid?.() === 0 && existsSync('/usr/bin/setpriv');
  test('a data directory the account may not write or change names the step and the path',
    { skip: !asRoot && 'needs root and setpriv' }, async () => {
      const parent = await makeDataDir();
      const account = String(60000 + (process.pid % 5000));
      const run = (dataDir) => new Promise((resolve) => {
        const child = spawn('/usr/bin/setpriv', ['--reuid', account, '--regid', account, '--clear-groups',
          engineBinary(), '--data-dir', dataDir, '--ui-port', '0', '--mcp-port', '0'], { env: { ...process.env, NO_COLOR: '1' } });
        let stderr = '';
        child.stderr.on('data', (d) => { stderr += d; });
        const timer = setTimeout(() => child.kill('SIGKILL'), 10000);
        child.on('exit', (code) => { clearTimeout(timer); resolve({ code, stderr }); });
      });
      try {
        // The engine's account must reach the folders, not write them.
        await chmod(parent, 0o755);
        await mkdir(path.join(parent, 'library', 'sources'), { recursive: true });
        const cases = [
          { dataDir: path.join(parent, 'new'), message: `Cannot create the data directory ${parent}/new`,
            cause: 'Permission denied (os error 13)' },
          { dataDir: path.join(parent, 'library'), message: `Cannot set the mode of the data directory ${parent}/library to 0700`,
            cause: 'Operation not permitted (os error 1)' },
        ];
        for (const c of cases) {
          const outcome = await run(c.dataDir);
          assert.equal(outcome.code, 1, outcome.stderr);
          assert.equal(outcome.stderr, `Error: ${c.message}\n\nCaused by:\n    ${c.cause}\n`);
        }
      } finally {
        await rm(parent, { recursive: true, force: true });
      }
    });

  test('a read token is what the guards expect', async () => {
    const dataDir = await makeDataDir();
    await writeFile(path.join(dataDir, 'connection-token'), '  my-own-token-of-more-than-32-bytes  \n');
    const engine = await startEngine({ dataDir });
    try {
      const good = await engine.request('/api/nothing', { auth: 'Bearer my-own-token-of-more-than-32-bytes' });
      assert.equal(good.status, 404);
      const padded = await engine.request('/api/nothing', { auth: 'Bearer   my-own-token-of-more-than-32-bytes' });
      assert.equal(padded.status, 401);
    } finally {
      await engine.stop();
      await rm(dataDir, { recursive: true, force: true });
    }
  });
});

describe('listeners at start-up', () => {
  test('a UI port in use ends start-up with status 1 and leaves the data directory alone', async () => {
    const held = await occupyPort();
    const parent = await makeDataDir();
    const dataDir = path.join(parent, 'never-made');
    try {
      const run = await runEngine({ dataDir, uiPort: held.port, mcpPort: await freePort() });
      assert.equal(run.code, 1);
      assert.equal(run.stderr, 'Error: Address already in use (os error 98)\n');
      // The log names what the system's message does not: the listener, its address, the option.
      assert.match(run.stdout, new RegExp(`^\\S+Z ERROR tavrinel: Cannot bind the UI listener to 127\\.0\\.0\\.1:${held.port}; choose another port with --ui-port\\n$`));
      assert.equal(existsSync(dataDir), false);
    } finally {
      await held.close();
      await rm(parent, { recursive: true, force: true });
    }
  });

  test('an MCP port in use ends start-up and releases the UI port', async () => {
    const held = await occupyPort();
    const uiPort = await freePort();
    const parent = await makeDataDir();
    const dataDir = path.join(parent, 'never-made');
    try {
      const run = await runEngine({ dataDir, uiPort, mcpPort: held.port });
      assert.equal(run.code, 1);
      assert.match(run.stderr, /^Error: Address already in use \(os error 98\)\n$/);
      assert.match(run.stdout, new RegExp(`^\\S+Z ERROR tavrinel: Cannot bind the MCP listener to 127\\.0\\.0\\.1:${held.port}; choose another port with --mcp-port\\n$`));
      assert.equal(existsSync(dataDir), false);
      const again = await occupyPort(uiPort); // bindable: the engine let it go
      await again.close();
    } finally {
      await held.close();
      await rm(parent, { recursive: true, force: true });
    }
  });

  test('fixed ports are used as given and named in the start-up line', async () => {
    const uiPort = await freePort();
    const mcpPort = await freePort();
    const engine = await startEngine({ uiPort, mcpPort });
    try {
      assert.equal(engine.uiPort, uiPort);
      assert.equal(engine.mcpPort, mcpPort);
      assert.match(engine.stdout(),
        new RegExp(`^\\S+Z  INFO tavrinel: Tavrinel UI http://127\\.0\\.0\\.1:${uiPort} \u2014 private MCP http://127\\.0\\.0\\.1:${mcpPort}/mcp\\n$`));
      const res = await engine.request('/health', { auth: false, host: `localhost:${uiPort}` });
      assert.equal(res.status, 200);
    } finally {
      await engine.stop();
    }
  });
});

describe('a worker that cannot run is named in the log', () => {
  const search = (engine) => engine.request('/api/search', {
    method: 'POST', headers: { 'Content-Type': 'application/json' }, body: '{"query":"anything"}',
  });
  // Log lines after their time stamp.
  const logLines = (engine) => engine.stdout().split('\n').filter(Boolean).map((line) => line.replace(/^\S+Z /, ''));

  test('a missing worker script: a warning at start, and its exit status and last error line once it has run', async () => {
    const missing = path.join(repoRoot, 'no-such-folder', 'worker.py');
    const engine = await startEngine({ worker: missing });
    try {
      assert.deepEqual(logLines(engine).slice(0, 1),
        [` WARN tavrinel::worker: Worker script not found (set --worker or TAVRINEL_WORKER) path=${missing}`]);
      const res = await search(engine);
      assert.equal(res.status, 400);
      assert.deepEqual(res.json(), { error: 'Local model worker exited unexpectedly' });
      const cause = `/usr/bin/python3: can't open file '${missing}': [Errno 2] No such file or directory`;
      const exited = await until(() => logLines(engine).find((line) => line.includes('before its first answer')),
        () => `the exit line in ${engine.stdout()}`);
      assert.equal(exited,
        ` WARN tavrinel::worker: Local model worker exited before its first answer worker=${missing} status=2 stderr=${cause}`);
      // The worker's own standard error still reaches the engine's.
      assert.ok(engine.stderr().includes(`${cause}\n`), engine.stderr());
    } finally {
      await engine.stop();
    }
  });

  test('a missing Python program: a warning at start naming it', async () => {
    for (const python of ['/no/such/python3', 'no-such-python3']) {
      const engine = await startEngine({ python });
      try {
        assert.deepEqual(logLines(engine).slice(0, 1),
          [` WARN tavrinel::worker: Python program not found (set --python or TAVRINEL_PYTHON) program=${python}`]);
        assert.deepEqual((await search(engine)).json(),
          { error: 'Cannot start local worker. Run scripts/setup.sh and set TAVRINEL_PYTHON.' });
      } finally {
        await engine.stop();
      }
    }
  });
});

describe('recovery at start-up', () => {
  const queuedSource = "'11111111-1111-4111-8111-111111111111'";
  const processingSource = "'22222222-2222-4222-8222-222222222222'";

  async function seededDataDir() {
    const dataDir = await makeDataDir();
    const engine = await startEngine({ dataDir });
    await engine.stop();
    sql(dataDir, `INSERT INTO sources(id,title,hash,path,kind,status) VALUES
      (${queuedSource},'a','h1','p','document','queued'),
      (${processingSource},'b','h2','p','document','processing');
      INSERT INTO jobs(id,source_id,status) VALUES
      ('j1',${queuedSource},'queued'),('j2',${processingSource},'processing');`);
    await mkdir(path.join(dataDir, 'incoming', 'partial'), { recursive: true });
    await writeFile(path.join(dataDir, 'incoming', 'partial', 'x'), 'half an upload');
    for (const id of [queuedSource, processingSource]) {
      await mkdir(path.join(dataDir, 'sources', id.slice(1, -1), 'evidence'), { recursive: true });
    }
    return dataDir;
  }

  test('HTTP mode fails interrupted jobs, removes their folders and incoming before serving', async () => {
    const dataDir = await seededDataDir();
    const engine = await startEngine({ dataDir });
    try {
      assert.equal(sql(dataDir, 'SELECT group_concat(status) FROM (SELECT status FROM jobs ORDER BY id)'), 'failed,failed');
      assert.equal(sql(dataDir, 'SELECT count(*) FROM sources WHERE status=\'failed\''), '2');
      assert.equal(existsSync(path.join(dataDir, 'incoming')), false);
      assert.deepEqual(await readdir(path.join(dataDir, 'sources')), [], 'the failed sources\' folders are gone');
    } finally {
      await engine.stop();
      await rm(dataDir, { recursive: true, force: true });
    }
  });

  test('--stdio binds no port and touches neither jobs nor incoming', async () => {
    const dataDir = await seededDataDir();
    const held = await occupyPort();
    try {
      const run = await runEngine({ dataDir, stdio: true, args: ['--stdio', '--ui-port', String(held.port)] });
      assert.equal(run.stdout.includes('Tavrinel UI'), false);
      assert.equal(sql(dataDir, 'SELECT group_concat(status) FROM (SELECT status FROM jobs ORDER BY id)'), 'queued,processing');
      assert.ok(existsSync(path.join(dataDir, 'incoming', 'partial', 'x')));
      assert.equal((await readdir(path.join(dataDir, 'sources'))).length, 2);
    } finally {
      await held.close();
      await rm(dataDir, { recursive: true, force: true });
    }
  });
});

describe('guards and routing', () => {
  let engine;
  before(async () => { engine = await startEngine(); });
  after(async () => { await engine?.stop(); });

  test('UI Host and Origin allow-lists', async () => {
    const p = engine.uiPort;
    const cases = [
      { host: `127.0.0.1:${p}`, status: 200 },
      { host: `localhost:${p}`, status: 200 },
      { host: 'localhost', status: 403 },
      { host: `LOCALHOST:${p}`, status: 403 },
      { host: `127.0.0.1:${p + 1}`, status: 403 },
      { host: `[::1]:${p}`, status: 403 },
      // RFC 9112 section 3.2: HTTP/1.1 without Host is refused before the guard.
      { host: null, status: 400 },
      { origin: `http://localhost:${p}`, status: 200 },
      { origin: `http://127.0.0.1:${p}`, status: 200 },
      { origin: `https://localhost:${p}`, status: 403 },
      { origin: 'http://127.0.0.1', status: 403 },
      { origin: 'null', status: 403 },
    ];
    for (const c of cases) {
      const headers = c.origin ? { Origin: c.origin } : {};
      const res = await engine.request('/health', { headers, host: c.host, auth: false });
      const label = JSON.stringify(c);
      assert.equal(res.status, c.status, label);
      if (c.status === 403 || c.status === 400) {
        assert.equal(res.body.length, 0, label);
        assertNoSecurityHeaders(res, label);
      } else {
        assertSecurityHeaders(res, label);
      }
    }
  });

  test('UI token: bearer header under /api/, query token on media paths only', async () => {
    const t = engine.token;
    const media = '/api/sources/00000000-0000-4000-8000-000000000000/media';
    const cases = [
      { path: '/api/summary-missing', auth: false, status: 401 },
      { path: '/api/summary-missing', auth: true, status: 404 },
      { path: '/api/summary-missing', auth: `bearer ${t}`, status: 401 },
      { path: '/api/summary-missing', auth: `Bearer  ${t}`, status: 401 },
      { path: `${media}?token=${t}`, auth: false, notStatus: 401 },
      { path: `${media}?a=1&token=${t}`, auth: false, notStatus: 401 },
      { path: `${media}?token=wrong&token=${t}`, auth: false, status: 401 },
      { path: `${media}?token=wrong&token=${t}`, auth: true, notStatus: 401 },
      { path: `${media}?token=${encodeURIComponent('%')}${t}`, auth: false, status: 401 },
      { path: `${media}/?token=${t}`, auth: false, status: 401 },
      { path: `/api/evidence/x/artifact?token=${t}`, auth: false, status: 401 },
    ];
    for (const c of cases) {
      const res = await engine.request(c.path, { auth: c.auth });
      const label = `${c.path} auth=${c.auth}`;
      if (c.status) assert.equal(res.status, c.status, label);
      if (c.notStatus) assert.notEqual(res.status, c.notStatus, label);
      if (res.status === 401) {
        assert.equal(res.body.length, 0, label);
        assertNoSecurityHeaders(res, label);
      } else {
        assertSecurityHeaders(res, label, { framedAllowed: c.path.split('?')[0].endsWith('/media') });
      }
    }
  });

  test('only the first Authorization header counts', async () => {
    const both = async (first, second) => {
      const r = await rawExchange(engine.uiPort,
        `GET /api/none HTTP/1.1\r\nHost: 127.0.0.1:${engine.uiPort}\r\nAuthorization: ${first}\r\n`
        + `Authorization: ${second}\r\nConnection: close\r\n\r\n`);
      return r.text.split(' ')[1];
    };
    assert.equal(await both(`Bearer ${engine.token}`, 'Bearer wrong'), '404');
    assert.equal(await both('Bearer wrong', `Bearer ${engine.token}`), '401');
  });

  test('the security headers ride on 200, 404, 405 and 400 alike', async () => {
    const cases = [
      { path: '/health', method: 'GET', status: 200 },
      { path: '/nowhere', method: 'GET', status: 404 },
      { path: '/health', method: 'POST', status: 405 },
      { path: '/api/sources/%FF/evidence', method: 'GET', status: 400 },
      { path: '/api/evidence/no-such-item', method: 'GET', status: 400, json: true },
    ];
    for (const c of cases) {
      const res = await engine.request(c.path, { method: c.method });
      assert.equal(res.status, c.status, c.path);
      if (c.json) assert.equal(typeof res.json().error, 'string');
      assertSecurityHeaders(res, `${c.method} ${c.path}`);
    }
  });

  test('404 is empty, 405 lists the methods, HEAD answers like GET without a body', async () => {
    const missing = await engine.request('/health/');
    assert.equal(missing.status, 404);
    assert.equal(missing.body.length, 0);

    const wrong = await engine.request('/health', { method: 'POST', body: '' });
    assert.equal(wrong.status, 405);
    assert.equal(wrong.headers.allow, 'GET,HEAD');
    assert.equal(wrong.body.length, 0);

    const get = await engine.request('/health');
    const head = await engine.request('/health', { method: 'HEAD' });
    assert.equal(head.status, 200);
    assert.equal(head.body.length, 0);
    assert.equal(head.headers['content-length'], String(get.body.length));
    assert.equal(head.headers['content-type'], 'application/json');
  });

  test('an undecodable {id} segment is refused as plain text', async () => {
    const res = await engine.request('/api/sources/%C3%28/evidence');
    assert.equal(res.status, 400);
    assert.equal(res.text, 'Invalid URL: Invalid UTF-8 in `id`');
    assert.equal(res.headers['content-type'], 'text/plain; charset=utf-8');
  });

  test('absolute-form targets are routed by their path; the Host guard still reads Host', async () => {
    const p = engine.uiPort;
    const send = (target, host, port = p) => rawExchange(port,
      `GET ${target} HTTP/1.1\r\nHost: ${host}\r\nAuthorization: Bearer ${engine.token}\r\nConnection: close\r\n\r\n`);
    const body = (r) => r.text.slice(r.text.indexOf('\r\n\r\n') + 4);
    const cases = [
      { target: `http://127.0.0.1:${p}/health`, host: `127.0.0.1:${p}`, status: 200, body: '"service":"Tavrinel"' },
      { target: `HTTP://127.0.0.1:${p}/api/summary?x=1`, host: `127.0.0.1:${p}`, status: 200, body: '"sources":' },
      { target: `http://127.0.0.1:${p}/nowhere`, host: `127.0.0.1:${p}`, status: 404 },
      // The guard judges the Host header, not the authority in the target.
      { target: 'http://evil.example/health', host: `127.0.0.1:${p}`, status: 200 },
      { target: `http://127.0.0.1:${p}/health`, host: 'evil.example', status: 403 },
      { target: '*', host: `127.0.0.1:${p}`, status: 400 },
      { target: 'mailto:someone@example.com', host: `127.0.0.1:${p}`, status: 400 },
      { target: 'http://x/health', host: 'anything.example', port: engine.mcpPort, status: 200 },
      // An empty path is "/", which the MCP listener does not serve.
      { target: 'http://x', host: 'anything.example', port: engine.mcpPort, status: 404 },
    ];
    for (const c of cases) {
      const r = await send(c.target, c.host, c.port);
      const label = JSON.stringify(c);
      assert.match(r.text, new RegExp(`^HTTP/1\\.1 ${c.status} `), label);
      if (c.body) assert.ok(body(r).toLowerCase().includes(c.body.toLowerCase()), `${label}: ${body(r).slice(0, 80)}`);
      if (c.status === 200 && !c.port) assert.match(r.text, /content-security-policy: /i, label);
    }
  });

  test('MCP guard: /health free, token then origin allow-list', async () => {
    const cases = [
      { path: '/health', auth: false, origin: 'http://evil.example', status: 200 },
      { path: '/health?x=1', auth: false, status: 200 },
      { path: '/health/', auth: false, status: 401 },
      { path: '/mcp', method: 'POST', auth: false, status: 401 },
      { path: '/mcp', method: 'OPTIONS', auth: false, origin: 'https://chatgpt.com', status: 401 },
      { path: '/mcp', method: 'POST', auth: true, origin: `http://localhost:${engine.uiPort}`, status: 403 },
      { path: '/mcp', method: 'POST', auth: true, origin: 'https://chatgpt.com', status: 200 },
      { path: '/mcp', method: 'POST', auth: true, origin: 'https://chat.openai.com', status: 200 },
      { path: '/mcp', method: 'POST', auth: true, status: 200 },
    ];
    for (const c of cases) {
      const headers = { 'Content-Type': 'application/json', ...(c.origin ? { Origin: c.origin } : {}) };
      const res = await engine.request(c.path, {
        listener: 'mcp', method: c.method ?? 'GET', auth: c.auth, headers, host: 'anything.example',
        body: c.method === 'POST' ? '{"jsonrpc":"2.0","id":1,"method":"ping"}' : undefined,
      });
      const label = JSON.stringify(c);
      assert.equal(res.status, c.status, label);
      assertNoSecurityHeaders(res, label);
      if (c.status === 401) {
        assert.equal(res.headers['www-authenticate'], 'Bearer realm="Tavrinel"', label);
        assert.deepEqual(res.json(), { error: 'A Tavrinel connection token is required' });
      }
    }
    const health = await engine.request('/health', { listener: 'mcp', auth: false });
    assert.deepEqual(health.json(), { service: 'Tavrinel', status: 'online' });
  });
});

describe('HTTP framing', () => {
  let engine;
  before(async () => { engine = await startEngine(); });
  after(async () => { await engine?.stop(); });

  const hostLine = () => `Host: 127.0.0.1:${engine.uiPort}\r\n`;
  const responses = (text) => text.split(/(?=HTTP\/1\.[01] \d{3} )/).filter((s) => s.startsWith('HTTP/'));

  test('HTTP/1.0 is answered and closed unless it asks to be kept alive', async () => {
    const plain = await rawExchange(engine.uiPort, `GET /health HTTP/1.0\r\n${hostLine()}\r\n`);
    assert.match(plain.text, /^HTTP\/1\.0 200 OK\r\n/);
    assert.match(plain.text, /"service":"Tavrinel"/);
    assert.equal(plain.closed, true);

    const kept = await rawExchange(engine.uiPort,
      `GET /health HTTP/1.0\r\n${hostLine()}Connection: keep-alive\r\n\r\n`,
      { timeoutMs: 1000 });
    assert.match(kept.text, /^HTTP\/1\.0 200 OK\r\n/i);
    assert.match(kept.text, /connection: keep-alive/i);
    assert.equal(kept.closed, false);
  });

  test('pipelined keep-alive requests are answered in order on one connection', async () => {
    const batch = `GET /health HTTP/1.1\r\n${hostLine()}\r\n`
      + `GET /nowhere HTTP/1.1\r\n${hostLine()}\r\n`
      + `POST /health HTTP/1.1\r\n${hostLine()}Content-Length: 0\r\n\r\n`
      + `GET /health HTTP/1.1\r\n${hostLine()}Connection: close\r\n\r\n`;
    const r = await rawExchange(engine.uiPort, batch);
    const statuses = responses(r.text).map((s) => s.split(' ')[1]);
    assert.deepEqual(statuses, ['200', '404', '405', '200']);
    assert.equal(r.closed, true);
  });

  test('a large upload is read whole and the next request on the connection still parses', async (t) => {
    // A worker that never answers keeps the source folder in place while we look.
    const quiet = await startEngine({ worker: path.join(repoRoot, 'tests/fixtures/silent_worker.py') });
    t.after(() => quiet.stop());
    const file = randomBytes(3 * 1024 * 1024 + 17);
    const boundary = 'xYzBoundary42';
    const body = Buffer.concat([
      Buffer.from(`--${boundary}\r\nContent-Disposition: form-data; name="file"; filename="big.txt"\r\n\r\n`),
      file,
      Buffer.from(`\r\n--${boundary}--\r\n`),
    ]);
    const quietHost = `Host: 127.0.0.1:${quiet.uiPort}\r\n`;
    const head = `POST /api/upload HTTP/1.1\r\n${quietHost}Authorization: Bearer ${quiet.token}\r\n`
      + `Content-Type: multipart/form-data; boundary=${boundary}\r\nContent-Length: ${body.length}\r\n\r\n`;
    const next = `GET /health HTTP/1.1\r\n${quietHost}Connection: close\r\n\r\n`;
    const r = await rawExchange(quiet.uiPort, Buffer.concat([Buffer.from(head), body, Buffer.from(next)]),
      { timeoutMs: 15000 });
    const answers = responses(r.text);
    assert.deepEqual(answers.map((s) => s.split(' ')[1]), ['200', '200']);
    const sourceId = JSON.parse(answers[0].slice(answers[0].indexOf('{'), answers[0].lastIndexOf('}') + 1)).source_id;
    const stored = await readFile(path.join(quiet.dataDir, 'sources', sourceId, 'source.txt'));
    assert.ok(stored.equals(file), 'stored bytes equal the upload');
  });

  test('empty lines before a request line are ignored, also between pipelined requests', async () => {
    const r = await rawExchange(engine.uiPort,
      `\r\n\r\nGET /health HTTP/1.1\r\n${hostLine()}\r\n`
      + `\nPOST /health HTTP/1.1\r\n${hostLine()}Content-Length: 0\r\n\r\n`
      + `\r\nGET /health HTTP/1.1\r\n${hostLine()}Connection: close\r\n\r\n`);
    assert.deepEqual(responses(r.text).map((s) => s.split(' ')[1]), ['200', '405', '200']);
    assert.equal(r.closed, true);
  });

  test('a transfer coding other than a lone chunked gets 501, and its body is never read as a request', async () => {
    const post = (coding, rest) => `POST /health HTTP/1.1\r\n${hostLine()}Transfer-Encoding: ${coding}\r\n\r\n${rest}`;
    // What the body would be parsed as, if it were taken for the next request.
    const smuggled = `GET /nowhere HTTP/1.1\r\n${hostLine()}\r\n`;
    for (const coding of ['identity', 'gzip, chunked', 'chunked, gzip', 'x-custom']) {
      const r = await rawExchange(engine.uiPort, post(coding, smuggled));
      const all = responses(r.text);
      assert.equal(all.length, 1, `${coding}: ${r.text}`);
      assert.match(all[0], /^HTTP\/1\.1 501 /, coding);
      assert.match(all[0], /connection: close/i, coding);
      assert.equal(r.closed, true, coding);
    }
    // A lone chunked, in any letter case and with empty list elements, is read as usual.
    const chunked = await rawExchange(engine.mcpPort,
      `POST /mcp HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer ${engine.token}\r\nContent-Type: application/json\r\n`
      + 'Transfer-Encoding: , Chunked\r\nConnection: close\r\n\r\n'
      + '28\r\n{"jsonrpc":"2.0","id":1,"method":"ping"}\r\n0\r\n\r\n');
    assert.match(chunked.text, /^HTTP\/1\.1 200 /);
    assert.match(chunked.text, /"result":\{\}/);
  });

  test('a connection opening with the HTTP/2 preface is closed unanswered', async () => {
    const r = await rawExchange(engine.uiPort, 'PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n');
    assert.equal(r.text, '');
    assert.equal(r.closed, true);
  });

  test('a body the handler does not read closes the connection after the answer', async () => {
    const r = await rawExchange(engine.uiPort,
      `POST /health HTTP/1.1\r\n${hostLine()}Content-Length: 10\r\n\r\n0123456789`
      + `GET /health HTTP/1.1\r\n${hostLine()}\r\n`);
    const all = responses(r.text);
    assert.equal(all.length, 1);
    assert.match(all[0], /^HTTP\/1\.1 405 /);
    assert.match(all[0], /connection: close/i);
    assert.equal(r.closed, true);
  });

  test('100 Continue only when the handler reads the body', async () => {
    const p = engine.mcpPort;
    const auth = `Authorization: Bearer ${engine.token}\r\n`;
    // POST /mcp reads its body: the engine asks for it, then answers.
    const reads = await rawExchange(p,
      `POST /mcp HTTP/1.1\r\nHost: x\r\n${auth}Content-Type: application/json\r\n`
      + 'Content-Length: 40\r\nExpect: 100-continue\r\n\r\n',
      { until: (t) => t.includes('100 Continue'), timeoutMs: 10000 });
    assert.match(reads.text, /^HTTP\/1\.1 100 Continue\r\n\r\n/);
    // Without the token the guard answers at once and never asks for the body.
    const refused = await rawExchange(p,
      'POST /mcp HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n'
      + 'Content-Length: 40\r\nExpect: 100-continue\r\n\r\n', { timeoutMs: 10000 });
    assert.match(refused.text, /^HTTP\/1\.1 401 /);
    assert.equal(refused.text.includes('100 Continue'), false);
  });

  test('body limits: 2 MiB for JSON on both routers, far more for uploads on the UI router', async () => {
    const limit = 2 * 1024 * 1024;
    const padded = (size) => {
      const head = '{"jsonrpc":"2.0","id":1,"method":"ping","pad":"';
      return head + 'x'.repeat(size - head.length - 2) + '"}';
    };
    const mcp = (body) => engine.request('/mcp', {
      listener: 'mcp', method: 'POST', headers: { 'Content-Type': 'application/json' }, body,
    });
    const atLimit = await mcp(padded(limit));
    assert.equal(atLimit.status, 200);
    const over = await mcp(padded(limit + 1));
    assert.equal(over.status, 413);
    assert.equal(over.text, 'Failed to buffer the request body: length limit exceeded');

    // JSON bodies are held whole, so the UI router reads them under the same 2 MiB.
    const searchBody = (size) => {
      const head = '{"query":"x","keyword_only":true,"pad":"';
      return head + 'y'.repeat(size - head.length - 2) + '"}';
    };
    const search = (body) => engine.request('/api/search', {
      method: 'POST', headers: { 'Content-Type': 'application/json' }, body,
    });
    assert.equal((await search(searchBody(limit))).status, 200);
    const searchOver = await search(searchBody(limit + 1));
    assert.equal(searchOver.status, 413);
    assert.equal(searchOver.text, 'Failed to buffer the request body: length limit exceeded');

    // A declared length past the UI limit (4 GiB + 1 MiB) is refused before any of it is sent.
    const huge = await rawExchange(engine.uiPort,
      `POST /api/search HTTP/1.1\r\nHost: 127.0.0.1:${engine.uiPort}\r\nAuthorization: Bearer ${engine.token}\r\n`
      + 'Content-Type: application/json\r\nContent-Length: 4296015873\r\n\r\n');
    assert.match(huge.text, /^HTTP\/1\.1 413 /);
    assert.match(huge.text, /\r\n\r\nFailed to buffer the request body: length limit exceeded$/);
  });

  test('a chunked body over the limit is refused while it streams', async () => {
    const chunk = 'x'.repeat(64 * 1024);
    const chunks = Array.from({ length: 33 }, () => `${(chunk.length).toString(16)}\r\n${chunk}\r\n`).join('');
    const r = await rawExchange(engine.mcpPort,
      `POST /mcp HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer ${engine.token}\r\n`
      + `Content-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n${chunks}0\r\n\r\n`);
    assert.match(r.text, /^HTTP\/1\.1 413 /);
  });
});
