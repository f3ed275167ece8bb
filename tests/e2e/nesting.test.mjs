// JSON nested far beyond the engine's nesting limit (128 levels), from every
// side that sends the engine JSON: HTTP bodies on both listeners, MCP lines on
// standard input and the cloud gateway's answers. Each is refused like any
// other malformed JSON, and the engine goes on answering.
import { test, describe, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { rm, writeFile } from 'node:fs/promises';
import path from 'node:path';

import { makeDataDir, repoRoot, runEngine, startEngine } from './helpers/engine.mjs';
import { startFakeGateway } from './fakes/gateway.mjs';
import { until } from './helpers/until.mjs';

const WORKER = path.join(repoRoot, 'worker/media_worker.py');

const arrays = (depth) => '['.repeat(depth) + ']'.repeat(depth);
const objects = (depth) => '{"a":'.repeat(depth) + '1' + '}'.repeat(depth);
// The reader's message for text whose level 129 opens at byte offset `offset`.
const tooDeepAt = (offset) => `recursion limit exceeded at line 1 column ${offset + 1}`;

describe('deeply nested request bodies', () => {
  let engine;
  before(async () => { engine = await startEngine({ worker: WORKER }); });
  after(async () => { await engine.stop(); });

  const post = (listener, target, body) => engine.request(target, {
    listener, method: 'POST', headers: { 'Content-Type': 'application/json' }, body,
  });
  const ping = async () => {
    const res = await post('mcp', '/mcp', '{"jsonrpc":"2.0","id":7,"method":"ping"}');
    assert.equal(res.status, 200, res.text);
    assert.deepEqual(res.json(), { id: 7, jsonrpc: '2.0', result: {} });
  };

  test('POST /mcp and POST /api/search refuse them as malformed JSON and keep serving', async () => {
    const idHead = '{"jsonrpc":"2.0","id":';
    const callHead = '{"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"search","arguments":';
    const cases = [
      // An id of 70,000 nested arrays: level 2 is its first bracket.
      ['mcp', '/mcp', `${idHead}${arrays(70000)},"method":"ping"}`, tooDeepAt(idHead.length + 127)],
      // Arguments of 60,000 nested objects: level 3 is their first brace.
      ['mcp', '/mcp', `${callHead}${objects(60000)}}}`, tooDeepAt(callHead.length + 126 * 5)],
      ['ui', '/api/search', arrays(40000), tooDeepAt(128)],
    ];
    for (const [listener, target, body, message] of cases) {
      const res = await post(listener, target, body);
      assert.equal(res.status, 400, `${target}: ${res.text.slice(0, 200)}`);
      assert.equal(res.text, `Failed to parse the request body as JSON: ${message}`);
      await ping();
    }
    // The limit itself is no fault: 128 levels, the message's own included.
    const atLimit = await post('mcp', '/mcp', `${idHead}${arrays(127)},"method":"ping"}`);
    assert.equal(atLimit.status, 200, atLimit.text);
    assert.deepEqual(atLimit.json().id, JSON.parse(arrays(127)));
    assert.equal(engine.process.exitCode, null);
  });
});

test('MCP over standard input: a tools/call line nested too deep is a parse error, the next line is served', async () => {
  const lines = [
    { jsonrpc: '2.0', id: 0, method: 'initialize',
      params: { protocolVersion: '2025-03-26', capabilities: {}, clientInfo: { name: 'deep', version: '1' } } },
    { jsonrpc: '2.0', method: 'notifications/initialized' },
  ].map((m) => JSON.stringify(m));
  lines.push(`{"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"search","arguments":${objects(60000)}}}`);
  lines.push(`{"jsonrpc":"2.0","id":${arrays(70000)},"method":"ping"}`);
  lines.push('{"jsonrpc":"2.0","id":2,"method":"ping"}');
  const run = await runEngine({
    stdio: true, args: ['--stdio'], worker: WORKER, input: lines.map((l) => `${l}\n`).join(''), timeoutMs: 20000,
  });
  assert.equal(run.code, 0, `${run.signal ?? ''} ${run.stderr}`);
  const answers = run.stdout.split('\n').filter(Boolean);
  const parseError = '{"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"Parse error"}}';
  assert.equal(answers.filter((a) => a === parseError).length, 2, run.stdout.slice(0, 500));
  assert.ok(answers.includes('{"jsonrpc":"2.0","id":2,"result":{}}'), run.stdout.slice(0, 500));
  assert.equal(answers.length, 4);
});

describe('deeply nested gateway answers', () => {
  let gateway;
  let engine;
  before(async () => {
    gateway = await startFakeGateway();
    const dataDir = await makeDataDir();
    await writeFile(path.join(dataDir, 'cloud-device.json'), gateway.configText());
    engine = await startEngine({
      dataDir, worker: WORKER, env: { TAVRINEL_RELAY_PAUSE_MS: '100', TAVRINEL_RELAY_RETRY_MS: '300' },
    });
  });
  after(async () => {
    await engine.stop();
    await gateway.close();
    await rm(engine.dataDir, { recursive: true, force: true });
  });

  const relay = async () => {
    const res = await engine.request('/api/cloud/status');
    assert.equal(res.status, 200, res.text);
    return res.json().relay;
  };
  const relayIs = (status) => until(async () => ((await relay()).status === status), `relay ${status}`);

  test('a poll or approve answer nested too deep fails that exchange and nothing else', async () => {
    await relayIs('online');
    const polls = [
      `{"approvals":[],"request":{"id":"R1","body":{"jsonrpc":"2.0","id":${arrays(100000)},"method":"ping"}}}`,
      `{"approvals":${arrays(100000)}}`,
    ];
    for (const body of polls) {
      gateway.setFault('poll', { status: 200, body });
      await relayIs('gateway_unreachable');
      assert.equal((await relay()).note,
        'Check deployment, network and device credentials. Local search remains available.');
      gateway.setFault('poll', null);
      await relayIs('online');
    }
    assert.ok(!gateway.results.some((r) => r.id === 'R1'), 'nothing was answered for the deep request');

    gateway.setFault('approve', { status: 200, body: `{"uid":"u1","status":${arrays(100000)}}`, times: 1 });
    const approve = await engine.request('/api/cloud/approve', {
      method: 'POST', headers: { 'Content-Type': 'application/json' }, body: '{"uid":"u1","allow":true}',
    });
    assert.equal(approve.status, 400, approve.text);
    assert.deepEqual(approve.json(), { error: `error decoding response body from url (${gateway.baseUrl}/device/approve)` });

    // Still serving: a relayed request and a local one.
    gateway.relay('R2', { jsonrpc: '2.0', id: 3, method: 'ping' });
    const posted = await gateway.resultFor('R2');
    assert.deepEqual(posted.response, { id: 3, jsonrpc: '2.0', result: {} });
    assert.equal((await engine.request('/health')).status, 200);
  });
});
