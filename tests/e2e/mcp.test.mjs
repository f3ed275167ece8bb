// The MCP tool server through real peers: the official SDK client over
// standard input and output and over Streamable HTTP against a small ingested
// collection, plus raw JSON-RPC exchanges for what the SDK would hide.
import { test, describe, before, after } from 'node:test';
import assert from 'node:assert/strict';
import path from 'node:path';
import zlib from 'node:zlib';

import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StdioClientTransport } from '@modelcontextprotocol/sdk/client/stdio.js';
import { StreamableHTTPClientTransport } from '@modelcontextprotocol/sdk/client/streamableHttp.js';

import { engineBinary, repoRoot, runEngine, startEngine } from './helpers/engine.mjs';

const WORKER = path.join(repoRoot, 'worker/media_worker.py');
const TOOL_NAMES = ['capabilities', 'list_sources', 'search', 'fetch', 'neighbors', 'collection_coverage'];

// ---------------------------------------------------------------- fixtures

function crc32(bytes) {
  let crc = 0xffffffff;
  for (const byte of bytes) {
    crc ^= byte;
    for (let k = 0; k < 8; k++) crc = (crc >>> 1) ^ (0xedb88320 & -(crc & 1));
  }
  return (crc ^ 0xffffffff) >>> 0;
}

// A small RGB picture: a red square on blue.
function pngImage(size = 32) {
  const rows = [];
  for (let y = 0; y < size; y++) {
    const row = Buffer.alloc(1 + size * 3);
    for (let x = 0; x < size; x++) {
      const inside = x > size / 4 && x < (3 * size) / 4 && y > size / 4 && y < (3 * size) / 4;
      row.set(inside ? [220, 30, 30] : [20, 40, 200], 1 + x * 3);
    }
    rows.push(row);
  }
  const chunk = (type, data) => {
    const length = Buffer.alloc(4);
    length.writeUInt32BE(data.length);
    const body = Buffer.concat([Buffer.from(type, 'latin1'), data]);
    const crc = Buffer.alloc(4);
    crc.writeUInt32BE(crc32(body));
    return Buffer.concat([length, body, crc]);
  };
  const header = Buffer.alloc(13);
  header.writeUInt32BE(size, 0);
  header.writeUInt32BE(size, 4);
  header.set([8, 2, 0, 0, 0], 8);
  return Buffer.concat([
    Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]),
    chunk('IHDR', header),
    chunk('IDAT', zlib.deflateSync(Buffer.concat(rows))),
    chunk('IEND', Buffer.alloc(0)),
  ]);
}

// One second of a 440 Hz tone, 8 kHz mono 16-bit PCM.
function wavTone(seconds = 1, rate = 8000) {
  const samples = seconds * rate;
  const data = Buffer.alloc(samples * 2);
  for (let i = 0; i < samples; i++) data.writeInt16LE(Math.round(8000 * Math.sin((2 * Math.PI * 440 * i) / rate)), i * 2);
  const head = Buffer.alloc(44);
  head.write('RIFF', 0, 'latin1');
  head.writeUInt32LE(36 + data.length, 4);
  head.write('WAVEfmt ', 8, 'latin1');
  head.writeUInt32LE(16, 16);
  head.writeUInt16LE(1, 20);
  head.writeUInt16LE(1, 22);
  head.writeUInt32LE(rate, 24);
  head.writeUInt32LE(rate * 2, 28);
  head.writeUInt16LE(2, 32);
  head.writeUInt16LE(16, 34);
  head.write('data', 36, 'latin1');
  head.writeUInt32LE(data.length, 40);
  return Buffer.concat([head, data]);
}

async function upload(engine, filename, content) {
  const boundary = 'tavrinel-mcp-boundary';
  const head = `--${boundary}\r\nContent-Disposition: form-data; name="file"; filename="${filename}"\r\n` +
    'Content-Type: application/octet-stream\r\n\r\n';
  const body = Buffer.concat([Buffer.from(head), Buffer.from(content), Buffer.from(`\r\n--${boundary}--\r\n`)]);
  const res = await engine.request('/api/upload', {
    method: 'POST', headers: { 'Content-Type': `multipart/form-data; boundary=${boundary}` }, body,
  });
  assert.equal(res.status, 200, res.text);
  return res.json().source_id;
}

