// Raw HTTP/1.1 requests at the edges of the connection code: trailers and chunk
// lines, bodies past their limits or that stop coming, faulty framing, and an
// exception thrown inside a handler. Every request must get an answer, and no
// upload may leave its staged file.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { readdir, readFile } from 'node:fs/promises';
import net from 'node:net';
import path from 'node:path';

import { engineBinary, rawExchange, repoRoot, startEngine } from './helpers/engine.mjs';
import { until } from './helpers/until.mjs';

const silentWorker = path.join(repoRoot, 'tests/fixtures/silent_worker.py');

// What is left in the data directory's `incoming` folder (none when it is absent).
async function staged(dataDir) {
  try {
    return await readdir(path.join(dataDir, 'incoming'));
  } catch (e) {
    if (e.code === 'ENOENT') return [];
    throw e;
  }
}

async function noStagedFileLeft(dataDir) {
  let left = [];
  await until(async () => { left = await staged(dataDir); return left.length === 0; },
    () => `an empty incoming folder, found ${left.join(', ')}`);
}

// The peak resident set of a process, in bytes.
async function peakRss(pid) {
  const status = await readFile(`/proc/${pid}/status`, 'utf8');
  return Number(/VmHWM:\s+(\d+) kB/.exec(status)[1]) * 1024;
}

const statusOf = (text) => Number(text.split(' ')[1]);

function chunked(pieces, trailer = '') {
  return pieces.map((p) => `${Buffer.byteLength(p).toString(16)}\r\n${p}\r\n`).join('') + `0\r\n${trailer}\r\n`;
}

function multipart(boundary, name, content) {
  return `--${boundary}\r\nContent-Disposition: form-data; name="file"; filename="${name}"\r\n`
    + `Content-Type: text/plain\r\n\r\n${content}\r\n--${boundary}--\r\n`;
}

