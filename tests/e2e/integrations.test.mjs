// The integrations against loopback stand-ins: the cloud relay and the
// approval routes against a fake gateway, the Google desktop sign-in against a
// fake token and userinfo endpoint, and the runtime set-up with its tool report.
import { test, describe, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { chmod, mkdir, mkdtemp, readFile, rename, rm, stat, symlink, unlink, writeFile } from 'node:fs/promises';
import os from 'node:os';
import path from 'node:path';

import { startEngine, makeDataDir } from './helpers/engine.mjs';
import { until } from './helpers/until.mjs';
import { startFakeGateway } from './fakes/gateway.mjs';
import { startFakeGoogle, s256 } from './fakes/google.mjs';

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// Short cadence for the tests; the engine's defaults are 500 ms and 5 s.
const PAUSE_MS = 100;
const RETRY_MS = 800;
const RELAY_ENV = { TAVRINEL_RELAY_PAUSE_MS: String(PAUSE_MS), TAVRINEL_RELAY_RETRY_MS: String(RETRY_MS) };

const UNREACHABLE = {
  approvals: [],
  connected: false,
  note: 'Check deployment, network and device credentials. Local search remains available.',
  status: 'gateway_unreachable',
};
const UNSUPPORTED = { content: [{ text: 'Unsupported relay method', type: 'text' }], isError: true };
const NOT_CONFIGURED = { approvals: [], connected: false, status: 'not_configured' };
const TOO_LARGE_STATUS = {
  ...UNREACHABLE, note: "The gateway's answer is too large. Local search remains available.",
};
// Past the engine's 4 MiB limit for an outbound answer.
const OVER_LIMIT = 5 * 1024 * 1024;
// A small answer of more JSON values than the engine takes (10,000).
const MANY_VALUES = JSON.stringify({ approvals: Array.from({ length: 20000 }, () => ({})) });
const CONFIG_REFUSED = 'Cloud device configuration refused; the relay waits';

// Puts a new device file in place at once, as an editor that saves by renaming
// does: a file rewritten in place can be read half written (empty, say), and
// the engine rightly logs that passing state as a reason of its own.
async function replaceFile(file, text) {
  const temporary = `${file}.${process.pid}.tmp`;
  await writeFile(temporary, text);
  await rename(temporary, file);
}

async function getJson(engine, target) {
  const res = await engine.request(target);
  assert.equal(res.status, 200, `${target}: ${res.text}`);
  return res.json();
}

async function post(engine, target, { body, contentType = 'application/json' } = {}) {
  const headers = body === undefined ? {} : { 'Content-Type': contentType };
  const res = await engine.request(target, { method: 'POST', headers, body });
  return { status: res.status, text: res.text, json: () => res.json(), headers: res.headers };
}

// Waits until the gateway has heard nothing for `quietMs` (a poll that set out
// before the configuration changed has then arrived) and returns the count of
// requests it has seen.
async function quietGateway(gateway, quietMs, timeoutMs = 15000) {
  const end = Date.now() + timeoutMs;
  let count = gateway.log.length;
  let since = Date.now();
  for (;;) {
    await sleep(40);
    if (gateway.log.length !== count) {
      count = gateway.log.length;
      since = Date.now();
    } else if (Date.now() - since >= quietMs) {
      return count;
    }
    if (Date.now() > end) throw new Error('the gateway never went quiet');
  }
}

// The engine's log lines that refuse the device file for `reason`.
const refusalLines = (engine, reason) => engine.stdout().split('\n')
  .filter((line) => line.includes(CONFIG_REFUSED) && line.endsWith(` reason=${reason}`));

function multipart(filename, content, boundary = 'tavrinel-test-boundary') {
  const head = `--${boundary}\r\nContent-Disposition: form-data; name="file"; filename="${filename}"\r\n`
    + 'Content-Type: application/octet-stream\r\n\r\n';
  return {
    body: Buffer.concat([Buffer.from(head), Buffer.from(content), Buffer.from(`\r\n--${boundary}--\r\n`)]),
    headers: { 'Content-Type': `multipart/form-data; boundary=${boundary}` },
  };
}

// An engine with the short cadence whose device file points it at `gateway`.
async function engineFor(gateway, baseUrl = gateway.baseUrl) {
  const dataDir = await makeDataDir();
  await writeFile(path.join(dataDir, 'cloud-device.json'), gateway.configText(baseUrl));
  return startEngine({ dataDir, env: RELAY_ENV });
}

const relayStatus = async (engine) => (await getJson(engine, '/api/cloud/status')).relay;
const waitForRelay = (engine, status) =>
  until(async () => {
    const relay = await relayStatus(engine);
    return relay.status === status ? relay : null;
  }, `relay status ${status}`);

describe('fresh start', () => {
  let engine;
  before(async () => { engine = await startEngine(); });
  after(async () => { await engine.stop(); });

  test('shows the initial statuses and refuses cloud actions without a device file', async () => {
    const cloud = await getJson(engine, '/api/cloud/status');
    assert.deepEqual(cloud.relay, { approvals: [], connected: false, status: 'not_configured' });
    assert.equal(cloud.configured, false);
    assert.equal(cloud.note, 'Cloud access requires this computer online and an approved assistant connection.');
    assert.match(cloud.endpoint, /^https:\/\/[^/]+\/mcp$/);
    assert.deepEqual(Object.keys(cloud), ['configured', 'endpoint', 'note', 'relay']);

    for (const body of ['{"uid": "u1", "allow": true}', '[]', '5']) {
      const approve = await post(engine, '/api/cloud/approve', { body });
      assert.equal(approve.status, 400);
      assert.deepEqual(approve.json(), { error: 'No such file or directory (os error 2)' });
    }
    const revoke = await post(engine, '/api/cloud/revoke');
    assert.equal(revoke.status, 400);
    assert.deepEqual(revoke.json(), { error: 'No such file or directory (os error 2)' });

    const runtime = await getJson(engine, '/api/runtime/status');
    assert.deepEqual(runtime.setup, { running: false, status: 'idle' });
    assert.deepEqual(Object.keys(runtime.tools), ['ffmpeg', 'ffprobe', 'pdftoppm', 'tesseract']);
    assert.equal(runtime.note,
      'The local model/runtime may require a multi-gigabyte first download. Media tools are installed separately.');
  });

  test('integration routes sit behind the token check; the OAuth callback does not', async () => {
    for (const [method, target] of [['GET', '/api/cloud/status'], ['POST', '/api/cloud/revoke'],
      ['GET', '/api/account/status'], ['POST', '/api/runtime/setup']]) {
      const res = await engine.request(target, { method, auth: false });
      assert.equal(res.status, 401, target);
    }
    const callback = await engine.request('/oauth/google/callback?state=x&code=y', { auth: false });
    assert.equal(callback.status, 400);
    assert.deepEqual(callback.json(), { error: 'No desktop sign-in is pending' });
  });
});

describe('cloud relay', () => {
  let gateway;
  let engine;
  const deviceFile = () => path.join(engine.dataDir, 'cloud-device.json');

  before(async () => {
    gateway = await startFakeGateway({ approvals: [{ uid: 'u1', code: 'QX-42', client_name: 'Assistant' }] });
    engine = await engineFor(gateway, `${gateway.baseUrl}/`);
  });
  after(async () => {
    await engine.stop();
    await gateway.close();
    await rm(engine.dataDir, { recursive: true, force: true });
  });

  test('goes online with the gateway approvals, polling with the device credential', async () => {
    const relay = await waitForRelay(engine, 'online');
    assert.deepEqual(relay, {
      approvals: [{ uid: 'u1', code: 'QX-42', client_name: 'Assistant' }], connected: true, status: 'online',
    });
    const polls = gateway.requests('/device/poll');
    assert.ok(polls.length >= 1);
    for (const poll of polls) {
      assert.equal(poll.method, 'GET');
      assert.equal(poll.authorization, `Bearer ${gateway.deviceToken}`);
    }
    const cloud = await getJson(engine, '/api/cloud/status');
    assert.equal(cloud.configured, true);
    assert.doesNotMatch(engine.stdout() + engine.stderr(), new RegExp(gateway.deviceToken));
  });

  test('answers relayed ping, initialize, tools/list and tools/call, and refuses other methods', async () => {
    const cases = [
      ['R-ping', { jsonrpc: '2.0', id: 7, method: 'ping' }, 7, (r) => assert.deepEqual(r, {})],
      ['R-init', { jsonrpc: '2.0', id: 'i', method: 'initialize', params: { protocolVersion: '2025-03-26' } }, 'i',
        (r) => {
          assert.equal(typeof r.protocolVersion, 'string');
          assert.equal(typeof r.serverInfo.name, 'string');
          assert.deepEqual(r.capabilities, { tools: {} });
        }],
      ['R-list', { jsonrpc: '2.0', id: 2, method: 'tools/list' }, 2, (r) => {
        assert.equal(r.tools.length, 6);
      }],
      ['R-call', { jsonrpc: '2.0', id: 3, method: 'tools/call', params: { name: 'capabilities', arguments: {} } }, 3,
        (r) => {
          assert.equal(r.isError, false);
          assert.equal(r.content[0].type, 'text');
        }],
      ['R-noparams', { jsonrpc: '2.0', id: 4, method: 'tools/call' }, 4, (r) => {
        assert.equal(r.isError, true);
        assert.equal(r.content[0].type, 'text');
      }],
      ['R-note', { jsonrpc: '2.0', method: 'notifications/initialized' }, null, (r) => assert.deepEqual(r, UNSUPPORTED)],
      ['R-res', { jsonrpc: '2.0', id: 5, method: 'resources/list' }, 5, (r) => assert.deepEqual(r, UNSUPPORTED)],
      ['R-case', { jsonrpc: '2.0', id: 6, method: 'Ping' }, 6, (r) => assert.deepEqual(r, UNSUPPORTED)],
      ['R-nobody', undefined, null, (r) => assert.deepEqual(r, UNSUPPORTED)],
    ];
    for (const [id, rpc] of cases) gateway.relay(id, rpc);
    for (const [id, , rpcId, check] of cases) {
      const posted = await gateway.resultFor(id);
      assert.deepEqual(Object.keys(posted), ['id', 'response']);
      assert.deepEqual(Object.keys(posted.response), ['id', 'jsonrpc', 'result']);
      assert.equal(posted.response.id, rpcId, id);
      assert.equal(posted.response.jsonrpc, '2.0');
      check(posted.response.result);
    }
    const posts = gateway.requests('/device/result');
    for (const p of posts) {
      assert.equal(p.authorization, `Bearer ${gateway.deviceToken}`);
      assert.match(p.contentType, /^application\/json/);
    }
    // A relayed request with a null id keeps it null.
    gateway.relay(null, { jsonrpc: '2.0', id: 9, method: 'ping' });
    await gateway.waitFor(() => gateway.results.some((r) => r.id === null && r.response.id === 9), 10000);
  });

  test('poll answers that carry nothing to serve', async () => {
    for (const answer of [{}, [], null, { approvals: null }, { approvals: 'x', request: 'y' }, { request: null },
      { request: [1] }]) {
      const before = gateway.results.length;
      gateway.pollAnswers.push(answer);
      const polls = gateway.requests('/device/poll').length;
      await gateway.waitFor(() => gateway.requests('/device/poll').length >= polls + 2, 10000);
      assert.equal(gateway.results.length, before, JSON.stringify(answer));
    }
    // Hold one answer in place and look at the published status while it stands.
    gateway.setFault('poll', { status: 200, body: '{"approvals": null}' });
    await until(async () => (await relayStatus(engine)).approvals === null, 'approvals null');
    gateway.setFault('poll', { status: 200, body: '[]' });
    await until(async () => {
      const relay = await relayStatus(engine);
      return Array.isArray(relay.approvals) && relay.approvals.length === 0 && relay.status === 'online';
    }, 'array poll answer');
    gateway.setFault('poll', null);
    await waitForRelay(engine, 'online');
  });

  test('a long poll that answers late is still a good poll', async () => {
    gateway.setFault('poll', { delayMs: 600, times: 2 });
    gateway.relay('R-late', { jsonrpc: '2.0', id: 11, method: 'ping' });
    const posted = await gateway.resultFor('R-late');
    assert.deepEqual(posted.response, { id: 11, jsonrpc: '2.0', result: {} });
    assert.equal((await relayStatus(engine)).status, 'online');
  });

  test('failed cycles set gateway_unreachable and retry after the long pause', async () => {
    const cases = [
      ['401', { status: 401, body: '{"error":"unknown device"}' }],
      ['404', { status: 404, body: '' }],
      ['empty 200', { status: 200, body: '' }],
      ['redirect without JSON', { redirect: 'https://elsewhere.example/', body: '' }],
      ['not JSON', { status: 200, body: '<html>' }],
    ];
    for (const [name, fault] of cases) {
      await waitForRelay(engine, 'online');
      gateway.setFault('poll', fault);
      const relay = await waitForRelay(engine, 'gateway_unreachable');
      assert.deepEqual(relay, UNREACHABLE, name);
      // Two failed polls in a row are the retry pause apart.
      const start = gateway.requests('/device/poll').length;
      await gateway.waitFor(() => gateway.requests('/device/poll').length >= start + 2, 10000);
      const polls = gateway.requests('/device/poll').slice(start);
      const gap = polls[1].at - polls[0].at;
      assert.ok(gap >= RETRY_MS - 50, `${name}: retry gap ${gap} ms`);
      gateway.setFault('poll', null);
    }
    await waitForRelay(engine, 'online');
  });

  test('a good cycle is followed by the short pause', async () => {
    await waitForRelay(engine, 'online');
    const start = gateway.requests('/device/poll').length;
    await gateway.waitFor(() => gateway.requests('/device/poll').length >= start + 4, 10000);
    const polls = gateway.requests('/device/poll').slice(start, start + 4);
    for (let i = 1; i < polls.length; i += 1) {
      const gap = polls[i].at - polls[i - 1].at;
      assert.ok(gap >= PAUSE_MS - 20 && gap < RETRY_MS - 100, `gap ${gap} ms`);
    }
  });

  test('a redirect whose body is JSON counts as a good poll', async () => {
    gateway.setFault('poll', { redirect: 'https://elsewhere.example/', body: '{"approvals": ["r"]}' });
    await until(async () => {
      const relay = await relayStatus(engine);
      return relay.status === 'online' && relay.approvals[0] === 'r';
    }, 'online after redirect');
    gateway.setFault('poll', null);
  });

  test('a refused result post sets gateway_unreachable although the poll succeeded', async () => {
    await waitForRelay(engine, 'online');
    gateway.setFault('result', { status: 500, body: '', times: 1 });
    gateway.relay('R-lost', { jsonrpc: '2.0', id: 1, method: 'ping' });
    await waitForRelay(engine, 'gateway_unreachable');
    assert.ok(gateway.requests('/device/result').some((r) => JSON.parse(r.body).id === 'R-lost'));
    assert.ok(!gateway.results.some((r) => r.id === 'R-lost'), 'not retried as a success');
    await waitForRelay(engine, 'online');
  });

  test('approve checks its input in order and passes the gateway answer on', async () => {
    const cases = [
      ['{"uid": "u1"}', 'Choose allow or deny'],
      ['{"uid": "u1", "allow": "true"}', 'Choose allow or deny'],
      ['{"uid": "u1", "allow": null}', 'Choose allow or deny'],
      ['{"allow": true}', 'Choose an assistant request'],
      ['{"uid": 5, "allow": true}', 'Choose an assistant request'],
      ['["u1", true]', 'Choose an assistant request'],
      ['"u1"', 'Choose an assistant request'],
    ];
    for (const [body, error] of cases) {
      const res = await post(engine, '/api/cloud/approve', { body });
      assert.equal(res.status, 400, body);
      assert.deepEqual(res.json(), { error }, body);
    }
    const notJson = await post(engine, '/api/cloud/approve', { body: 'uid=u1', contentType: 'text/plain' });
    assert.equal(notJson.status, 415);

    const before = gateway.approved.length;
    const ok = await post(engine, '/api/cloud/approve', { body: '{"uid": "", "allow": false, "extra": 1}' });
    assert.equal(ok.status, 200, ok.text);
    assert.deepEqual(ok.json(), { uid: '', status: 'denied' });
    assert.equal(gateway.approved.length, before + 1);
    const sent = gateway.requests('/device/approve').at(-1);
    assert.equal(sent.body, '{"allow":false,"uid":""}');
    assert.match(sent.contentType, /^application\/json/);
    assert.equal(sent.authorization, `Bearer ${gateway.deviceToken}`);
  });

  test('approve and revoke report gateway failures', async () => {
    const cases = [
      ['approve', { status: 204, body: '' }, 400],
      ['approve', { status: 403, body: '{"error":"no"}' }, 400],
      ['approve', { status: 302, body: '{"moved": true}', redirect: 'https://elsewhere.example/' }, 200],
      ['revoke', { status: 500, body: '' }, 400],
      ['revoke', { redirect: 'https://elsewhere.example/', body: '' }, 400],
      ['revoke', { status: 204, body: '' }, 200],
      ['revoke', { status: 200, body: 'not json' }, 200],
    ];
    for (const [route, fault, status] of cases) {
      gateway.setFault(route, { ...fault, times: 1 });
      const body = route === 'approve' ? '{"uid": "u9", "allow": true}' : undefined;
      const res = await post(engine, `/api/cloud/${route}`, { body });
      assert.equal(res.status, status, `${route} ${JSON.stringify(fault)}: ${res.text}`);
      if (status === 400) {
        assert.equal(typeof res.json().error, 'string');
        assert.doesNotMatch(res.text, new RegExp(gateway.deviceToken));
      }
      if (route === 'revoke' && status === 200) assert.deepEqual(res.json(), { revoked: true });
    }
    const revoked = await post(engine, '/api/cloud/revoke');
    assert.deepEqual(revoked.json(), { revoked: true });
    const sent = gateway.requests('/device/revoke').at(-1);
    assert.equal(sent.body, '');
    assert.equal(sent.contentType, null);
    assert.equal(sent.authorization, `Bearer ${gateway.deviceToken}`);
  });

  test('the endpoint does not depend on the base URL', async () => {
    const local = (await getJson(engine, '/api/cloud/status')).endpoint;
    await replaceFile(deviceFile(), gateway.configText('https://gateway.example.com'));
    const remote = (await getJson(engine, '/api/cloud/status')).endpoint;
    assert.equal(local, remote);
    await replaceFile(deviceFile(), gateway.configText(`${gateway.baseUrl}/`));
    await waitForRelay(engine, 'online');
  });

  test('a refused or removed device file stops the requests, ends the connection and says why once', async () => {
    await waitForRelay(engine, 'online');
    const token = gateway.deviceToken;
    const cases = [
      [() => replaceFile(deviceFile(), gateway.configText(`${gateway.baseUrl}/relay`)),
        'Invalid cloud device configuration', 1],
      // The same reason again: nothing new to say.
      [() => replaceFile(deviceFile(), gateway.configText(gateway.baseUrl, 'short')),
        'Invalid cloud device configuration', 1],
      // Truncated in the middle of the token, which must not reach the log.
      [() => replaceFile(deviceFile(), `{"base_url": "${gateway.baseUrl}", "device_token": "${token.slice(0, 30)}`),
        'the file is not valid JSON', 1],
      [() => replaceFile(deviceFile(), `{"base_url": ["${token}"], "device_token": "${token}"}`),
        'the value at `base_url` is not what the record expects', 1],
      [() => replaceFile(deviceFile(), `{"base_url": "${gateway.baseUrl}"}`), 'missing field `device_token`', 1],
      [() => unlink(deviceFile()), 'No such file or directory (os error 2)', 1],
      [() => mkdir(deviceFile()), 'cloud-device.json is not a regular file', 1],
    ];
    try {
      for (const [arrange, reason, lines] of cases) {
        await arrange();
        await waitForRelay(engine, 'not_configured');
        await until(() => refusalLines(engine, reason).length >= 1 || null, `the log line for ${reason}`);
        const count = await quietGateway(gateway, PAUSE_MS * 3);
        await sleep(RETRY_MS * 2);
        assert.equal(gateway.log.length, count, 'no request without a valid configuration');
        const cloud = await getJson(engine, '/api/cloud/status');
        assert.equal(cloud.configured, false);
        assert.deepEqual(cloud.relay, NOT_CONFIGURED, reason);
        assert.equal(refusalLines(engine, reason).length, lines, reason);
      }
      assert.doesNotMatch(engine.stdout() + engine.stderr(), new RegExp(token.slice(0, 30)));
    } finally {
      // The suite's later tests start from a valid device file.
      await rm(deviceFile(), { recursive: true, force: true });
      await replaceFile(deviceFile(), gateway.configText(gateway.baseUrl));
    }
    await waitForRelay(engine, 'online');
  });

  test('answers past the size or value limit are refused, and the relay status says so', async () => {
    try {
      const faults = [
        ['declared', { size: OVER_LIMIT }],
        ['chunked', { size: OVER_LIMIT, chunked: true }],
        ['endless', { endless: true }],
        ['too many values', { body: MANY_VALUES }],
      ];
      for (const [name, fault] of faults) {
        await waitForRelay(engine, 'online');
        gateway.setFault('poll', fault);
        const relay = await until(async () => {
          const status = await relayStatus(engine);
          return status.note === TOO_LARGE_STATUS.note ? status : null;
        }, `too large status for a poll answer ${name}`);
        assert.deepEqual(relay, TOO_LARGE_STATUS);
        gateway.setFault('poll', null);
      }
      await waitForRelay(engine, 'online');
      const cases = [
        ['approve', 'declared', { size: OVER_LIMIT }],
        ['approve', 'endless', { endless: true }],
        ['approve', 'too many values', { body: MANY_VALUES }],
        ['revoke', 'chunked', { size: OVER_LIMIT, chunked: true }],
      ];
      for (const [route, name, fault] of cases) {
        gateway.setFault(route, { ...fault, times: 1 });
        const body = route === 'approve' ? '{"uid": "u9", "allow": true}' : undefined;
        const res = await post(engine, `/api/cloud/${route}`, { body });
        assert.equal(res.status, 400, `${route} ${name}`);
        assert.deepEqual(res.json(), { error: "The gateway's answer is too large" });
      }
    } finally {
      for (const route of ['poll', 'approve', 'revoke']) gateway.setFault(route, null);
    }
  });

  test('a device token that cannot be a header value fails every request before sending it', async () => {
    const bad = `${gateway.deviceToken}\r\nX-Injected: 1`;
    await replaceFile(deviceFile(), gateway.configText(gateway.baseUrl, bad));
    try {
      await waitForRelay(engine, 'gateway_unreachable');
      const count = await quietGateway(gateway, PAUSE_MS * 3);
      await sleep(RETRY_MS + 200);
      for (const [target, body] of [['/api/cloud/approve', '{"uid": "u1", "allow": true}'], ['/api/cloud/revoke']]) {
        const res = await post(engine, target, { body });
        assert.equal(res.status, 400);
        assert.doesNotMatch(res.text, /X-Injected|device-token/);
      }
      assert.equal(gateway.log.length, count, 'nothing reached the gateway');
    } finally {
      await replaceFile(deviceFile(), gateway.configText(gateway.baseUrl));
    }
    await waitForRelay(engine, 'online');
  });
});

describe('a gateway that holds its answers', () => {
  let gateway;
  let engine;

  before(async () => {
    gateway = await startFakeGateway();
    engine = await engineFor(gateway);
  });
  after(async () => {
    await engine.stop();
    await gateway.close();
    await rm(engine.dataDir, { recursive: true, force: true });
  });

  const upload = async (name, text) => {
    const { body, headers } = multipart(name, text);
    const res = await engine.request('/api/upload', { method: 'POST', headers, body });
    assert.equal(res.status, 200, res.text);
    return res.json();
  };

  test('stalls no upload, media or status read, and only four approvals go out at once', async () => {
    await waitForRelay(engine, 'online');
    const { source_id: sourceId } = await upload('harbour.txt', 'Harbour notes: the tide turns at noon.\n');
    await until(async () => (await getJson(engine, '/api/sources')).find((s) => s.id === sourceId)?.status === 'ready',
      'the source ready');
    // Held for longer than a request here waits for its answer: a local
    // request stalled behind them fails, rather than passing once they end.
    gateway.setFault('approve', { hold: true, holdMs: 60000 });
    // Kept as outcomes, so that a failure below leaves no request unawaited.
    const approvals = Array.from({ length: 12 }, (_, i) => post(engine, '/api/cloud/approve',
      { body: JSON.stringify({ uid: `u${i}`, allow: true }) }).catch((error) => ({ status: 0, text: String(error) })));
    try {
      await gateway.waitFor(() => gateway.holding >= 4, 10000, 'four held approvals');
      // No further approval sets out: as many as may go at once are held.
      await until(async () => {
        const before = gateway.requests('/device/approve').length;
        await sleep(500);
        return gateway.requests('/device/approve').length === before;
      }, 'the approvals to settle');
      const polls = gateway.requests('/device/poll').length;
      const local = await Promise.all([
        upload('orchard.txt', 'Orchard log: pears picked on the south wall.\n'),
        engine.request(`/api/sources/${sourceId}/media`),
        engine.request('/api/account/status'),
        engine.request('/health'),
      ]);
      // All of it answered while the gateway still held the approvals.
      assert.ok(gateway.holding >= 4, 'the approvals were still held');
      assert.equal(local[0].duplicate, false);
      assert.equal(local[1].status, 200, local[1].text);
      assert.equal(local[1].text, 'Harbour notes: the tide turns at noon.\n');
      assert.equal(local[2].status, 200);
      assert.equal(local[3].status, 200);
      // The relay takes no part in the bound: it goes on polling.
      await gateway.waitFor(() => gateway.requests('/device/poll').length >= polls + 2, 10000, 'polls meanwhile');
      assert.equal(gateway.mostHeld, 4);
    } finally {
      gateway.setFault('approve', null);
      gateway.releaseHeld();
    }
    for (const res of await Promise.all(approvals)) assert.equal(res.status, 200, res.text);
    assert.equal(gateway.requests('/device/approve').length, 12);
  });
});

describe('configuration files that are not files', () => {
  test('a FIFO, a device and an oversized file are refused at once, and nothing waits on them', async () => {
    const dataDir = await makeDataDir();
    const device = path.join(dataDir, 'cloud-device.json');
    for (const name of ['cloud-device.json', 'google-desktop-client.json', 'account.json']) {
      execFileSync('mkfifo', [path.join(dataDir, name)]);
    }
    const engine = await startEngine({ dataDir, env: RELAY_ENV });
    try {
      // More status reads at once than the engine has threads.
      const statuses = await Promise.all(Array.from({ length: 16 }, () => getJson(engine, '/api/cloud/status')));
      for (const cloud of statuses) {
        assert.equal(cloud.configured, false);
        assert.deepEqual(cloud.relay, NOT_CONFIGURED);
      }
      assert.equal((await engine.request('/health')).status, 200);
      const account = await getJson(engine, '/api/account/status');
      assert.equal(account.account, null);
      assert.equal(account.configured, false);
      assert.deepEqual((await post(engine, '/api/account/login')).json(),
        { error: 'Google desktop client is not configured' });

      const cases = [
        [async () => {}, 'cloud-device.json is not a regular file'],
        [async () => { await unlink(device); await symlink('/dev/zero', device); },
          'cloud-device.json is not a regular file'],
        [async () => { await unlink(device); await writeFile(device, ' '.repeat(64 * 1024 + 1)); },
          'cloud-device.json is larger than 64 KiB'],
      ];
      for (const [arrange, error] of cases) {
        await arrange();
        const res = await post(engine, '/api/cloud/approve', { body: '{"uid": "u1", "allow": true}' });
        assert.equal(res.status, 400);
        assert.deepEqual(res.json(), { error });
        await until(() => refusalLines(engine, error).length === 1 || null, `the log line for ${error}`);
      }
      assert.equal(refusalLines(engine, 'cloud-device.json is not a regular file').length, 1);
    } finally {
      await engine.stop();
      await rm(dataDir, { recursive: true, force: true });
    }
  });
});

describe('Google desktop sign-in', () => {
  let google;
  let engine;
  let launcherDir;
  const opened = () => path.join(launcherDir, 'opened.txt');
  const clientFile = () => path.join(engine.dataDir, 'google-desktop-client.json');
  const accountFile = () => path.join(engine.dataDir, 'account.json');

  before(async () => {
    google = await startFakeGoogle();
    // A browser launcher of our own on PATH, recording the URL it was given.
    launcherDir = await mkdtemp(path.join(os.tmpdir(), 'tavrinel-launcher-'));
    const launcher = path.join(launcherDir, 'xdg-open');
    await writeFile(launcher, `#!/bin/sh\nprintf '%s\\n' "$@" >> "${opened()}"\nexit 0\n`);
    await chmod(launcher, 0o755);
    engine = await startEngine({ env: { ...google.env(), PATH: `${launcherDir}:/usr/bin:/bin` } });
  });
  after(async () => {
    await engine.stop();
    await google.close();
    await rm(launcherDir, { recursive: true, force: true });
  });

  const login = async () => {
    const res = await post(engine, '/api/account/login');
    assert.equal(res.status, 200, res.text);
    return res.json();
  };
  const callback = (query) => engine.request(`/oauth/google/callback${query}`, { auth: false });

  test('status and login without a client file', async () => {
    assert.deepEqual(await getJson(engine, '/api/account/status'), {
      account: null,
      configured: false,
      note: 'Sign-in identifies this desktop account. It does not grant an assistant access to files.',
      scope: 'openid email profile',
    });
    const res = await post(engine, '/api/account/login');
    assert.equal(res.status, 400);
    assert.deepEqual(res.json(), { error: 'Google desktop client is not configured' });
    await writeFile(accountFile(), '[1, "two"]');
    assert.deepEqual((await getJson(engine, '/api/account/status')).account, [1, 'two']);
    await unlink(accountFile());
  });

  test('signs in with PKCE and writes the account record', async () => {
    await writeFile(clientFile(), google.clientFileText());
    const { authorization_url: url, browser_opened: browserOpened } = await login();
    assert.equal(browserOpened, true);
    assert.equal((await readFile(opened(), 'utf8')).trim().split('\n').at(-1), url);

    const parsed = new URL(url);
    assert.equal(`${parsed.origin}${parsed.pathname}`, `${google.baseUrl}/o/oauth2/v2/auth`);
    assert.deepEqual([...parsed.searchParams.keys()],
      ['client_id', 'redirect_uri', 'response_type', 'scope', 'state', 'code_challenge', 'code_challenge_method']);
    assert.match(parsed.search, /&scope=openid\+email\+profile&/);
    assert.match(parsed.search, new RegExp(`redirect_uri=http%3A%2F%2F127\\.0\\.0\\.1%3A${engine.uiPort}%2Foauth%2Fgoogle%2Fcallback&`));
    assert.match(parsed.searchParams.get('state'), /^[0-9a-f]{64}$/);
    assert.match(parsed.searchParams.get('code_challenge'), /^[A-Za-z0-9_-]{43}$/);
    assert.equal(parsed.searchParams.get('code_challenge_method'), 'S256');

    const { code, state } = google.authorize(url);
    const res = await callback(`?state=${state}&code=${encodeURIComponent(code)}&scope=email`);
    assert.equal(res.status, 200, res.text);
    assert.equal(res.headers['content-type'], 'text/html; charset=utf-8');
    assert.equal(res.text, '<!doctype html><title>Tavrinel connected</title><h1>Signed in to Tavrinel</h1>'
      + '<p>You can close this tab and return to the app.</p>');

    const token = google.log.find((e) => e.path === '/token');
    assert.equal(token.problem, null);
    const verifier = new URLSearchParams(token.body).get('code_verifier');
    assert.match(verifier, /^[0-9a-f]{64}$/);
    assert.equal(s256(verifier), parsed.searchParams.get('code_challenge'));
    assert.equal(google.log.find((e) => e.path === '/v1/userinfo').problem, null);

    assert.equal(await readFile(accountFile(), 'utf8'),
      '{"email":"ada@example.com","name":"Ada Lovelace","sub":"1098765"}');
    assert.equal((await stat(accountFile())).mode & 0o777, 0o600);
    const status = await getJson(engine, '/api/account/status');
    assert.deepEqual(status.account, { email: 'ada@example.com', name: 'Ada Lovelace', sub: '1098765' });
    assert.equal(status.configured, true);

    const out = engine.stdout() + engine.stderr();
    assert.doesNotMatch(out, new RegExp(google.log.find((e) => e.path === '/v1/userinfo').authorization.slice(7)));
    assert.doesNotMatch(out, /test-client-secret/);

    for (let i = 0; i < 2; i += 1) {
      const out2 = await post(engine, '/api/account/logout');
      assert.deepEqual(out2.json(), { signed_out: true });
    }
    assert.equal((await getJson(engine, '/api/account/status')).account, null);
  });

  test('the callback checks pending, state and code, and which steps consume the sign-in', async () => {
    await writeFile(clientFile(), google.clientFileText());
    const first = await login();
    const second = await login();
    const stale = google.authorize(first.authorization_url);
    const current = google.authorize(second.authorization_url);

    const refusals = [
      [`?state=${stale.state}&code=${stale.code}`, 'Sign-in state is invalid or expired'],
      ['', 'Sign-in state is invalid or expired'],
      [`?code=${current.code}`, 'Sign-in state is invalid or expired'],
      [`?state=${current.state.toUpperCase()}&code=${current.code}`, 'Sign-in state is invalid or expired'],
    ];
    for (const [query, error] of refusals) {
      const res = await callback(query);
      assert.equal(res.status, 400, query);
      assert.deepEqual(res.json(), { error }, query);
    }
    // None of those consumed the pending sign-in: the current one completes.
    const ok = await callback(`?state=${current.state}&code=${current.code}`);
    assert.equal(ok.status, 200, ok.text);
    const again = await callback(`?state=${current.state}&code=${current.code}`);
    assert.deepEqual(again.json(), { error: 'No desktop sign-in is pending' });

    const declined = await login();
    const { state } = google.authorize(declined.authorization_url);
    for (const error of ['Google sign-in was declined or did not return a code', 'No desktop sign-in is pending']) {
      const res = await callback(`?state=${state}&error=access_denied`);
      assert.deepEqual(res.json(), { error });
    }
  });

  test('token and userinfo failures', async () => {
    await writeFile(clientFile(), google.clientFileText());
    await writeFile(accountFile(), '{"email":"old@example.com","name":null,"sub":"1"}');
    const cases = [
      ['token refused', () => { google.tokenAnswer = { status: 400, body: '{"error":"invalid_grant"}' }; },
        'Google could not complete this desktop sign-in'],
      ['no access token', () => { google.tokenAnswer = { status: 200, body: '{"token_type":"Bearer"}' }; },
        'No Google access token'],
      ['access token not a string', () => { google.tokenAnswer = { status: 200, body: '{"access_token":5}' }; },
        'No Google access token'],
      ['verified as a string', () => {
        google.userinfo = { sub: '2', email: 'b@example.com', email_verified: 'true' };
      }, 'A verified Google account is required'],
      ['sub not a string', () => { google.userinfo = { sub: 2, email_verified: true }; },
        'A verified Google account is required'],
      ['token too large', () => { google.tokenAnswer = { size: OVER_LIMIT }; }, "Google's answer is too large"],
      ['token of too many values', () => { google.tokenAnswer = { status: 200, body: MANY_VALUES }; },
        "Google's answer is too large"],
      ['userinfo without end', () => { google.userinfoAnswer = { endless: true }; }, "Google's answer is too large"],
      ['userinfo refused', () => { google.userinfoAnswer = { status: 401, body: '{}' }; }, null],
      ['userinfo not JSON', () => { google.userinfoAnswer = { status: 200, body: 'nope' }; }, null],
    ];
    const original = google.userinfo;
    for (const [name, arrange, error] of cases) {
      google.tokenAnswer = null;
      google.userinfoAnswer = null;
      google.userinfo = original;
      arrange();
      const { authorization_url: url } = await login();
      const { code, state } = google.authorize(url);
      const res = await callback(`?state=${state}&code=${code}`);
      assert.equal(res.status, 400, name);
      const message = res.json().error;
      if (error) assert.equal(message, error, name);
      else assert.match(message, /userinfo/, name);
      assert.doesNotMatch(message, /ya29\./, name);
      // The failed callback consumed the sign-in and kept the earlier account.
      const after = await callback(`?state=${state}&code=${code}`);
      assert.deepEqual(after.json(), { error: 'No desktop sign-in is pending' }, name);
      assert.equal(await readFile(accountFile(), 'utf8'), '{"email":"old@example.com","name":null,"sub":"1"}');
    }
    google.tokenAnswer = null;
    google.userinfoAnswer = null;

    google.userinfo = { sub: '3', email_verified: true };
    const { authorization_url: url } = await login();
    const { code, state } = google.authorize(url);
    assert.equal((await callback(`?state=${state}&code=${code}`)).status, 200);
    assert.equal(await readFile(accountFile(), 'utf8'), '{"email":null,"name":null,"sub":"3"}');
    google.userinfo = original;

    // A client file that breaks after login is reported by the callback as the loader says.
    const pending = await login();
    const grant = google.authorize(pending.authorization_url);
    await writeFile(clientFile(), '{"installed": {"client_id": "x.apps.googleusercontent.com"}}');
    const broken = await callback(`?state=${grant.state}&code=${grant.code}`);
    assert.deepEqual(broken.json(), { error: 'missing field `client_secret`' });
  });

  test('a missing browser launcher is browser_opened false', async () => {
    const bare = await startEngine({ env: { ...google.env(), PATH: '/nonexistent' } });
    try {
      await writeFile(path.join(bare.dataDir, 'google-desktop-client.json'), google.clientFileText());
      const res = await post(bare, '/api/account/login');
      assert.equal(res.status, 200, res.text);
      assert.equal(res.json().browser_opened, false);
      assert.match(res.json().authorization_url, /^http:\/\/127\.0\.0\.1:\d+\/o\/oauth2\/v2\/auth\?client_id=/);
    } finally {
      await bare.stop();
    }
  });
});

describe('runtime set-up and tools', () => {
  let scratch;
  before(async () => { scratch = await mkdtemp(path.join(os.tmpdir(), 'tavrinel-runtime-')); });
  after(async () => { await rm(scratch, { recursive: true, force: true }); });

  async function bundleWith(name, script) {
    const root = path.join(scratch, name);
    await mkdir(path.join(root, 'scripts'), { recursive: true });
    if (script !== null) {
      const file = path.join(root, 'scripts', 'setup-runtime.sh');
      await writeFile(file, `#!/bin/sh\n${script}`);
      await chmod(file, 0o755);
    }
    return root;
  }

  test('the tool report follows PATH', async () => {
    const tools = path.join(scratch, 'tools');
    await mkdir(path.join(tools, 'ffmpeg'), { recursive: true });
    await writeFile(path.join(scratch, 'real-pdftoppm'), '');
    await symlink(path.join(scratch, 'real-pdftoppm'), path.join(tools, 'pdftoppm'));
    await writeFile(path.join(tools, 'tesseract'), '');
    const cases = [
      [`::${tools}:`, { ffmpeg: false, ffprobe: false, pdftoppm: true, tesseract: true }],
      ['/nonexistent', { ffmpeg: false, ffprobe: false, pdftoppm: false, tesseract: false }],
    ];
    for (const [PATH, expected] of cases) {
      const engine = await startEngine({ env: { PATH } });
      try {
        const status = await getJson(engine, '/api/runtime/status');
        assert.deepEqual(status.tools, expected, PATH);
        assert.deepEqual(Object.keys(status.tools), ['ffmpeg', 'ffprobe', 'pdftoppm', 'tesseract']);
      } finally {
        await engine.stop();
      }
    }
  });

  test('set-up is refused without an absolute bundle root', async () => {
    const message = 'Runtime setup is provided by the bundled macOS app. In a checkout, run scripts/setup.sh and '
      + 'scripts/download-models.sh.';
    const runsFile = path.join(scratch, 'relative-runs');
    await bundleWith('relative', `echo run >> "${runsFile}"\n`);
    for (const env of [{}, { TAVRINEL_BUNDLE_ROOT: '' }, { TAVRINEL_BUNDLE_ROOT: 'relative' }]) {
      const engine = await startEngine({ env: { ...env, TAVRINEL_BUNDLE_ROOT: env.TAVRINEL_BUNDLE_ROOT } });
      try {
        const res = await post(engine, '/api/runtime/setup');
        assert.equal(res.status, 400);
        assert.deepEqual(res.json(), { error: message });
        assert.deepEqual((await getJson(engine, '/api/runtime/status')).setup, { running: false, status: 'idle' });
      } finally {
        await engine.stop();
      }
    }
    await assert.rejects(readFile(runsFile, 'utf8'));
  });

  test('a script that prints without pause leaves a bounded log that ends with its last lines', async () => {
    const noisy = await bundleWith('noisy', 'seq 1 3000000\nexit 0\n');
    const dataDir = await makeDataDir();
    const log = path.join(dataDir, 'runtime-setup.log');
    await writeFile(log, 'earlier\n');
    const engine = await startEngine({ dataDir, env: { TAVRINEL_BUNDLE_ROOT: noisy } });
    try {
      assert.deepEqual((await post(engine, '/api/runtime/setup')).json(), { running: true, status: 'installing' });
      await until(async () => (await getJson(engine, '/api/runtime/status')).setup.status === 'ready', 'ready');
      const text = await readFile(log, 'utf8');
      assert.ok(text.length <= 8 * 1024 * 1024, `log of ${text.length} bytes`);
      // Whole lines from some number on, up to the script's last.
      const lines = text.split('\n');
      assert.equal(lines.pop(), '');
      const first = Number(lines[0]);
      assert.ok(first > 1 && lines.length > 100000, `kept ${lines.length} lines from ${lines[0]}`);
      lines.forEach((line, i) => { if (line !== String(first + i)) assert.fail(`line ${i}: ${line}`); });
      assert.equal(lines.at(-1), '3000000');
    } finally {
      await engine.stop();
      await rm(dataDir, { recursive: true, force: true });
    }
  });

  test('a child the script leaves behind writing without pause does not keep the set-up running', async () => {
    const pidFile = path.join(scratch, 'left-behind.pid');
    const leaving = await bundleWith('leaving', `yes left behind &\necho $! > "${pidFile}"\nexit 0\n`);
    const dataDir = await makeDataDir();
    const log = path.join(dataDir, 'runtime-setup.log');
    const engine = await startEngine({ dataDir, env: { TAVRINEL_BUNDLE_ROOT: leaving } });
    try {
      assert.deepEqual((await post(engine, '/api/runtime/setup')).json(), { running: true, status: 'installing' });
      const setup = await until(async () => {
        const status = (await getJson(engine, '/api/runtime/status')).setup;
        return status.running ? null : status;
      }, 'the set-up to end once its script has exited');
      assert.equal(setup.status, 'ready');
      const { size } = await stat(log);
      assert.ok(size <= 8 * 1024 * 1024, `log of ${size} bytes`);
    } finally {
      // The engine has closed the pipe by now, which ends the writer; this is
      // for a run where it had not.
      const pid = Number(await readFile(pidFile, 'utf8').catch(() => ''));
      if (pid > 0) try { process.kill(pid, 'SIGKILL'); } catch { /* already gone */ }
      await engine.stop();
      await rm(dataDir, { recursive: true, force: true });
    }
  });

  test('two quick requests run the script once; exit 0 is ready, others failed', async () => {
    const runs = path.join(scratch, 'runs');
    const ok = await bundleWith('ok', `echo "run $TAVRINEL_DATA_DIR" >> "${runs}"\necho out\necho err >&2\nsleep 0.5\nexit 0\n`);
    const failing = await bundleWith('failing', 'echo trying\nexit 2\n');
    const empty = await bundleWith('empty', null);

    const dataDir = await makeDataDir();
    await writeFile(path.join(dataDir, 'runtime-setup.log'), 'earlier\n');
    const engine = await startEngine({ dataDir, env: { TAVRINEL_BUNDLE_ROOT: ok } });
    try {
      // The second request follows the first one's answer, so it finds the
      // set-up running (the script takes half a second) however busy the machine.
      const first = await post(engine, '/api/runtime/setup');
      const second = await post(engine, '/api/runtime/setup');
      assert.deepEqual(first.json(), { running: true, status: 'installing' });
      assert.deepEqual(second.json(), {
        note: 'Downloading the local Python runtime and model. This may take several minutes.',
        running: true,
        status: 'installing',
      });
      const ready = await until(async () => {
        const { setup } = await getJson(engine, '/api/runtime/status');
        return setup.status === 'ready' ? setup : null;
      }, 'ready');
      assert.deepEqual(ready, {
        note: 'Local runtime and model installed. You can import files.', running: false, status: 'ready',
      });
      assert.equal(await readFile(runs, 'utf8'), `run ${dataDir}\n`);
      assert.equal(await readFile(path.join(dataDir, 'runtime-setup.log'), 'utf8'), 'earlier\nout\nerr\n');
    } finally {
      await engine.stop();
    }

    const failed = {
      note: 'Setup could not finish. Check your connection and runtime-setup.log in the app data directory, then retry.',
      running: false,
      status: 'failed',
    };
    for (const root of [failing, empty]) {
      const other = await startEngine({ env: { TAVRINEL_BUNDLE_ROOT: root } });
      try {
        assert.deepEqual((await post(other, '/api/runtime/setup')).json(), { running: true, status: 'installing' });
        const setup = await until(async () => {
          const status = (await getJson(other, '/api/runtime/status')).setup;
          return status.running ? null : status;
        }, 'finished');
        assert.deepEqual(setup, failed);
        // A failed set-up can be started again.
        assert.deepEqual((await post(other, '/api/runtime/setup')).json(), { running: true, status: 'installing' });
      } finally {
        await other.stop();
      }
    }
    await rm(dataDir, { recursive: true, force: true });
  });
});
