// Spoken audio imported through the engine with the stand-in worker is found by
// the words that the offline recogniser heard in it, as transcript segments
// with the times they were said.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { mkdtemp, readFile, rm } from 'node:fs/promises';
import os from 'node:os';
import path from 'node:path';

import { startEngine, repoRoot } from './helpers/engine.mjs';
import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StreamableHTTPClientTransport } from '@modelcontextprotocol/sdk/client/streamableHttp.js';

import { PYTHON, SENTENCES, canRecognise, speakParts, wordsHeard } from './helpers/speech.mjs';

let scratch;
let engine;
before(async () => {
  scratch = await mkdtemp(path.join(os.tmpdir(), 'tavrinel-speech-'));
  if (canRecognise) engine = await startEngine({ worker: path.join(repoRoot, 'worker/media_worker.py'), python: PYTHON });
});
after(async () => {
  await engine?.stop();
  await rm(scratch, { recursive: true, force: true });
});

async function uploadFile(name, content) {
  const boundary = 'tavrinel-speech-boundary';
  const head = `--${boundary}\r\nContent-Disposition: form-data; name="file"; filename="${name}"\r\n` +
    'Content-Type: application/octet-stream\r\n\r\n';
  const res = await engine.request('/api/upload', {
    method: 'POST',
    headers: { 'Content-Type': `multipart/form-data; boundary=${boundary}` },
    body: Buffer.concat([Buffer.from(head), content, Buffer.from(`\r\n--${boundary}--\r\n`)]),
  });
  assert.equal(res.status, 200, res.text);
  return res.json().source_id;
}

// Recognition takes a few seconds of CPU per clip: allow for a loaded machine.
async function waitUntilSettled(sourceId, timeoutMs = 120000) {
  const deadline = Date.now() + timeoutMs;
  for (;;) {
    const source = (await engine.request('/api/sources')).json().find((s) => s.id === sourceId);
    if (source && source.status !== 'queued' && source.status !== 'processing') return source;
    if (Date.now() > deadline) throw new Error(`source ${sourceId} still ${source?.status}\n${engine.stdout()}`);
    await new Promise((r) => setTimeout(r, 100));
  }
}

async function search(body) {
  const res = await engine.request('/api/search', {
    method: 'POST',
    headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify(body),
  });
  assert.equal(res.status, 200, res.text);
  return res.json();
}

test('a spoken recording is found as timed transcript segments, by words and by kind, over HTTP and MCP', { skip: !canRecognise }, async () => {
  const file = path.join(scratch, 'standup.mp3');
  const said = speakParts(file, [2, SENTENCES[0], 2, SENTENCES[1], 2, SENTENCES[2]]);
  const sourceId = await uploadFile('standup.mp3', await readFile(file));

  const source = await waitUntilSettled(sourceId);
  assert.equal(source.status, 'ready', JSON.stringify(source));
  assert.equal(source.kind, 'audio');
  assert.match(source.coverage.transcription, /pocketsphinx.*recognised in 1 of 1 clip, \d+ transcript segments;/);

  const items = (await engine.request(`/api/sources/${sourceId}/evidence`)).json();
  const clip = items.find((e) => e.kind === 'audio');
  const transcripts = items.filter((e) => e.kind === 'transcript');
  assert.equal(clip.start, 0);
  assert.ok(transcripts.length >= 2, JSON.stringify(items));
  assert.ok(Math.abs(transcripts[0].start - said[0].start) < 1, `first segment at ${transcripts[0].start}`);
  // Words that were said and heard, and that the clip's description lacks.
  const described = new Set(clip.text.toLowerCase().match(/[a-z']+/g));
  const heardIn = (text) => wordsHeard(SENTENCES.join(' '), text).filter((w) => !described.has(w));
  const withWord = transcripts.map((t) => [t, heardIn(t.text)]).find(([, heard]) => heard.length);
  assert.ok(withWord, `nothing of "${SENTENCES}" in ${JSON.stringify(transcripts.map((t) => t.text))}`);
  const [word] = withWord[1];
  const expected = transcripts.filter((t) => heardIn(t.text).includes(word)).map((t) => t.id).sort();

  // Neither the title nor the clip's description holds these words: only the
  // transcript does, so the hits are transcript segments with their times.
  for (const keywordOnly of [true, false]) {
    for (const kind of [undefined, 'transcript']) {
      const result = await search({ query: word, keyword_only: keywordOnly, kind });
      const hit = result.matches[0];
      assert.ok(expected.includes(hit?.id), `${word} (${kind}, ${keywordOnly}): ${JSON.stringify(result.matches)}`);
      assert.equal(hit.kind, 'transcript');
      assert.equal(typeof hit.start, 'number');
    }
  }
  assert.deepEqual((await search({ query: word, kind: 'audio', keyword_only: true })).matches, []);

  const client = new Client({ name: 'tavrinel-speech', version: '1.0.0' });
  await client.connect(new StreamableHTTPClientTransport(new URL(engine.mcpUrl), {
    requestInit: { headers: { Authorization: `Bearer ${engine.token}` } },
  }));
  try {
    const found = await client.callTool({ name: 'search', arguments: { query: word, kind: 'transcript' } });
    assert.equal(found.isError, false, found.content[0].text);
    const matches = found.structuredContent.matches;
    assert.ok(matches.length >= 1 && matches.every((m) => m.kind === 'transcript' && m.source_id === sourceId),
      JSON.stringify(matches));
    assert.ok(expected.includes(matches[0].id));
    assert.equal(typeof matches[0].start, 'number');
    // A transcript segment is text: fetch returns it without media.
    const fetched = await client.callTool({ name: 'fetch', arguments: { id: matches[0].id } });
    assert.equal(fetched.isError, false, fetched.content[0].text);
    assert.equal(fetched.structuredContent.kind, 'transcript');
  } finally {
    await client.close();
  }
});