describe('request bounds and framing', () => {
  let engine;
  before(async () => { engine = await startEngine({ worker: silentWorker }); });
  after(async () => { await engine?.stop(); });

  const ui = () => `Host: 127.0.0.1:${engine.uiPort}\r\nAuthorization: Bearer ${engine.token}\r\n`;
  const mcp = () => `Host: 127.0.0.1:${engine.mcpPort}\r\nAuthorization: Bearer ${engine.token}\r\n`;
  const search = (head, body) => `POST /api/search HTTP/1.1\r\n${head}Content-Type: application/json\r\n${body}`;
  const chunkedSearch = (chunks) => search(ui(), `Transfer-Encoding: chunked\r\n\r\n${chunks}`);
  const ping = '{"jsonrpc":"2.0","id":1,"method":"ping"}';

  test('trailers count against the header limit', async () => {
    const query = '{"query":"zebras","keyword_only":true}';
    const cases = [
      { label: 'a small trailer', trailer: 'X-Check: 1\r\n', status: 200, close: true },
      { label: 'one field of 66,000 bytes', trailer: `X: ${'a'.repeat(66000)}\r\n`, status: 431 },
      { label: 'many fields past 64 KiB', trailer: `X-Pad: ${'b'.repeat(1000)}\r\n`.repeat(70), status: 431 },
      // More than the limit on the way, never terminated: refused without waiting for the end.
      { label: 'an unterminated trailer', trailer: `X: ${'c'.repeat(70000)}`, status: 431, open: true },
    ];
    for (const c of cases) {
      let request = search(ui(), `${c.close ? 'Connection: close\r\n' : ''}Transfer-Encoding: chunked\r\n\r\n`
        + chunked([query], c.trailer));
      if (c.open) request = request.slice(0, -2);
      const r = await rawExchange(engine.uiPort, request, { timeoutMs: 10000 });
      assert.equal(statusOf(r.text), c.status, `${c.label}: ${r.text.slice(0, 200)}`);
      if (c.status === 431) assert.equal(r.closed, true, c.label);
    }
    // The engine still answers on a fresh connection.
    assert.equal((await engine.request('/health')).status, 200);
  });

  test('chunk lines count against the header limit, however they arrive', async () => {
    const query = '{"query":"zebras","keyword_only":true}';
    const size = query.length.toString(16);
    const line = (ext) => `${size}${ext ? `;${ext}` : ''}\r\n${query}\r\n`;
    // The whole request goes in one write, so the parser meets every line complete.
    const cases = [
      { label: 'a short extension', body: `${line('a=b')}0\r\n\r\n`, status: 200 },
      { label: 'an extension of 30,000 bytes', body: `${line(`x=${'a'.repeat(30000)}`)}0\r\n\r\n`, status: 200 },
      { label: 'an extension of 70,000 bytes', body: `${line(`x=${'a'.repeat(70000)}`)}0\r\n\r\n`, status: 431 },
      { label: 'an extension of 120,000 bytes', body: `${line(`x=${'a'.repeat(120000)}`)}0\r\n\r\n`, status: 431 },
      { label: 'a size of 70,000 digits', body: `${'0'.repeat(70000)}${line('')}0\r\n\r\n`, status: 431 },
      { label: 'a last chunk with an extension of 70,000 bytes', body: `${line('')}0;x=${'a'.repeat(70000)}\r\n\r\n`, status: 431 },
      {
        label: 'extensions of 40,000 bytes on two lines',
        body: `${line(`x=${'a'.repeat(40000)}`)}${line(`y=${'b'.repeat(40000)}`)}0\r\n\r\n`,
        status: 431,
      },
      {
        label: 'an extension and a trailer of 40,000 bytes each',
        body: `${line(`x=${'a'.repeat(40000)}`)}0\r\nX-Pad: ${'c'.repeat(40000)}\r\n\r\n`,
        status: 431,
      },
    ];
    for (const c of cases) {
      const r = await rawExchange(engine.uiPort, search(ui(), `Connection: close\r\nTransfer-Encoding: chunked\r\n\r\n${c.body}`),
        { timeoutMs: 10000 });
      assert.equal(statusOf(r.text), c.status, `${c.label}: ${r.text.slice(0, 200)}`);
      assert.equal(r.closed, true, c.label);
    }
  });

  test('a body that stops coming gets 408 before the connection closes', { timeout: 120000 }, async () => {
    const boundary = 'stalledBoundary5';
    const upload = multipart(boundary, 'notes.txt', 'x'.repeat(100000));
    const uploadHead = `POST /api/upload HTTP/1.1\r\n${ui()}Content-Type: multipart/form-data; boundary=${boundary}\r\n`;
    const cases = [
      { label: 'a declared body that never comes', port: engine.uiPort, data: search(ui(), 'Content-Length: 100\r\n\r\n') },
      { label: 'a body that stops half-way', port: engine.uiPort, data: search(ui(), 'Content-Length: 100\r\n\r\n{"query":') },
      { label: 'a chunked body that stops after a chunk', port: engine.uiPort, data: chunkedSearch('9\r\n{"query":\r\n') },
      {
        label: 'a JSON-RPC body that never comes',
        port: engine.mcpPort,
        data: `POST /mcp HTTP/1.1\r\n${mcp()}Content-Type: application/json\r\nContent-Length: 40\r\n\r\n`,
      },
      {
        label: 'an upload that stops half-way',
        port: engine.uiPort,
        data: `${uploadHead}Content-Length: ${upload.length}\r\n\r\n${upload.slice(0, 50000)}`,
      },
    ];
    const answers = await Promise.all(cases.map((c) => rawExchange(c.port, c.data, { timeoutMs: 60000 })));
    answers.forEach((r, i) => {
      assert.match(r.text, /^HTTP\/1\.1 408 Request Timeout\r\n/, `${cases[i].label}: ${r.text.slice(0, 200)}`);
      assert.match(r.text, /\r\nConnection: close\r\n/i, cases[i].label);
      assert.match(r.text, /\r\nContent-Length: 22\r\n(?:[^\r\n]+\r\n)*\r\nrequest body timed out$/i, cases[i].label);
      assert.equal(r.closed, true, cases[i].label);
    });
    await noStagedFileLeft(engine.dataDir);
  });

  test('a body that keeps coming, however slowly, is read whole', { timeout: 60000 }, async () => {
    // A piece every 2 seconds: longer in all than a body may go without a byte.
    const body = '{"query":"zebras","keyword_only":true}';
    const pieces = [body.slice(0, 5), body.slice(5, 12), body.slice(12, 20), body.slice(20, 28), body.slice(28, 33),
      body.slice(33, 36), body.slice(36)];
    const text = await new Promise((resolve, reject) => {
      const socket = net.connect({ host: '127.0.0.1', port: engine.uiPort });
      const chunks = [];
      const timers = [];
      socket.on('data', (c) => chunks.push(c));
      socket.on('close', () => { timers.forEach(clearTimeout); resolve(Buffer.concat(chunks).toString('latin1')); });
      socket.on('error', reject);
      socket.on('connect', () => {
        socket.write(search(ui(), `Connection: close\r\nContent-Length: ${body.length}\r\n\r\n`));
        pieces.forEach((piece, i) => timers.push(setTimeout(() => socket.write(piece), 2000 * (i + 1))));
      });
    });
    assert.match(text, /^HTTP\/1\.1 200 /, text.slice(0, 200));
    assert.match(text, /"query":"zebras"/);
  });

  test('an upload whose trailer is too long gets 431 and leaves no staged file', async () => {
    const boundary = 'trailerBoundary7';
    // No closing delimiter: the upload reads on through the end of the body and its trailer.
    const whole = multipart(boundary, 'notes.txt', 'x'.repeat(200 * 1024));
    const body = whole.slice(0, whole.lastIndexOf(`\r\n--${boundary}--`));
    for (const trailer of [`X: ${'a'.repeat(66000)}\r\n`, `X-Pad: ${'b'.repeat(4000)}\r\n`.repeat(20)]) {
      const r = await rawExchange(engine.uiPort,
        `POST /api/upload HTTP/1.1\r\n${ui()}Content-Type: multipart/form-data; boundary=${boundary}\r\n`
        + `Transfer-Encoding: chunked\r\n\r\n${chunked([body.slice(0, 100000), body.slice(100000)], trailer)}`,
        { timeoutMs: 10000 });
      assert.equal(statusOf(r.text), 431, r.text.slice(0, 200));
      assert.equal(r.closed, true);
      await noStagedFileLeft(engine.dataDir);
    }
  });

  test('JSON bodies on the UI listener stop at 2 MiB, before the body is read', async () => {
    const limit = 2 * 1024 * 1024;
    const refusal = /^HTTP\/1\.1 413 [^]*\r\n\r\nFailed to buffer the request body: length limit exceeded$/;
    const body = `{"query":"zebras"${' '.repeat(3 * 1024 * 1024)}}`;
    // Warm the refusal's path up on every engine thread (the same declared
    // length, none of the body sent), so that the peak below is the body's alone.
    await Promise.all(Array.from({ length: 16 }, () => rawExchange(engine.uiPort,
      search(ui(), `Content-Length: ${body.length}\r\n\r\n`), { until: (t) => t.includes('exceeded') })));
    const peakBefore = await peakRss(engine.process.pid);
    const declared = await rawExchange(engine.uiPort,
      search(ui(), `Content-Length: ${body.length}\r\n\r\n${body}`), { timeoutMs: 10000 });
    assert.match(declared.text, refusal);
    // Reading the body whole would have raised the peak by its size at least.
    const growth = (await peakRss(engine.process.pid)) - peakBefore;
    assert.ok(growth < 3 * 1024 * 1024, `peak RSS grew by ${growth} bytes`);

    // Without a declared length the read ends at the first chunk past the limit.
    const pieces = Array.from({ length: 48 }, () => ' '.repeat(64 * 1024));
    const streamed = await rawExchange(engine.uiPort, chunkedSearch(chunked(['{"query":"zebras"', ...pieces, '}'])),
      { timeoutMs: 10000 });
    assert.match(streamed.text, refusal);

    // Exactly the limit is still read.
    const frame = '{"query":"zebras","keyword_only":true,"pad":""}';
    const exact = `${frame.slice(0, -2)}${'p'.repeat(limit - frame.length)}"}`;
    assert.equal(exact.length, limit);
    const atLimit = await engine.request('/api/search', {
      method: 'POST', headers: { 'Content-Type': 'application/json' }, body: exact,
    });
    assert.equal(atLimit.status, 200, atLimit.text.slice(0, 200));
  });

  test('RFC 9112 framing faults', async () => {
    const uiHost = () => `Host: 127.0.0.1:${engine.uiPort}\r\n`;
    const cases = [
      { label: 'two Host fields (UI)', port: 'ui', data: () => `GET /health HTTP/1.1\r\n${uiHost()}${uiHost()}Connection: close\r\n\r\n`, status: 400 },
      { label: 'two Host fields (MCP)', port: 'mcp', data: () => 'GET /health HTTP/1.1\r\nHost: a\r\nHost: a\r\nConnection: close\r\n\r\n', status: 400 },
      { label: 'HTTP/1.1 without Host (UI)', port: 'ui', data: () => 'GET /health HTTP/1.1\r\nConnection: close\r\n\r\n', status: 400 },
      { label: 'HTTP/1.1 without Host (MCP)', port: 'mcp', data: () => 'GET /health HTTP/1.1\r\nConnection: close\r\n\r\n', status: 400 },
      { label: 'HTTP/1.0 without Host (MCP)', port: 'mcp', data: () => 'GET /health HTTP/1.0\r\n\r\n', status: 200, closed: true },
      {
        label: 'HTTP/1.0 with chunked framing is answered, then closed',
        port: 'mcp',
        data: () => `POST /mcp HTTP/1.0\r\n${mcp()}Content-Type: application/json\r\nConnection: keep-alive\r\n`
          + `Transfer-Encoding: chunked\r\n\r\n${chunked([ping])}`,
        status: 200,
        closed: true,
      },
      {
        label: 'a chunk size of 2^64 - 1',
        port: 'ui',
        data: () => chunkedSearch('ffffffffffffffff\r\n{"query":"zebras"}'),
        status: 400,
        closed: true,
      },
      {
        label: 'a chunk size past the MCP limit',
        port: 'mcp',
        data: () => `POST /mcp HTTP/1.1\r\n${mcp()}Content-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n`
          + `300000\r\n${ping}`,
        status: 413,
        closed: true,
      },
      { label: 'chunk lines ending in a bare LF', port: 'ui', data: () => chunkedSearch('12\n{"query":"zebras"}\n0\n\n'), status: 400, closed: true },
      { label: 'a bare LF after the last chunk', port: 'ui', data: () => chunkedSearch('0\n'), status: 400, closed: true },
      {
        label: 'a trailer field ending in a bare LF',
        port: 'ui',
        data: () => chunkedSearch('12\r\n{"query":"zebras"}\r\n0\r\nX: 1\n'),
        status: 400,
        closed: true,
      },
    ];
    for (const c of cases) {
      const port = c.port === 'ui' ? engine.uiPort : engine.mcpPort;
      // "At once": well before any of the connection's time-outs.
      const r = await rawExchange(port, c.data(), { timeoutMs: 5000 });
      assert.equal(statusOf(r.text), c.status, `${c.label}: ${r.text.slice(0, 300)}`);
      if (c.closed) assert.equal(r.closed, true, `${c.label}: the connection stays open`);
    }
  });
});

