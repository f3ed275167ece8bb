// An engine started on a collection large enough that reading its in-memory
// search copy takes a measurable time: searches sent at once wait for the copy
// while GET /health and the source list answer at once, and every search
// answers exactly what the SQL search answers (search_reference runs
// Store::hybrid_search_reference on the same file), scores and cosines to the bit.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFile, spawn } from 'node:child_process';
import { existsSync } from 'node:fs';
import { rm } from 'node:fs/promises';
import path from 'node:path';
import { createInterface } from 'node:readline';
import { promisify } from 'node:util';

import { makeDataDir, repoRoot, startEngine } from './helpers/engine.mjs';

const run = promisify(execFile);
const ITEMS = 60000;  // six sources of 10,000 items
const buildDir = path.join(repoRoot, 'build');
const filler = path.join(buildDir, 'search_bench');
const reference = path.join(buildDir, 'search_reference');
const worker = path.join(repoRoot, 'tests/fixtures/service_worker.py');
// The fixture worker embeds every query as the first unit vector.
const unit = [1, ...new Array(767).fill(0)];

let dataDir;
let sourceIds;

before(async () => {
  for (const tool of [filler, reference]) assert.ok(existsSync(tool), `${tool} is missing; make build builds it`);
  dataDir = await makeDataDir('tavrinel-startup-');
  await run(filler, ['--fill', dataDir, String(ITEMS)], { timeout: 600000 });
  const { stdout } = await run('sqlite3', [path.join(dataDir, 'tavrinel.sqlite'), 'SELECT id FROM sources ORDER BY rowid']);
  sourceIds = stdout.trim().split('\n');
  assert.equal(sourceIds.length, ITEMS / 10000);
});

after(async () => {
  if (dataDir) await rm(dataDir, { recursive: true, force: true });
});

// The SQL search's answers, one per search, from a process of its own.
async function referenceAnswers(searches) {
  const child = spawn(reference, [dataDir], { stdio: ['pipe', 'pipe', 'inherit'] });
  const lines = createInterface({ input: child.stdout });
  const answers = [];
  lines.on('line', (line) => answers.push(JSON.parse(line)));
  const exited = new Promise((resolve) => child.on('exit', resolve));
  for (const s of searches) {
    const vector = s.keyword_only ? null : unit;
    child.stdin.write(`${JSON.stringify({ ...s, vector })}\n`);
  }
  child.stdin.end();
  assert.equal(await exited, 0);
  return answers;
}

test('searches at start-up wait for the copy, health and sources do not, and every answer is the SQL search\'s', async () => {
  const searches = [
    { query: 'baro keso tilo', limit: 12 },
    { query: 'baro keso tilo', keyword_only: true, limit: 12 },
    { query: 'lino', kind: 'text', limit: 20 },
    { query: 'kuso pelo', source_id: null, limit: 0 },
    { query: 'dasno zzzz', limit: 100 },
    { query: 'fero misu', keyword_only: true, limit: 20 },
  ];
  const engine = await startEngine({ dataDir, worker });
  try {
    searches.push({ query: 'baro keso', source_id: sourceIds[2], limit: 20 },
      { query: 'tilo', source_id: sourceIds[4], keyword_only: true, limit: 20 });
    const finished = [];
    const timed = (label, promise) => promise.then((res) => {
      finished.push(label);
      assert.equal(res.status, 200, `${label}: ${res.text}`);
      return res;
    });
    const post = (s) => engine.request('/api/search', {
      method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify(s), timeoutMs: 120000,
    });
    const answers = Promise.all(searches.map((s, i) => timed(`search ${i}`, post(s))));
    const quick = Promise.all([
      ...[0, 1, 2, 3].map((i) => timed(`health ${i}`, engine.request('/health', { auth: false }))),
      timed('sources', engine.request('/api/sources')),
    ]);
    const [found, listed] = await Promise.all([answers, quick]);

    const firstSearch = finished.findIndex((label) => label.startsWith('search'));
    assert.equal(firstSearch, 5, `answered in the order ${finished.join(', ')}`);
    assert.equal(listed[4].json().length, sourceIds.length);

    const expected = await referenceAnswers(searches);
    found.forEach((res, i) => {
      const got = res.json();
      assert.ok(expected[i].matches, `search ${i}: ${JSON.stringify(expected[i])}`);
      assert.ok(got.matches.length > 0, `search ${i} found nothing`);
      assert.deepStrictEqual(got.matches, expected[i].matches, `search ${i}: ${JSON.stringify(searches[i])}`);
    });
    assert.doesNotMatch(engine.stdout(), /WARN/);
  } finally {
    await engine.stop();
  }
});