async function waitUntilReady(engine, ids, timeoutMs = 60000) {
  const deadline = Date.now() + timeoutMs;
  for (;;) {
    const sources = (await engine.request('/api/sources')).json();
    const pending = ids.filter((id) => sources.find((s) => s.id === id)?.status !== 'ready');
    const failed = sources.filter((s) => ids.includes(s.id) && s.status === 'failed');
    assert.deepEqual(failed, [], 'an upload failed to ingest');
    if (pending.length === 0) return;
    if (Date.now() > deadline) throw new Error(`still not ready: ${pending}\n${engine.stdout()}`);
    await new Promise((r) => setTimeout(r, 100));
  }
}

// The raw JSON-RPC answer of POST /mcp for one body.
async function postMcp(engine, body, { headers = { 'Content-Type': 'application/json' }, auth } = {}) {
  return engine.request('/mcp', {
    listener: 'mcp', method: 'POST', headers, auth, body: typeof body === 'string' ? body : JSON.stringify(body),
  });
}

// ---------------------------------------------------------------- the tools through the SDK

// Runs every tool through a connected SDK client; shared by both transports.
async function exerciseTools(client, sourceIds) {
  const info = client.getServerVersion();
  assert.deepEqual(info, { name: 'tavrinel', version: '0.2.1' });
  assert.match(client.getInstructions(), /^Tavrinel retrieves evidence/);

  const { tools } = await client.listTools();
  assert.deepEqual(tools.map((t) => t.name), TOOL_NAMES);
  for (const tool of tools) {
    assert.deepEqual(tool.annotations, { readOnlyHint: true, destructiveHint: false, openWorldHint: false });
  }

  const capabilities = await client.callTool({ name: 'capabilities' });
  assert.equal(capabilities.isError, false);
  assert.equal(capabilities.structuredContent.version, '0.1.0');
  assert.equal(capabilities.structuredContent.dimensions, 768);

  const listed = await client.callTool({ name: 'list_sources', arguments: {} });
  assert.deepEqual(listed.structuredContent.items.map((s) => s.id).sort(), [...sourceIds].sort());
  assert.deepEqual(JSON.parse(listed.content[0].text), listed.structuredContent);

  const found = await client.callTool({ name: 'search', arguments: { query: 'lighthouse keeper logbook' } });
  assert.equal(found.isError, false, found.content[0].text);
  assert.equal(found.structuredContent.mode, 'hybrid');
  const textHit = found.structuredContent.matches.find((m) => m.kind === 'text');
  assert.ok(textHit, JSON.stringify(found.structuredContent));

  const keyword = await client.callTool({ name: 'search', arguments: { query: 'logbook', keyword_only: true, limit: 3 } });
  assert.equal(keyword.structuredContent.mode, 'keyword');
  assert.equal(keyword.structuredContent.matches[0].id, textHit.id);

  const text = await client.callTool({ name: 'fetch', arguments: { id: textHit.id } });
  assert.equal(text.content.length, 1);
  assert.equal(text.structuredContent.id, textHit.id);
  assert.equal(text.structuredContent.cosine, null);

  const byKind = async (kind) => {
    const hits = await client.callTool({ name: 'search', arguments: { query: 'picture tone audio image', kind, limit: 20 } });
    assert.ok(hits.structuredContent.matches.length > 0, `no ${kind} evidence`);
    return hits.structuredContent.matches[0];
  };
  const image = await client.callTool({ name: 'fetch', arguments: { id: (await byKind('image')).id } });
  assert.equal(image.isError, false, image.content[0].text);
  assert.equal(image.content[1].type, 'image');
  assert.equal(image.content[1].mimeType, 'image/jpeg');
  const jpeg = Buffer.from(image.content[1].data, 'base64');
  assert.deepEqual([...jpeg.subarray(0, 2)], [0xff, 0xd8]);

  const audio = await client.callTool({ name: 'fetch', arguments: { id: (await byKind('audio')).id } });
  assert.equal(audio.isError, false, audio.content[0].text);
  assert.equal(audio.content[1].type, 'audio');
  assert.equal(audio.content[1].mimeType, 'audio/wav');
  assert.equal(Buffer.from(audio.content[1].data, 'base64').subarray(0, 4).toString('latin1'), 'RIFF');

  const near = await client.callTool({ name: 'neighbors', arguments: { id: textHit.id } });
  assert.deepEqual(Object.keys(near.structuredContent).sort(), ['matches', 'note']);
  assert.ok(near.structuredContent.matches.some((m) => m.id === textHit.id));

  const coverage = await client.callTool({ name: 'collection_coverage' });
  assert.equal(coverage.structuredContent.sources, sourceIds.length);
  assert.equal(coverage.structuredContent.ready, sourceIds.length);

  const unknown = await client.callTool({ name: 'delete_everything', arguments: {} });
  assert.equal(unknown.isError, true);
  assert.deepEqual(unknown.content, [{ type: 'text', text: 'Unknown tool' }]);
  const missing = await client.callTool({ name: 'fetch', arguments: { id: 42 } });
  assert.deepEqual(missing.content, [{ type: 'text', text: 'An evidence id is required' }]);
}