describe('an exception thrown inside a handler', () => {
  let engine;
  before(async () => {
    engine = await startEngine({
      worker: silentWorker, binary: path.join(path.dirname(engineBinary()), 'tavrinel-fault-probe'),
    });
  });
  after(async () => { await engine?.stop(); });

  test('is answered with 500, closes the connection and removes the staged upload', async () => {
    const boundary = 'probeBoundary3';
    const body = multipart(boundary, 'big.txt', 'z'.repeat(1024 * 1024));
    const head = `POST /api/upload HTTP/1.1\r\nHost: 127.0.0.1:${engine.uiPort}\r\nAuthorization: Bearer ${engine.token}\r\n`
      + `Content-Type: multipart/form-data; boundary=${boundary}\r\n`;
    for (const framing of [`Content-Length: ${body.length}\r\n\r\n${body}`,
      `Transfer-Encoding: chunked\r\n\r\n${chunked([body.slice(0, 500000), body.slice(500000)])}`]) {
      const r = await rawExchange(engine.uiPort, `${head}X-Tavrinel-Fault-Probe: 1\r\n${framing}`, { timeoutMs: 10000 });
      assert.match(r.text, /^HTTP\/1\.1 500 Internal Server Error\r\n/);
      assert.match(r.text, /connection: close/i);
      assert.equal(r.closed, true);
      await noStagedFileLeft(engine.dataDir);
    }
    // The same upload without the probe is imported as usual.
    const r = await rawExchange(engine.uiPort, `${head}Content-Length: ${body.length}\r\nConnection: close\r\n\r\n${body}`,
      { timeoutMs: 10000 });
    assert.match(r.text, /^HTTP\/1\.1 200 /);
    assert.match(r.text, /"status":"queued"/);
  });
});
