// The stand-in worker's embedding, asked of the worker over its line protocol
// ("query" and "extract"), and the search it feeds in the engine: what the
// vectors must keep for the vector ranking to be worth fusing.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn, spawnSync } from 'node:child_process';
import { mkdtemp, rm, writeFile } from 'node:fs/promises';
import { createInterface } from 'node:readline';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

import { startEngine } from './helpers/engine.mjs';
import { until } from './helpers/until.mjs';

const repoRoot = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../..');
const WORKER = path.join(repoRoot, 'worker/media_worker.py');
const PYTHON = '/usr/bin/python3';

function startWorker(pythonFlags = []) {
  const child = spawn(PYTHON, [...pythonFlags, '-u', WORKER], { stdio: ['pipe', 'pipe', 'inherit'] });
  const lines = createInterface({ input: child.stdout });
  const waiting = [];
  lines.on('line', (line) => waiting.shift()(line));
  return {
    async request(value) {
      const line = new Promise((resolve) => { waiting.push(resolve); });
      child.stdin.write(`${JSON.stringify(value)}\n`);
      return JSON.parse(await line);
    },
    async stop() {
      child.stdin.end();
      await new Promise((resolve) => { child.once('exit', resolve); });
    },
  };
}

let scratch;
let worker;
before(async () => {
  scratch = await mkdtemp(path.join(os.tmpdir(), 'tavrinel-embedding-'));
  worker = startWorker();
});
after(async () => {
  await worker.stop();
  await rm(scratch, { recursive: true, force: true });
});

async function vector(text, w = worker) {
  const reply = await w.request({ method: 'query', query: text });
  assert.equal(reply.ok, true, reply.error);
  return reply.result.vector;
}

const cosine = (a, b) => a.reduce((sum, v, i) => sum + v * b[i], 0);

function assertUnit(v) {
  assert.equal(v.length, 768);
  assert.ok(v.every(Number.isFinite));
  const norm = Math.sqrt(v.reduce((sum, x) => sum + x * x, 0));
  assert.ok(Math.abs(norm - 1) < 1e-6, `norm ${norm}`);
}

// [word, a text it must be near, an unrelated text, why]
const NEAR = [
  ['compressing', 'compression', 'penguin', 'another form of the word'],
  ['deleted', 'deletes', 'weather', 'another form of the word'],
  ['erase', 'delete', 'rename', 'a synonym'],
  ['choose', 'select', 'compile', 'a synonym'],
  ['permission', 'permit', 'terminal', 'a derived form'],
  ['ran', 'run', 'rain', 'an irregular form'],
  ['mice', 'mouse', 'mile', 'an irregular form'],
  ['compresion', 'compression', 'composer', 'a typo: a letter left out'],
  ['pemrission', 'permission', 'emission', 'a typo: two letters swapped'],
  ['tunel', 'tunnel', 'tune', 'a typo nearer another word by its letters'],
];

test('a word is nearer its other forms, its synonyms and its typos than an unrelated word', async () => {
  for (const [word, near, far, why] of NEAR) {
    const [w, n, f] = [await vector(word), await vector(near), await vector(far)];
    assert.ok(cosine(w, n) > cosine(w, f) + 0.1,
      `${word}: ${near} (${why}) at ${cosine(w, n).toFixed(3)}, ${far} at ${cosine(w, f).toFixed(3)}`);
  }
});

test('stop words weigh little: texts sharing only them are far apart, a shared word brings them near', async () => {
  const a = await vector('the cat is sitting on the mat in the hall');
  const b = await vector('the report is lying on the desk in the office');
  const c = await vector('a cat sleeps');
  assert.ok(cosine(a, b) < 0.15, `only stop words shared: ${cosine(a, b)}`);
  assert.ok(cosine(a, c) > cosine(a, b) + 0.2, `${cosine(a, c)} vs ${cosine(a, b)}`);
  // A passage full of "the" and "a" is not what a question about compression finds.
  const question = await vector('how do I compress a file to save space?');
  const filler = await vector('the a the of to a the and a the in a the of the to');
  const answer = await vector('gzip reduces the size of the named files using Lempel-Ziv coding');
  assert.ok(cosine(question, filler) < 0.05, `filler at ${cosine(question, filler)}`);
  assert.ok(cosine(question, answer) > cosine(question, filler) + 0.05,
    `${cosine(question, answer)} vs ${cosine(question, filler)}`);
});

test('vectors are unit length, the same in every worker process, and valid for text without words', async () => {
  const other = startWorker();
  try {
    for (const text of ['quarterly revenue growth', 'Grüße aus Köln', '東京都に住んでいます']) {
      const v = await vector(text);
      assertUnit(v);
      // Each process salts Python's own hashing differently: the vector must not depend on it.
      assert.deepEqual(await vector(text, other), v);
    }
  } finally {
    await other.stop();
  }
  const empty = await vector('');
  assertUnit(empty);
  for (const text of ['   ', '!!!', '\u2014 \u2026 \u00bf?']) assert.deepEqual(await vector(text), empty, text);
});

