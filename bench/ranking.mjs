// Ranking on real documents: for every frozen question set (bench/ranking_questions.json
// and bench/ranking_sets/*.json) and every embedding asked for, imports the
// set's documents into a fresh engine with that stand-in worker, asks every
// question hybrid and keyword-only, scores the vector ranking alone too
// (lib/vector_ranking.mjs), and prints P@1 / MRR / hit@5, overall and per
// question type, with the rank of the answering document among the distinct
// titles of the first 20 matches. "before" is the worker of an earlier commit,
// checked out into a temporary folder; "after" is this tree's.
//
// Usage: node bench/ranking.mjs [build folder] [--sets a.json,b.json]
//          [--embeddings before,after] [--before COMMIT] [--held-out] [--quiet] [--imports N]
// Sets marked "held_out" are measured only with --held-out (or when named).
// --imports N imports each set N times per embedding, alternating, for the
// import times (the median is shown) and hybrid P@1 on each import (exactly
// tied fused scores fall as the new evidence ids order them); the ranks are
// those of the last import.
import { execFileSync } from 'node:child_process';
import { existsSync, readFileSync, readdirSync } from 'node:fs';
import { mkdtemp, rm } from 'node:fs/promises';
import os from 'node:os';
import path from 'node:path';
import { parseArgs } from 'node:util';

import { repoRoot, startEngine } from '../tests/e2e/helpers/engine.mjs';
import { writeDocuments } from './lib/ranking_documents.mjs';
import { LIMIT, scores, table, titleRank } from './lib/ranking_scores.mjs';
import { queryWorker, rankedTitles, storedPassages } from './lib/vector_ranking.mjs';

const PYTHON = '/usr/bin/python3';
// The last commit with the hashed word-count embedding.
const BEFORE = '7db7dc6';

const { values: options, positionals } = parseArgs({
  allowPositionals: true,
  options: {
    sets: { type: 'string' },
    embeddings: { type: 'string', default: 'before,after' },
    before: { type: 'string', default: BEFORE },
    'held-out': { type: 'boolean', default: false },
    quiet: { type: 'boolean', default: false },
    imports: { type: 'string', default: '1' },
  },
});
const build = positionals[0] ?? 'build';
process.env.TAVRINEL_BIN ??= existsSync(path.join(repoRoot, build, 'bench/tavrinel'))
  ? path.join(build, 'bench/tavrinel')
  : path.join(build, 'tavrinel');

