// The vector ranking alone, as the engine computes it: the passage vectors
// the engine stored (read from its database), the query vector the worker
// answers to "query" (asked of the same worker script over its line
// protocol), and for each passage the dot product of float32 values, each
// product and each partial sum rounded to float32, in index order; passages
// sorted by it, highest first, equal ones in the candidates' order.
import { execFileSync, spawn } from 'node:child_process';
import path from 'node:path';
import { createInterface } from 'node:readline';

// [{ title, vector: Float32Array }] of the ready sources' evidence, in the
// candidates' order.
export function storedPassages(dataDir) {
  const sql = "SELECT s.title, hex(e.vector) FROM evidence e JOIN sources s ON s.id=e.source_id WHERE s.status='ready'";
  const out = execFileSync('sqlite3', ['-readonly', '-separator', '\t', path.join(dataDir, 'tavrinel.sqlite'), sql],
    { encoding: 'utf8', maxBuffer: 1 << 30 });
  return out.split('\n').filter(Boolean).map((line) => {
    const [title, hex] = line.split('\t');
    const bytes = Buffer.from(hex, 'hex');
    return { title, vector: new Float32Array(bytes.buffer, bytes.byteOffset, bytes.length / 4) };
  });
}

function similarity(query, vector) {
  let sum = -0;
  for (let i = 0; i < vector.length; i += 1) sum = Math.fround(sum + Math.fround(vector[i] * query[i]));
  return sum;
}

// The passages' titles in the vector ranking's order for one query vector.
export function rankedTitles(passages, query) {
  const q = Float32Array.from(query);
  return passages
    .map((p, at) => ({ title: p.title, at, score: similarity(q, p.vector) }))
    .sort((a, b) => b.score - a.score || a.at - b.at)
    .map((p) => p.title);
}

// A worker process answering "query" requests, one at a time.
export function queryWorker(python, script) {
  const child = spawn(python, ['-u', script], { stdio: ['pipe', 'pipe', 'inherit'] });
  const lines = createInterface({ input: child.stdout });
  const waiting = [];
  lines.on('line', (line) => waiting.shift()(line));
  return {
    async vector(query) {
      const line = new Promise((resolve) => { waiting.push(resolve); });
      child.stdin.write(`${JSON.stringify({ method: 'query', query })}\n`);
      const reply = JSON.parse(await line);
      if (!reply.ok) throw new Error(`query: ${reply.error}`);
      return reply.result.vector;
    },
    async stop() {
      child.stdin.end();
      await new Promise((resolve) => { child.once('exit', resolve); });
    },
  };
}
