// Spoken audio imported through the engine with the stand-in worker is found by
// the words that the offline recogniser heard in it.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { mkdtemp, readFile, rm } from 'node:fs/promises';
import os from 'node:os';
import path from 'node:path';

import { startEngine, repoRoot } from './helpers/engine.mjs';
import { PYTHON, SENTENCES, canRecognise, speak, wordsHeard } from './helpers/speech.mjs';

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

async function search(query, keywordOnly) {
  const res = await engine.request('/api/search', {
    method: 'POST',
    headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify({ query, keyword_only: keywordOnly }),
  });
  assert.equal(res.status, 200, res.text);
  return res.json();
}

test('a spoken recording is found by a word that the recogniser heard', { skip: !canRecognise }, async () => {
  const file = path.join(scratch, 'standup.mp3');
  const spoken = SENTENCES.join(' ');
  speak(file, spoken);
  const sourceId = await uploadFile('standup.mp3', await readFile(file));

  const source = await waitUntilSettled(sourceId);
  assert.equal(source.status, 'ready', JSON.stringify(source));
  assert.equal(source.kind, 'audio');
  assert.match(source.coverage.transcription, /pocketsphinx.*recognised in 1 of 1 clip;/);

  const items = (await engine.request(`/api/sources/${sourceId}/evidence`)).json();
  assert.equal(items.length, 1);
  assert.equal(items[0].kind, 'audio');
  assert.equal(items[0].start, 0);
  const heard = wordsHeard(spoken, items[0].text);
  assert.ok(heard.length >= 1, `nothing of "${spoken}" in "${items[0].text}"`);

  // Neither the title nor a description holds these words: only the transcript does.
  for (const keywordOnly of [true, false]) {
    const result = await search(heard[0], keywordOnly);
    assert.equal(result.matches[0]?.id, items[0].id, `${heard[0]}: ${JSON.stringify(result.matches)}`);
  }
});