describe('MCP tools over both transports', () => {
  let engine;
  let sourceIds;

  before(async () => {
    engine = await startEngine();
    sourceIds = [
      await upload(engine, 'keeper.txt', 'The lighthouse keeper wrote in the logbook every night at nine.\n'),
      await upload(engine, 'square.png', pngImage()),
      await upload(engine, 'tone.wav', wavTone()),
    ];
    await waitUntilReady(engine, sourceIds);
  });
  after(async () => engine?.stop());

  test('Streamable HTTP with the bearer token', async () => {
    const client = new Client({ name: 'tavrinel-e2e', version: '1.0.0' });
    const transport = new StreamableHTTPClientTransport(new URL(engine.mcpUrl), {
      requestInit: { headers: { Authorization: `Bearer ${engine.token}` } },
    });
    await client.connect(transport);
    try {
      await exerciseTools(client, sourceIds);
    } finally {
      await client.close();
    }
  });

  test('standard input and output of a spawned engine', async () => {
    const transport = new StdioClientTransport({
      command: engineBinary(),
      args: ['--stdio', '--data-dir', engine.dataDir, '--python', '/usr/bin/python3', '--worker', WORKER],
      stderr: 'pipe',
    });
    const client = new Client({ name: 'tavrinel-e2e', version: '1.0.0' });
    await client.connect(transport);
    try {
      await exerciseTools(client, sourceIds);
      // Concurrent calls are all answered, matched by id.
      const many = await Promise.all(
        Array.from({ length: 8 }, (_, i) => client.callTool({ name: i % 2 ? 'capabilities' : 'list_sources' })),
      );
      assert.ok(many.every((r) => r.isError === false));
    } finally {
      await client.close();
    }
  });

  test('raw POST /mcp exchanges', async () => {
    const cases = [
      [{ jsonrpc: '2.0', id: 1, method: 'ping' }, 200, '{"id":1,"jsonrpc":"2.0","result":{}}'],
      [{ jsonrpc: '1.0', id: 1, method: 'ping' }, 400,
        '{"error":{"code":-32600,"message":"Invalid request"},"id":null,"jsonrpc":"2.0"}'],
      [[{ jsonrpc: '2.0', id: 1, method: 'ping' }], 400,
        '{"error":{"code":-32600,"message":"Invalid request"},"id":null,"jsonrpc":"2.0"}'],
      [{ jsonrpc: '2.0', id: 'abc', method: 'prompts/list' }, 200,
        '{"error":{"code":-32601,"message":"Method not found"},"id":"abc","jsonrpc":"2.0"}'],
      [{ jsonrpc: '2.0', id: 2, method: 'tools/call' }, 200,
        '{"id":2,"jsonrpc":"2.0","result":{"content":[{"text":"Unknown tool","type":"text"}],"isError":true}}'],
      [{ jsonrpc: '2.0', method: 'tools/call', params: { name: 'search', arguments: { query: 'x' } } }, 202, ''],
    ];
    for (const [body, status, text] of cases) {
      const res = await postMcp(engine, body);
      assert.equal(res.status, status, JSON.stringify(body));
      assert.equal(res.text, text, JSON.stringify(body));
    }

    const list = await postMcp(engine, { jsonrpc: '2.0', id: null, method: 'tools/list' });
    assert.equal(list.headers['content-type'], 'application/json');
    assert.equal(list.json().id, null);
    assert.deepEqual(list.json().result.tools.map((t) => t.name), TOOL_NAMES);
    assert.deepEqual(Object.keys(list.json().result.tools[0]), ['annotations', 'description', 'inputSchema', 'name']);

    // Keys of a tool result come in ascending order, media items included.
    const image = (await postMcp(engine, {
      jsonrpc: '2.0', id: 3, method: 'tools/call', params: { name: 'search', arguments: { query: 'picture', kind: 'image' } },
    })).json().result.structuredContent.matches[0];
    const fetched = await postMcp(engine, { jsonrpc: '2.0', id: 4, method: 'tools/call', params: { name: 'fetch', arguments: { id: image.id } } });
    assert.deepEqual(Object.keys(fetched.json().result), ['content', 'isError', 'structuredContent']);
    assert.deepEqual(Object.keys(fetched.json().result.content[1]), ['data', 'mimeType', 'type']);

    const unauthorised = await postMcp(engine, { jsonrpc: '2.0', id: 5, method: 'ping' }, { auth: false });
    assert.equal(unauthorised.status, 401);
    const notJson = await postMcp(engine, '{"jsonrpc":"2.0","id":6,"method":"ping"}', { headers: { 'Content-Type': 'text/plain' } });
    assert.equal(notJson.status, 415);
    const broken = await postMcp(engine, '{"jsonrpc":');
    assert.equal(broken.status, 400);
    assert.match(broken.headers['content-type'], /^text\/plain/);
    const huge = await postMcp(engine, JSON.stringify({ jsonrpc: '2.0', id: 7, method: 'ping', pad: 'x'.repeat(2 * 1024 * 1024) }));
    assert.equal(huge.status, 413);
  });
});