test('the vectors stay in the space of the libraries already imported', async () => {
  // A library's stored vectors are only matched by query vectors made the
  // same way: any change to the features, their weights or the hash moves
  // these values and must come with a note to import libraries again.
  const v = await vector('Compressing files with gzip: erase the originals?');
  assert.equal(v.filter((x) => x !== 0).length, 49);
  for (const [i, value] of [[276, -0.53416823], [475, 0.43053685], [716, 0.42449835], [33, 0.3483623]]) {
    assert.ok(Math.abs(v[i] - value) < 1e-6, `value ${i}: ${v[i]}, was ${value}`);
  }
});

// Passages of separate files: the word 東京 (Tokyo) appears only inside the
// longer run 東京都に住んでいます of the second, never on its own, so the
// keyword index (whose words are whole runs) cannot find it.
const PASSAGES = {
  'osaka.txt': '大阪の天気は晴れです。明日も暑くなるでしょう。',
  'tokyo.txt': '私は東京都に住んでいます。毎朝電車で会社へ行きます。',
  'weather.txt': 'The weather in Osaka is sunny, and tomorrow will be hot as well.',
  'shred.txt': 'To erase a file for good, overwrite it before you unlink it.',
  'rename.txt': 'To rename a file, move it to its new name within the same folder.',
};

test('a Japanese word inside a longer run is found by the vector ranking', async () => {
  const query = await vector('東京');
  const near = {};
  for (const [title, text] of Object.entries(PASSAGES)) near[title] = cosine(query, await vector(text));
  const [best, next] = Object.entries(near).sort((a, b) => b[1] - a[1]);
  assert.equal(best[0], 'tokyo.txt', JSON.stringify(near));
  assert.ok(best[1] > next[1] + 0.1, JSON.stringify(near));
});

test('the engine finds by meaning what keywords alone do not', async () => {
  const engine = await startEngine({ worker: WORKER, python: PYTHON });
  try {
    const api = async (route, init = {}) => {
      const response = await fetch(`${engine.uiUrl}${route}`, { ...init, headers: { Authorization: `Bearer ${engine.token}`, ...init.headers } });
      assert.equal(response.status, 200, route);
      return response.json();
    };
    for (const [title, text] of Object.entries(PASSAGES)) {
      const form = new FormData();
      form.append('file', new Blob([text]), title);
      await api('/api/upload', { method: 'POST', body: form });
    }
    await until(async () => {
      const sources = await api('/api/sources');
      return sources.length === Object.keys(PASSAGES).length && sources.every((s) => s.status === 'ready');
    }, 'the imports');
    const search = async (query, keywordOnly) => (await api('/api/search', {
      method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify({ query, keyword_only: keywordOnly }),
    })).matches.map((m) => m.title);
    for (const [query, title] of [['東京', 'tokyo.txt'], ['how do I delete files?', 'shred.txt']]) {
      assert.deepEqual(await search(query, true), [], `keyword-only: ${query}`);
      assert.equal((await search(query, false))[0], title, query);
    }
  } finally {
    await engine.stop();
  }
});

test('the C stemmer the worker prefers gives the stems of the Python one it stands in for', () => {
  // The words of the licence texts and every stem of the word table (a stem
  // is a word too): some 50,000 inputs, accents and digits among them.
  const script = `
import glob, gzip, re, sys
import Stemmer
from snowballstemmer.english_stemmer import EnglishStemmer
words = set()
for path in glob.glob("/usr/share/common-licenses/*"):
    words.update(w.casefold() for w in re.findall(r"[^\\W_]+", open(path, errors="replace").read()))
with gzip.open(sys.argv[1], "rt", encoding="utf-8") as table:
    words.update(line.split("\\t")[0] for line in table if not line.startswith("#"))
words = sorted(words)
fast, plain = Stemmer.Stemmer("english").stemWords(words), [EnglishStemmer().stemWord(w) for w in words]
print(len(words), [w for w, a, b in zip(words, fast, plain) if a != b][:10])
`;
  const done = spawnSync(PYTHON, ['-c', script, path.join(repoRoot, 'worker/data/english_words.tsv.gz')], { encoding: 'utf8' });
  assert.equal(done.status, 0, done.stderr);
  const [count, differ] = done.stdout.trim().split(' ', 2);
  assert.ok(Number(count) > 40000, done.stdout);
  assert.equal(differ, '[]', done.stdout);
});

test('without the stemmer the worker refuses to embed, with the reason, and keeps serving', async () => {
  // Without site-packages Debian's Python can import neither stemmer, as on a
  // machine without python3-snowballstemmer: vectors made without one would
  // not match those of the library.
  const bare = startWorker(['-S']);
  try {
    const file = path.join(scratch, 'plain.txt');
    await writeFile(file, 'Some words worth finding again later on.');
    for (const request of [
      { method: 'query', query: 'words' },
      { method: 'extract', path: file, directory: path.join(scratch, 'bare-evidence'), title: 'plain.txt' },
    ]) {
      const reply = await bare.request(request);
      assert.equal(reply.ok, false, request.method);
      assert.equal(reply.error, "The stand-in worker needs Debian's python3-snowballstemmer for its embeddings: run scripts/setup.sh.");
    }
  } finally {
    await bare.stop();
  }
});