function setPaths() {
  if (options.sets) return options.sets.split(',').map((p) => path.resolve(p));
  const folder = path.join(repoRoot, 'bench/ranking_sets');
  const more = existsSync(folder) ? readdirSync(folder).filter((f) => f.endsWith('.json')).sort() : [];
  return [path.join(repoRoot, 'bench/ranking_questions.json'), ...more.map((f) => path.join(folder, f))];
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

// Uploads every document and waits until all are ready; returns the seconds taken.
async function importAll(engine, set, folder) {
  const started = process.hrtime.bigint();
  for (const doc of set.documents) {
    const form = new FormData();
    form.append('file', new Blob([readFileSync(path.join(folder, doc.title))]), doc.title);
    await api(engine, '/api/upload', { method: 'POST', body: form });
  }
  for (;;) {
    const sources = await api(engine, '/api/sources');
    const failed = sources.filter((s) => s.status === 'failed');
    if (failed.length) throw new Error(`ingestion failed: ${failed.map((s) => s.title).join(', ')}`);
    if (sources.length === set.documents.length && sources.every((s) => s.status === 'ready')) {
      return { seconds: Number(process.hrtime.bigint() - started) / 1e9, items: sources.reduce((n, s) => n + s.segments, 0) };
    }
    await sleep(100);
  }
}

async function search(engine, query, keywordOnly) {
  const body = JSON.stringify({ query, keyword_only: keywordOnly, limit: LIMIT });
  const answer = await api(engine, '/api/search', {
    method: 'POST', body, headers: { 'Content-Type': 'application/json' },
  });
  return answer.matches;
}

// Equal fused scores are ordered by the evidence ids, which are random: a
// question whose first two matches tie and come from two documents may rank
// either first on another import.
const tiedAtTop = (matches) => matches.length > 1 && matches[0].score === matches[1].score &&
  matches[0].title !== matches[1].title;

// The worker script of each embedding: this tree's, or an earlier commit's
// worker folder checked out into `scratch`.
function workerScript(name, scratch) {
  if (name === 'after') return path.join(repoRoot, 'worker/media_worker.py');
  const archive = execFileSync('git', ['archive', options.before, 'worker'], { cwd: repoRoot, maxBuffer: 1 << 28 });
  execFileSync('tar', ['-x', '-C', scratch], { input: archive });
  return path.join(scratch, 'worker/media_worker.py');
}

async function measure(set, folder, worker) {
  const engine = await startEngine({ worker, python: PYTHON, timeoutMs: 30000 });
  const queries = queryWorker(PYTHON, worker);
  try {
    const imported = await importAll(engine, set, folder);
    const passages = storedPassages(engine.dataDir);
    const ranks = { hybrid: [], keyword: [], vector: [] };
    let tied = 0;
    for (const { question, source } of set.questions) {
      const hybrid = await search(engine, question, false);
      tied += tiedAtTop(hybrid) ? 1 : 0;
      ranks.hybrid.push(titleRank(hybrid.map((m) => m.title), source));
      ranks.keyword.push(titleRank((await search(engine, question, true)).map((m) => m.title), source));
      ranks.vector.push(titleRank(rankedTitles(passages, await queries.vector(question)), source));
    }
    return { ...imported, ranks, tied };
  } finally {
    await queries.stop();
    await engine.stop();
  }
}

const shown = (r) => String(r || '-').padStart(3);

async function runSet(file, embeddings, scratch) {
  const set = JSON.parse(readFileSync(file, 'utf8'));
  const name = path.relative(repoRoot, file);
  if (set.held_out && !options['held-out'] && !options.sets) {
    console.log(`\n${name}: held out, not measured (--held-out measures it)`);
    return;
  }
  const folder = await mkdtemp(path.join(scratch, 'documents-'));
  const missing = await writeDocuments(set, folder);
  if (missing.length) {
    console.log(`\n${name}: skipped (this machine lacks ${missing.join(', ')})`);
    return;
  }
  const results = {};
  const seconds = {};
  // Each import draws new evidence ids, which order exactly tied fused scores.
  const firsts = {};
  for (let round = 0; round < Number(options.imports); round += 1) {
    for (const [embedding, worker] of embeddings) {
      results[embedding] = await measure(set, folder, worker);
      (seconds[embedding] ??= []).push(results[embedding].seconds);
      (firsts[embedding] ??= []).push(scores(results[embedding].ranks.hybrid).p1.toFixed(3));
    }
  }
  const first = Object.values(results)[0];
  const median = (values) => [...values].sort((a, b) => a - b)[Math.floor(values.length / 2)];
  const times = (e) => (seconds[e].length > 1
    ? `median ${median(seconds[e]).toFixed(2)} s (${seconds[e].map((t) => t.toFixed(2)).join(', ')})`
    : `${seconds[e][0].toFixed(1)} s`);
  console.log(`\n${name}${set.held_out ? ' (held out)' : ''}: ${set.documents.length} documents, ` +
    `${set.questions.length} questions; ${Object.entries(results).map(([e, r]) =>
      `${e}: ${r.items} evidence items, imported in ${times(e)}, ${r.tied} hybrid firsts tied` +
      (firsts[e].length > 1 ? `, hybrid P@1 per import ${firsts[e].join(', ')}` : '')).join('; ')}`);
  if (!options.quiet) {
    for (const [i, { question, source }] of set.questions.entries()) {
      const cells = Object.entries(results).map(([e, r]) =>
        `${e} h${shown(r.ranks.hybrid[i])} v${shown(r.ranks.vector[i])}`);
      console.log(`  k${shown(first.ranks.keyword[i])}  ${cells.join('  ')}  ${set.questions[i].type ?? ''} ${source}: ${question}`);
    }
  }
  const rows = [];
  for (const [e, r] of Object.entries(results)) {
    rows.push({ name: `hybrid, ${e}`, ranks: r.ranks.hybrid }, { name: `vector alone, ${e}`, ranks: r.ranks.vector });
  }
  for (const [e, r] of Object.entries(results)) rows.push({ name: `keyword-only, ${e}`, ranks: r.ranks.keyword });
  console.log(`P@1 / MRR / hit@5\n${table(set.questions, rows)}`);
}

const scratch = await mkdtemp(path.join(os.tmpdir(), 'tavrinel-ranking-'));
try {
  const names = options.embeddings.split(',');
  const embeddings = names.map((name) => [name, workerScript(name, scratch)]);
  console.log(`ranking: embeddings ${names.map((n) => (n === 'before' ? `before (${options.before})` : n)).join(', ')}`);
  for (const file of setPaths()) await runSet(file, embeddings, scratch);
} finally {
  await rm(scratch, { recursive: true, force: true });
}
