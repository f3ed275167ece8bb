// Ranking on real documents: imports the documents of bench/ranking_questions.json
// (licence texts, manual pages rendered to text, package notes of this machine)
// into a fresh engine with the stand-in worker, asks every question hybrid and
// keyword-only, and reports for each mode how often the answering document is the
// first hit and the mean reciprocal rank of its first hit (0 when it is not
// among the 20 returned). Usage: node bench/ranking.mjs [build folder].
import { execFileSync } from 'node:child_process';
import { existsSync, readFileSync } from 'node:fs';
import { mkdtemp, rm, writeFile } from 'node:fs/promises';
import os from 'node:os';
import path from 'node:path';
import { gunzipSync } from 'node:zlib';

import { repoRoot, startEngine } from '../tests/e2e/helpers/engine.mjs';

const LIMIT = 20;
const build = process.argv[2] ?? 'build';
process.env.TAVRINEL_BIN ??= existsSync(path.join(repoRoot, build, 'bench/tavrinel'))
  ? path.join(build, 'bench/tavrinel')
  : path.join(build, 'tavrinel');

const set = JSON.parse(readFileSync(path.join(repoRoot, 'bench/ranking_questions.json'), 'utf8'));

// The document's text as the user would import it; null when this machine lacks it.
function documentText(doc) {
  try {
    if (doc.file) return readFileSync(doc.file);
    if (doc.gzip) return gunzipSync(readFileSync(doc.gzip));
    // Plain text at a fixed width, without hyphenation or justification.
    return execFileSync('man', ['--nh', '--nj', '-P', 'cat', doc.man], {
      env: { ...process.env, MANWIDTH: '80', LANG: 'C.UTF-8' }, stdio: ['ignore', 'pipe', 'ignore'],
    });
  } catch {
    return null;
  }
}

const sleep = (ms) => new Promise((resolve) => { setTimeout(resolve, ms); });

async function api(engine, route, init = {}) {
  const response = await fetch(`${engine.uiUrl}${route}`, {
    ...init, headers: { Authorization: `Bearer ${engine.token}`, ...(init.headers ?? {}) },
  });
  const body = await response.json();
  if (!response.ok) throw new Error(`${route}: ${response.status} ${JSON.stringify(body)}`);
  return body;
}

async function importAll(engine, folder) {
  for (const doc of set.documents) {
    const form = new FormData();
    form.append('file', new Blob([readFileSync(path.join(folder, doc.title))]), doc.title);
    await api(engine, '/api/upload', { method: 'POST', body: form });
  }
  for (;;) {
    const sources = await api(engine, '/api/sources');
    const failed = sources.filter((s) => s.status === 'failed');
    if (failed.length) throw new Error(`ingestion failed: ${failed.map((s) => s.title).join(', ')}`);
    if (sources.length === set.documents.length && sources.every((s) => s.status === 'ready')) return sources;
    await sleep(200);
  }
}

// The 1-based rank of the first hit from `source`, or 0 when none was returned.
async function rank(engine, question, source, keywordOnly) {
  const body = JSON.stringify({ query: question, keyword_only: keywordOnly, limit: LIMIT });
  const answer = await api(engine, '/api/search', {
    method: 'POST', body, headers: { 'Content-Type': 'application/json' },
  });
  const at = answer.matches.findIndex((hit) => hit.title === source);
  return at < 0 ? 0 : at + 1;
}

function summary(name, ranks) {
  const first = ranks.filter((r) => r === 1).length;
  const mrr = ranks.reduce((sum, r) => sum + (r ? 1 / r : 0), 0) / ranks.length;
  const missing = ranks.filter((r) => r === 0).length;
  return `${name.padEnd(13)} right source first ${first}/${ranks.length}, MRR ${mrr.toFixed(3)}, ` +
    `not in the first ${LIMIT}: ${missing}`;
}

const folder = await mkdtemp(path.join(os.tmpdir(), 'tavrinel-ranking-docs-'));
let engine;
try {
  const missing = [];
  for (const doc of set.documents) {
    const text = documentText(doc);
    if (text === null || text.length === 0) missing.push(doc.title);
    else await writeFile(path.join(folder, doc.title), text);
  }
  if (missing.length) {
    console.log(`ranking: skipped (this machine lacks ${missing.join(', ')})`);
    process.exit(0);
  }
  engine = await startEngine({ timeoutMs: 30000 });
  const sources = await importAll(engine, folder);
  const items = sources.reduce((sum, s) => sum + s.segments, 0);
  console.log(`ranking: ${set.documents.length} documents, ${items} evidence items, ${set.questions.length} questions`);
  const hybrid = [];
  const keyword = [];
  for (const { question, source } of set.questions) {
    hybrid.push(await rank(engine, question, source, false));
    keyword.push(await rank(engine, question, source, true));
    const shown = (r) => String(r || '-').padStart(3);
    console.log(`  hybrid ${shown(hybrid.at(-1))}  keyword ${shown(keyword.at(-1))}  ${source}: ${question}`);
  }
  console.log(summary('hybrid', hybrid));
  console.log(summary('keyword-only', keyword));
} finally {
  await engine?.stop();
  await rm(folder, { recursive: true, force: true });
}
