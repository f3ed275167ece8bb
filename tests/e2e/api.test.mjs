// The JSON API and the two byte routes of the UI listener, driven through the
// real binary: upload, ingestion, search, evidence, media ranges and delete.
import { test, describe, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { mkdtemp, readFile, writeFile, truncate, rm, symlink, stat, unlink } from 'node:fs/promises';
import { existsSync } from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { randomUUID } from 'node:crypto';

import { startEngine, repoRoot } from './helpers/engine.mjs';
import { until } from './helpers/until.mjs';

const standInWorker = path.join(repoRoot, 'worker/media_worker.py');

// Every JSON object the engine writes lists its keys in ascending byte order.
function assertKeysAscending(value, where = '$') {
  if (Array.isArray(value)) {
    value.forEach((item, i) => assertKeysAscending(item, `${where}[${i}]`));
  } else if (value !== null && typeof value === 'object') {
    const keys = Object.keys(value);
    const sorted = [...keys].sort((a, b) => (Buffer.compare(Buffer.from(a), Buffer.from(b))));
    assert.deepEqual(keys, sorted, `keys of ${where}`);
    for (const key of keys) assertKeysAscending(value[key], `${where}.${key}`);
  }
}

function jsonOf(res) {
  assert.equal(res.headers['content-type'], 'application/json', res.text);
  const value = res.json();
  assertKeysAscending(value);
  return value;
}

function multipart(filename, content, boundary = 'tavrinel-test-boundary') {
  const head = `--${boundary}\r\nContent-Disposition: form-data; name="file"; filename="${filename}"\r\n` +
    'Content-Type: application/octet-stream\r\n\r\n';
  return {
    body: Buffer.concat([Buffer.from(head), Buffer.from(content), Buffer.from(`\r\n--${boundary}--\r\n`)]),
    headers: { 'Content-Type': `multipart/form-data; boundary=${boundary}` },
  };
}

async function upload(engine, filename, content) {
  const { body, headers } = multipart(filename, content);
  const res = await engine.request('/api/upload', { method: 'POST', headers, body });
  assert.equal(res.status, 200, res.text);
  return jsonOf(res);
}

async function waitForStatus(engine, sourceId, timeoutMs = 20000) {
  const deadline = Date.now() + timeoutMs;
  for (;;) {
    const sources = jsonOf(await engine.request('/api/sources'));
    const source = sources.find((s) => s.id === sourceId);
    if (source && source.status !== 'queued' && source.status !== 'processing') return source;
    if (Date.now() > deadline) throw new Error(`source ${sourceId} still ${source?.status}\n${engine.stdout()}`);
    await new Promise((r) => setTimeout(r, 50));
  }
}

async function uploadReady(engine, filename, content) {
  const answer = await upload(engine, filename, content);
  assert.equal(answer.duplicate, false);
  const source = await waitForStatus(engine, answer.source_id);
  assert.equal(source.status, 'ready', JSON.stringify(source));
  return answer.source_id;
}

function postSearch(engine, body, contentType = 'application/json') {
  return engine.request('/api/search', { method: 'POST', headers: { 'Content-Type': contentType }, body });
}

function storedFile(engine, sourceId, extension) {
  return path.join(engine.dataDir, 'sources', sourceId, `source.${extension}`);
}

describe('JSON API with the stand-in worker', () => {
  let engine;
  before(async () => { engine = await startEngine({ worker: standInWorker }); });
  after(async () => { await engine?.stop(); });

  test('upload, ingestion, search, evidence, media and delete of one source', async () => {
    const text = 'Marmalade harbour ledger.\n\nThe lighthouse keeper counted seventeen herons at dawn.\n';
    const first = await upload(engine, 'harbour notes.txt', text);
    assert.deepEqual(Object.keys(first), ['duplicate', 'job_id', 'source_id', 'status']);
    assert.equal(first.duplicate, false);
    assert.equal(first.status, 'queued');
    const sourceId = first.source_id;

    const source = await waitForStatus(engine, sourceId);
    assert.equal(source.status, 'ready');
    assert.deepEqual(await upload(engine, 'again.txt', text), { duplicate: true, source_id: sourceId });

    const jobs = jsonOf(await engine.request('/api/jobs'));
    assert.ok(jobs.some((j) => j.id === first.job_id && j.source_id === sourceId), JSON.stringify(jobs));
    const summary = jsonOf(await engine.request('/api/summary'));
    assert.equal(typeof summary, 'object');

    for (const keywordOnly of [false, true]) {
      const res = await postSearch(engine, JSON.stringify({ query: '  seventeen herons ', keyword_only: keywordOnly }));
      assert.equal(res.status, 200, res.text);
      const result = jsonOf(res);
      assert.equal(result.query, 'seventeen herons');
      assert.equal(result.mode, keywordOnly ? 'keyword' : 'hybrid');
      assert.ok(Number.isInteger(result.elapsed_ms) && result.elapsed_ms >= 0);
      assert.ok(result.matches.some((m) => m.source_id === sourceId), JSON.stringify(result));
    }

    const items = jsonOf(await engine.request(`/api/sources/${sourceId}/evidence`));
    assert.ok(items.length >= 1);
    assert.ok(items.every((item) => item.source_id === sourceId && !('artifact' in item)));
    const shown = jsonOf(await engine.request(`/api/evidence/${items[0].id}`));
    assert.deepEqual(Object.keys(shown), ['evidence', 'neighbors']);
    assert.equal(shown.evidence.id, items[0].id);
    assert.equal(shown.evidence.score, 0);
    assert.equal(shown.evidence.cosine, null);
    assert.ok(shown.neighbors.length >= 1 && shown.neighbors.length <= 7);
    assert.ok(shown.neighbors.every((n) => n.source_id === sourceId));

    const noArtifact = await engine.request(`/api/evidence/${items[0].id}/artifact`);
    assert.equal(noArtifact.status, 400);
    assert.deepEqual(jsonOf(noArtifact), { error: 'This evidence has no media artifact' });

    const media = await engine.request(`/api/sources/${sourceId}/media`);
    assert.equal(media.status, 200);
    assert.equal(media.text, text);
    assert.equal(media.headers['content-type'], 'text/plain; charset=utf-8');
    assert.equal(media.headers['accept-ranges'], 'bytes');
    assert.equal(media.headers['content-range'], `bytes 0-${text.length - 1}/${text.length}`);
    assert.match(media.headers['content-security-policy'], /frame-ancestors 'self'/);
    const byQueryToken = await engine.request(`/api/sources/${sourceId}/media?token=${engine.token}`, { auth: false });
    assert.equal(byQueryToken.status, 200);
    assert.match((await engine.request('/api/sources')).headers['content-security-policy'], /frame-ancestors 'none'/);

    const folder = path.join(engine.dataDir, 'sources', sourceId);
    assert.ok(existsSync(folder));
    for (let round = 0; round < 2; round += 1) {
      const res = await engine.request(`/api/sources/${sourceId}`, { method: 'DELETE' });
      assert.equal(res.status, 200, res.text);
      assert.deepEqual(jsonOf(res), { deleted: sourceId, original_user_file_deleted: false });
    }
    assert.ok(!existsSync(folder));

    const gone = await engine.request(`/api/evidence/${items[0].id}`);
    assert.equal(gone.status, 400);
    assert.deepEqual(jsonOf(gone), { error: 'Evidence is unavailable or source was deleted' });
    const goneMedia = await engine.request(`/api/sources/${sourceId}/media`);
    assert.equal(goneMedia.status, 400);
    assert.deepEqual(jsonOf(goneMedia), { error: 'Query returned no rows' });
    assert.deepEqual(jsonOf(await engine.request(`/api/sources/${sourceId}/evidence`)), []);
    assert.ok(!jsonOf(await engine.request('/api/sources')).some((s) => s.id === sourceId));
  });

  test('media ranges on a 100-byte file', async () => {
    const content = 'Quince orchard survey: pruning notes for rows one to nine, with ladders and baskets ready.'.padEnd(100, '.');
    assert.equal(Buffer.byteLength(content), 100);
    const sourceId = await uploadReady(engine, 'orchard.txt', content);
    const cases = [
      [undefined, 200, 'bytes 0-99/100'],
      ['bytes=0-', 206, 'bytes 0-99/100'],
      ['bytes=10-19', 206, 'bytes 10-19/100'],
      ['bytes=-10', 206, 'bytes 90-99/100'],
      ['bytes=-500', 206, 'bytes 0-99/100'],
      ['bytes=50', 206, 'bytes 50-99/100'],
      ['bytes=0-1000', 206, 'bytes 0-99/100'],
      ['bytes=0-1,5-9', 206, 'bytes 0-99/100'],
      ['items=0-9', 200, 'bytes 0-99/100'],
      ['bytes=100-', 416, 'bytes */100'],
      ['bytes=-0', 416, 'bytes */100'],
      ['bytes=-', 416, 'bytes */100'],
      ['bytes=x-5', 416, 'bytes */100'],
      ['bytes=20-10', 416, 'bytes */100'],
      ['bytes= 0-9', 416, 'bytes */100'],
    ];
    for (const [range, status, contentRange] of cases) {
      const res = await engine.request(`/api/sources/${sourceId}/media`, { headers: range ? { Range: range } : {} });
      assert.equal(res.status, status, `${range}: ${res.text}`);
      assert.equal(res.headers['content-range'], contentRange, range);
      if (status === 416) {
        assert.equal(res.body.length, 0);
        assert.equal(res.headers['accept-ranges'], undefined);
        assert.equal(res.headers['content-type'], undefined);
        continue;
      }
      const [, from, to] = /bytes (\d+)-(\d+)/.exec(contentRange).map(Number);
      assert.equal(res.text, content.slice(from, to + 1), range);
      assert.equal(res.headers['accept-ranges'], 'bytes');
    }
    // The route sends no validator, so no If-Range can match (RFC 9110 section
    // 13.1.5): the range is ignored and the whole file comes, even a range that
    // could never be satisfied.
    for (const [range, ifRange] of [['bytes=10-19', '"xyz"'], ['bytes=10-19', 'Wed, 21 Oct 2015 07:28:00 GMT'],
      ['bytes=-10', 'W/"a"'], ['bytes=100-', '"xyz"']]) {
      const res = await engine.request(`/api/sources/${sourceId}/media`, { headers: { Range: range, 'If-Range': ifRange } });
      assert.equal(res.status, 200, `${range} with If-Range ${ifRange}`);
      assert.equal(res.headers['content-range'], 'bytes 0-99/100');
      assert.equal(res.text, content);
    }
  });

  test('a large stored file comes whole without a range, ranges stay capped at 32 MiB', async () => {
    const sourceId = await uploadReady(engine, 'tide tables.txt', 'Tide tables for the northern estuary, spring and neap.\n');
    const file = storedFile(engine, sourceId, 'txt');
    await truncate(file, 50_000_000);  // sparse: zeros past the text
    const media = `/api/sources/${sourceId}/media`;
    const whole = await engine.request(media);
    assert.equal(whole.status, 200);
    assert.equal(whole.headers['content-length'], '50000000');
    assert.equal(whole.headers['content-range'], 'bytes 0-49999999/50000000');
    assert.equal(whole.headers['accept-ranges'], 'bytes');
    assert.match(whole.headers['content-security-policy'], /frame-ancestors 'self'/);
    assert.ok(whole.body.equals(await readFile(file)), 'the whole file, byte for byte');

    const head = await engine.request(media, { method: 'HEAD' });
    assert.equal(head.status, 200);
    assert.equal(head.body.length, 0);
    for (const name of ['content-length', 'content-range', 'content-type', 'accept-ranges', 'content-security-policy']) {
      assert.equal(head.headers[name], whole.headers[name], name);
    }

    const open = await engine.request(media, { headers: { Range: 'bytes=0-' } });
    assert.equal(open.status, 206);
    assert.equal(open.headers['content-range'], 'bytes 0-33554431/50000000');
    assert.equal(open.body.length, 33_554_432);
    const tail = await engine.request(media, { headers: { Range: 'bytes=40000000-' } });
    assert.equal(tail.status, 206);
    assert.equal(tail.headers['content-range'], 'bytes 40000000-49999999/50000000');
    assert.equal(tail.body.length, 10_000_000);

    // An empty file (the import never stores one) is whole at 200 with no bytes.
    await truncate(file, 0);
    const empty = await engine.request(media);
    assert.equal(empty.status, 200);
    assert.equal(empty.headers['content-length'], '0');
    assert.equal(empty.headers['content-range'], undefined);
  });

  test('a stored file outside the sources folder is refused, a missing one fails', async () => {
    const sourceId = await uploadReady(engine, 'ferry.txt', 'Ferry timetable: departures every forty minutes from the quay.\n');
    const file = storedFile(engine, sourceId, 'txt');
    const outside = await mkdtemp(path.join(os.tmpdir(), 'tavrinel-outside-'));
    try {
      await writeFile(path.join(outside, 'secret.txt'), 'not for the engine to serve');
      await unlink(file);
      await symlink(path.join(outside, 'secret.txt'), file);
      const refused = await engine.request(`/api/sources/${sourceId}/media`);
      assert.equal(refused.status, 403);
      assert.equal(refused.body.length, 0);
      assert.equal(refused.headers['content-range'], undefined);

      await unlink(file);
      const missing = await engine.request(`/api/sources/${sourceId}/media`, { headers: { Range: 'bytes=500-' } });
      assert.equal(missing.status, 400);
      assert.deepEqual(jsonOf(missing), { error: 'No such file or directory (os error 2)' });
    } finally {
      await rm(outside, { recursive: true, force: true });
    }
  });

  test('search body rejections in the order of content type, buffering, parsing, decoding', async () => {
    const cases = [
      ['{"query":"x"}', 'text/plain', 415, 'Expected request with `Content-Type: application/json`'],
      ['{}', 'application/json', 422, 'Failed to deserialize the JSON body into the target type: missing field `query`'],
      ['{"query":"a","query":"b"}', 'application/json', 422,
        'Failed to deserialize the JSON body into the target type: duplicate field `query`'],
      ['{"query":"q","limit":"x"}', 'application/vnd.api+json', 422,
        'Failed to deserialize the JSON body into the target type: limit: invalid type: string "x", expected u64'],
      ['"q"', 'application/json', 422,
        'Failed to deserialize the JSON body into the target type: invalid type: string "q", expected struct Search'],
    ];
    for (const [body, type, status, text] of cases) {
      const res = await postSearch(engine, body, type);
      assert.equal(res.status, status, body);
      assert.equal(res.headers['content-type'], 'text/plain; charset=utf-8', body);
      assert.equal(res.text, text, body);
    }
    for (const body of ['{', '', '{"query":"q"} trailing']) {
      const res = await postSearch(engine, body);
      assert.equal(res.status, 400, body);
      assert.match(res.text, /^Failed to parse the request body as JSON: \S/, body);
    }
    const blank = await postSearch(engine, '{"query":"   "}');
    assert.equal(blank.status, 400);
    assert.deepEqual(jsonOf(blank), { error: 'Search needs 1\u20132,000 characters' });
    const asArray = await postSearch(engine, '["harbour", null, null, true]');
    assert.equal(asArray.status, 200, asArray.text);
    assert.equal(jsonOf(asArray).mode, 'keyword');
  });

  test('upload without a multipart boundary is refused as plain text', async () => {
    for (const contentType of ['multipart/form-data', 'application/json', undefined]) {
      const headers = contentType ? { 'Content-Type': contentType } : {};
      const res = await engine.request('/api/upload', { method: 'POST', headers, body: 'x' });
      assert.equal(res.status, 400, String(contentType));
      assert.equal(res.headers['content-type'], 'text/plain; charset=utf-8');
      assert.equal(res.text, 'Invalid `boundary` for `multipart/form-data` request');
    }
    // A readable boundary but a broken body: the import's failure, as JSON.
    for (const body of ['no delimiter at all', '--b\r\nContent-Disposition: form-data; name="file"; filename="a.txt"\r\n\r\ncut']) {
      const res = await engine.request('/api/upload', {
        method: 'POST', headers: { 'Content-Type': 'multipart/form-data; boundary=b' }, body,
      });
      assert.equal(res.status, 400, body);
      assert.deepEqual(jsonOf(res), { error: 'Error parsing `multipart/form-data` request' });
    }
  });

  test('delete: parser messages, other UUID forms leave a live source alone', async () => {
    const refusals = [
      ['not-a-uuid', 'invalid character: found `n` at 0'],
      ['1234', 'invalid length: found 4'],
      ['67e55044-10b1-426f-9247', 'invalid group count: expected 5, found 4'],
      ['67e55044-10b1-426f-9247-bb680e5fe0c', 'invalid group length in group 4: expected 12, found 11'],
    ];
    for (const [id, message] of refusals) {
      const res = await engine.request(`/api/sources/${id}`, { method: 'DELETE' });
      assert.equal(res.status, 400, id);
      assert.deepEqual(jsonOf(res), { error: message });
    }

    const sourceId = await uploadReady(engine, 'lantern.txt', 'Lantern repair log: wick trimmed, glass cleaned, oil topped up.\n');
    const folder = path.join(engine.dataDir, 'sources', sourceId);
    const forms = [`{${sourceId}}`, sourceId.replaceAll('-', ''), `urn:uuid:${sourceId}`, sourceId.toUpperCase()];
    for (const id of forms) {
      const res = await engine.request(`/api/sources/${encodeURIComponent(id)}`, { method: 'DELETE' });
      assert.equal(res.status, 200, `${id}: ${res.text}`);
      assert.deepEqual(jsonOf(res), { deleted: id, original_user_file_deleted: false });
      assert.ok(existsSync(folder), id);
      assert.equal((await waitForStatus(engine, sourceId)).status, 'ready', id);
    }

    const unknown = randomUUID();
    const res = await engine.request(`/api/sources/${unknown}`, { method: 'DELETE' });
    assert.deepEqual(jsonOf(res), { deleted: unknown, original_user_file_deleted: false });
  });

  test('unknown ids', async () => {
    const id = randomUUID();
    const evidence = await engine.request(`/api/evidence/${id}`);
    assert.equal(evidence.status, 400);
    assert.deepEqual(jsonOf(evidence), { error: 'Evidence is unavailable or source was deleted' });
    const artifact = await engine.request(`/api/evidence/${id}/artifact`);
    assert.deepEqual(jsonOf(artifact), { error: 'Evidence is unavailable or source was deleted' });
    assert.deepEqual(jsonOf(await engine.request(`/api/sources/${id}/evidence`)), []);
    const media = await engine.request(`/api/sources/${id}/media`);
    assert.equal(media.status, 400);
    assert.deepEqual(jsonOf(media), { error: 'Query returned no rows' });
  });

  test('connection details follow the tunnel-url file', async () => {
    const tunnel = path.join(engine.dataDir, 'tunnel-url');
    const cases = [
      [undefined, null],
      [Buffer.from('  https://tunnel.example/path \n'), 'https://tunnel.example/path'],
      [Buffer.from(' \u3000\n'), ''],
      [Buffer.from([0x68, 0xff, 0x0a]), null],
    ];
    try {
      for (const [content, publicUrl] of cases) {
        if (content === undefined) await rm(tunnel, { force: true });
        else await writeFile(tunnel, content);
        const res = await engine.request('/api/connection');
        assert.equal(res.status, 200);
        assert.deepEqual(jsonOf(res), {
          local_url: `http://127.0.0.1:${engine.mcpPort}/mcp`,
          note: 'Private development endpoint. This computer must remain awake and online.',
          public_url: publicUrl,
          token: engine.token,
        });
      }
    } finally {
      await rm(tunnel, { force: true });
    }
  });
});

// A worker that writes media artifacts, so the artifact route has files to send.
const ARTIFACT_WORKER = String.raw`
import json, os, sys
vector = [1.0] + [0.0] * 767
for line in sys.stdin:
    request = json.loads(line)
    if request.get("method") == "query":
        reply = {"ok": True, "result": {"vector": vector}}
    else:
        folder = request["directory"]
        os.makedirs(folder, exist_ok=True)
        frame = os.path.join(folder, "frame.jpg")
        clip = os.path.join(folder, "clip.wav")
        with open(frame, "wb") as f:
            f.write(b"\xff\xd8 frame of " + request["title"].encode())
        with open(clip, "wb") as f:
            f.write(b"RIFF clip of " + request["title"].encode())
        segments = [
            {"kind": "text", "text": "caption " + request["title"], "vector": vector},
            {"kind": "frame", "text": "a frame", "start": 1.5, "artifact": frame, "vector": vector},
            {"kind": "audio", "text": "a clip", "start": 0, "end": 30, "artifact": clip, "vector": vector},
        ]
        reply = {"ok": True, "result": {"segments": segments, "coverage": {"fixture": True}}}
    sys.stdout.write(json.dumps(reply) + "\n")
    sys.stdout.flush()
`;

describe('byte routes with an artifact-writing worker', () => {
  let engine;
  let scratch;
  before(async () => {
    scratch = await mkdtemp(path.join(os.tmpdir(), 'tavrinel-artifact-worker-'));
    const worker = path.join(scratch, 'artifact_worker.py');
    await writeFile(worker, ARTIFACT_WORKER);
    engine = await startEngine({ worker });
  });
  after(async () => {
    await engine?.stop();
    if (scratch) await rm(scratch, { recursive: true, force: true });
  });

  test('artifacts are sent whole, as audio/wav for audio and image/jpeg otherwise', async () => {
    const sourceId = await uploadReady(engine, 'walk.txt', 'a walk along the cliffs');
    const items = jsonOf(await engine.request(`/api/sources/${sourceId}/evidence`));
    const byKind = Object.fromEntries(items.map((item) => [item.kind, item]));
    const folder = path.join(engine.dataDir, 'sources', sourceId, 'evidence');

    const frame = await engine.request(`/api/evidence/${byKind.frame.id}/artifact`);
    assert.equal(frame.status, 200);
    assert.equal(frame.headers['content-type'], 'image/jpeg');
    assert.deepEqual(frame.body, await readFile(path.join(folder, 'frame.jpg')));

    const clip = await engine.request(`/api/evidence/${byKind.audio.id}/artifact`);
    assert.equal(clip.status, 200);
    assert.equal(clip.headers['content-type'], 'audio/wav');
    assert.deepEqual(clip.body, await readFile(path.join(folder, 'clip.wav')));
    assert.equal(clip.headers['accept-ranges'], undefined);

    const text = await engine.request(`/api/evidence/${byKind.text.id}/artifact`);
    assert.equal(text.status, 400);
    assert.deepEqual(jsonOf(text), { error: 'This evidence has no media artifact' });
  });

  test('media content types follow the stored extension', async () => {
    const cases = [
      ['clip.mp4', 'video/mp4'],
      ['page.html', 'application/octet-stream'],
      ['report.docx', 'application/octet-stream'],
      ['scan.png', 'image/png'],
      ['song.flac', 'audio/flac'],
      ['paper.pdf', 'application/pdf'],
    ];
    for (const [name, type] of cases) {
      const sourceId = await uploadReady(engine, name, `content of ${name}`);
      const res = await engine.request(`/api/sources/${sourceId}/media`);
      assert.equal(res.status, 200, name);
      assert.equal(res.headers['content-type'], type, name);
      assert.equal(res.text, `content of ${name}`);
      assert.ok((await stat(storedFile(engine, sourceId, path.extname(name).slice(1)))).isFile());
    }
  });
});

// The query worker's slot is shared by every search: one whose client has gone
// must give it up at once rather than run to its end.
describe('searches abandoned by their client', () => {
  const scripted = path.join(repoRoot, 'tests/fixtures/scripted_worker.py');
  let engine;
  let scratch;
  let logFile;
  before(async () => {
    scratch = await mkdtemp(path.join(os.tmpdir(), 'tavrinel-abandon-'));
    logFile = path.join(scratch, 'worker.log');
    // Requests are counted across processes: each case's first query hangs for a
    // minute, its second answers at once.
    const plan = { query: [{ sleep: 60 }, {}, { sleep: 60 }, {}] };
    engine = await startEngine({
      worker: scripted,
      env: { TAVRINEL_FIXTURE_PLAN_JSON: JSON.stringify(plan), TAVRINEL_FIXTURE_LOG: logFile },
    });
  });
  after(async () => {
    await engine?.stop();
    await rm(scratch, { recursive: true, force: true });
  });

  async function workerRequests() {
    const text = existsSync(logFile) ? await readFile(logFile, 'utf8') : '';
    return text.split('\n').filter(Boolean).map((line) => JSON.parse(line)).filter((e) => e.event === 'request');
  }

  const waitFor = (what, check) => until(check, () => `${what}\n${engine.stdout()}`, 20000);

  const alive = (pid) => {
    try {
      process.kill(pid, 0);
      return true;
    } catch {
      return false;
    }
  };

  const searchRequest = (query) => JSON.stringify({ query });
  const toolCall = (query) => JSON.stringify({
    jsonrpc: '2.0', id: 7, method: 'tools/call', params: { name: 'search', arguments: { query } },
  });
  const cases = [
    { name: 'POST /api/search', listener: 'ui', path: '/api/search', body: searchRequest },
    { name: 'the MCP search tool', listener: 'mcp', path: '/mcp', body: toolCall },
  ];

  for (const c of cases) {
    test(`${c.name}: the abandoned exchange's worker is dropped and the next search gets a new one`, async () => {
      const port = c.listener === 'mcp' ? engine.mcpPort : engine.uiPort;
      const seen = (await workerRequests()).length;
      const body = c.body('slow harbour charts');
      const socket = net.connect({ host: '127.0.0.1', port });
      socket.on('error', () => {});
      try {
        await new Promise((resolve) => socket.once('connect', resolve));
        socket.write(`POST ${c.path} HTTP/1.1\r\nHost: 127.0.0.1:${port}\r\nAuthorization: Bearer ${engine.token}\r\n`
          + `Content-Type: application/json\r\nContent-Length: ${Buffer.byteLength(body)}\r\n\r\n${body}`);
        const slow = await waitFor('the slow query to reach the worker',
          async () => (await workerRequests())[seen]);
        socket.destroy();

        const next = await engine.request(c.path, {
          listener: c.listener, method: 'POST', headers: { 'Content-Type': 'application/json' },
          body: c.body('quick harbour charts'), timeoutMs: 20000,
        });
        assert.equal(next.status, 200, next.text);
        if (c.listener === 'mcp') assert.equal(next.json().result.isError, false, next.text);
        const answered = (await workerRequests())[seen + 1];
        assert.equal(answered.request.query, 'quick harbour charts');
        assert.notEqual(answered.pid, slow.pid, 'the next search ran in a new process');
        await waitFor('the abandoned worker to end', () => !alive(slow.pid));
      } finally {
        socket.destroy();
      }
    });
  }
});