// ---------------------------------------------------------------- raw standard input and output

describe('MCP over standard input and output, raw', () => {
  const initialize = JSON.stringify({
    jsonrpc: '2.0', id: 0, method: 'initialize',
    params: { protocolVersion: '2025-03-26', capabilities: {}, clientInfo: { name: 'raw', version: '1' } },
  });
  const initialized = JSON.stringify({ jsonrpc: '2.0', method: 'notifications/initialized' });
  const stdio = (lines) => runEngine({ stdio: true, args: ['--stdio'], worker: WORKER, input: lines.map((l) => `${l}\n`).join('') });

  test('input closed before the handshake ends the engine with status 1', async () => {
    for (const lines of [[], [initialize]]) {
      const run = await stdio(lines);
      assert.equal(run.code, 1);
      assert.match(run.stderr, /^Error: MCP initialize handshake failed/);
      assert.equal(run.stdout.split('\n').filter(Boolean).length, lines.length);
    }
  });

  test('after the handshake: framework field order, defaults, failing tools, status 0', async () => {
    const requests = [
      { jsonrpc: '2.0', id: 1, method: 'tools/call', params: { name: 'capabilities' } },
      { jsonrpc: '2.0', id: 2, method: 'tools/call', params: { name: 'fetch', arguments: { id: 'missing' } } },
      { jsonrpc: '2.0', id: 3, method: 'resources/read', params: { uri: 'file:///etc/passwd' } },
      { jsonrpc: '2.0', id: 4, method: 'prompts/list' },
      { jsonrpc: '2.0', id: 5, method: 'tools/call', params: { name: 'search', arguments: { query: '   ' } } },
    ].map((r) => JSON.stringify(r));
    const run = await stdio([initialize, initialized, ...requests, 'not json']);
    assert.equal(run.code, 0, run.stderr);
    // Nothing but whole JSON-RPC lines on standard output.
    const lines = run.stdout.split('\n');
    assert.equal(lines.pop(), '');
    const answers = lines.map((line) => JSON.parse(line));
    assert.ok(answers.every((a) => a.jsonrpc === '2.0'));
    assert.ok(lines[0].startsWith('{"jsonrpc":"2.0","id":0,"result":{"protocolVersion":"2025-03-26","capabilities":{"tools":{}},"serverInfo":{"name":"tavrinel","version":"0.2.1"},"instructions":'));
    const byId = new Map(lines.map((line) => [JSON.parse(line).id, line]));
    assert.ok(byId.get(1).startsWith('{"jsonrpc":"2.0","id":1,"result":{"content":[{"type":"text","text":"{\\"dimensions\\":768,'));
    assert.ok(byId.get(1).endsWith('"isError":false}}'));
    assert.equal(byId.get(2), '{"jsonrpc":"2.0","id":2,"result":{"content":[{"type":"text","text":"Evidence is unavailable or source was deleted"}],"isError":true}}');
    assert.equal(byId.get(3), '{"jsonrpc":"2.0","id":3,"error":{"code":-32601,"message":"resources/read"}}');
    assert.equal(byId.get(4), '{"jsonrpc":"2.0","id":4,"result":{"prompts":[]}}');
    assert.equal(byId.get(5), '{"jsonrpc":"2.0","id":5,"result":{"content":[{"type":"text","text":"Search needs 1\u20132,000 characters"}],"isError":true}}');
    assert.equal(byId.get(null), '{"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"Parse error"}}');
    assert.equal(answers.length, 7);
  });
});

