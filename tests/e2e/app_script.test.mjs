// The client's main script is kept by area under web/app/ and served as one
// /app.js: the files that web/app/parts.txt lists, in its order, joined with a
// newline between each two. What the engine serves is exactly that join, so
// no file is left out, doubled or served stale.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { readFile, readdir } from 'node:fs/promises';
import path from 'node:path';
import { repoRoot, startEngine } from './helpers/engine.mjs';

const APP = path.join(repoRoot, 'web/app');

let engine;

before(async () => {
  engine = await startEngine();
});

after(async () => {
  await engine?.stop();
});

test('GET /app.js serves the parts of web/app/ joined in the listed order', async () => {
  const listed = (await readFile(path.join(APP, 'parts.txt'), 'utf8')).split('\n').filter((l) => l !== '' && !l.startsWith('#'));
  assert.equal(listed[0], 'shared.js', 'the shared state and helpers come first');
  assert.equal(listed.at(-1), 'boot.js', 'the start-up comes last');
  assert.equal(new Set(listed).size, listed.length, 'no part is listed twice');
  const files = (await readdir(APP)).filter((name) => name.endsWith('.js'));
  assert.deepEqual([...listed].sort(), files.sort(), 'every script of web/app/ is listed, and only those');
  const parts = await Promise.all(listed.map((name) => readFile(path.join(APP, name))));
  const joined = Buffer.concat(parts.flatMap((bytes, i) => (i ? [Buffer.from('\n'), bytes] : [bytes])));
  const res = await engine.request('/app.js', { auth: false });
  assert.equal(res.status, 200);
  assert.equal(res.headers['content-type'], 'application/javascript');
  assert.ok(res.body.equals(joined), `served ${res.body.length} bytes, the join has ${joined.length}`);
});