// ---------------------------------------------------------------- one answer whatever the transport

describe('MCP answers alike over HTTP and standard input and output', () => {
  // Numbers a double does not give back as written: integers beyond 64 bits,
  // an exponent, a fraction with a trailing zero.
  const ids = ['123456789012345678901234567890', '18446744073709551616', '-9223372036854775809', '1E+2', '0.10'];
  const pings = ids.map((id) => `{"jsonrpc":"2.0","id":${id},"method":"ping"}`);
  const nullArguments =
    '{"jsonrpc":"2.0","id":"null-arguments","method":"tools/call","params":{"name":"search","arguments":null}}';
  const idText = (line) => /"id":([^,]*),/.exec(line)[1];
  const toolText = (line) => JSON.parse(line).result.content[0].text;
  let http;   // the answers of POST /mcp, in the order above
  let stdio;  // { singles: lines answering one message, batch: the line answering the batch }

  before(async () => {
    const engine = await startEngine({ worker: WORKER });
    try {
      http = await Promise.all([...pings, nullArguments].map((body) => postMcp(engine, body)));
    } finally {
      await engine.stop();
    }
    const initialize = JSON.stringify({
      jsonrpc: '2.0', id: 0, method: 'initialize',
      params: { protocolVersion: '2025-03-26', capabilities: {}, clientInfo: { name: 'raw', version: '1' } },
    });
    const initialized = '{"jsonrpc":"2.0","method":"notifications/initialized"}';
    const run = await runEngine({
      stdio: true, args: ['--stdio'], worker: WORKER,
      input: [initialize, initialized, ...pings, nullArguments, `[${pings.join(',')}]`].map((l) => `${l}\n`).join(''),
    });
    assert.equal(run.code, 0, run.stderr);
    const lines = run.stdout.split('\n').filter(Boolean).slice(1);
    stdio = { singles: lines.filter((l) => !l.startsWith('[')), batch: lines.find((l) => l.startsWith('[')) };
  });

  test('a number id comes back with the digits it was sent with', () => {
    assert.deepEqual(http.slice(0, ids.length).map((res) => [res.status, res.text]),
      ids.map((id) => [200, `{"id":${id},"jsonrpc":"2.0","result":{}}`]));
    const pingAnswers = stdio.singles.filter((line) => !line.includes('null-arguments'));
    assert.deepEqual(pingAnswers.sort(), ids.map((id) => `{"jsonrpc":"2.0","id":${id},"result":{}}`).sort());
    assert.deepEqual(stdio.batch.slice(1, -1).split('},{').map(idText).sort(), [...ids].sort());
  });

  test('search with null arguments is refused with the same text', () => {
    const expected = 'invalid type: null, expected struct Search';
    assert.equal(toolText(http.at(-1).text), expected);
    assert.equal(toolText(stdio.singles.find((line) => line.includes('null-arguments'))), expected);
  });
});
