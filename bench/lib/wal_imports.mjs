// Drives a running engine started with bench/lib/bulk_worker.py: imports of
// distinct small files, each answered with ITEMS items, uploaded back to back
// (a new one as soon as fewer than three are queued or processing: the two
// light workers extract while the last one commits) for SECONDS seconds, while
// CLIENTS clients search without pause (hybrid and keyword-only in turn, each
// going through the bench's words). DELETES, a comma-separated list of source
// ids (or "-"), are sent one by one, spread evenly over the imports. Once the
// time is up no new file is uploaded; the run ends when the last import has
// ended (3 minutes at most) and the searches have stopped. Prints what came of
// the imports (with every error met), the searches and the deletions.
// Usage: node wal_imports.mjs PORT TOKEN SECONDS CLIENTS ITEMS DELETES [SEED]
import http from 'node:http';

const [port, token, seconds, clients, items, deletes, seed = '1'] = process.argv.slice(2);
const IN_FLIGHT = 3;
const POLL_MS = 250;
const DRAIN_MS = 180000;

function request(method, path, { body, type } = {}) {
  return new Promise((resolve) => {
    const started = performance.now();
    const headers = { Host: `127.0.0.1:${port}`, Authorization: `Bearer ${token}` };
    if (body) {
      headers['Content-Type'] = type || 'application/json';
      headers['Content-Length'] = Buffer.byteLength(body);
    }
    const req = http.request({ host: '127.0.0.1', port, method, path, agent: false, headers }, (res) => {
      const chunks = [];
      res.on('data', (c) => chunks.push(c));
      res.on('end', () => resolve({ status: res.statusCode, ms: performance.now() - started, text: Buffer.concat(chunks).toString() }));
    });
    req.on('error', (e) => resolve({ status: e.code, ms: performance.now() - started, text: '' }));
    if (body) req.write(body);
    req.end();
  });
}

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
const words = ['baro keso tilo', 'lino', 'kuso pelo', 'fero', 'dalo mino', 'sano', 'tilo baro', 'gero rulo'];

function upload(n) {
  const boundary = `wal-bench-${n}`;
  const content = JSON.stringify({ items: Number(items), seed: `${seed}-${n}` });
  const body = `--${boundary}\r\nContent-Disposition: form-data; name="file"; filename="bulk-${seed}-${n}.txt"\r\n`
    + `Content-Type: text/plain\r\n\r\n${content}\r\n--${boundary}--\r\n`;
  return request('POST', '/api/upload', { body, type: `multipart/form-data; boundary=${boundary}` });
}

// Every import's end, read from GET /api/jobs (its newest 30 jobs hold every
// import still under way: at most three are).
const pending = new Map(); // source id -> upload number
const ended = new Map(); // source id -> { status, error }
const uploadErrors = [];
async function pollJobs() {
  const answer = await request('GET', '/api/jobs');
  if (answer.status !== 200) return;
  for (const job of JSON.parse(answer.text)) {
    if (!pending.has(job.source_id)) continue;
    if (job.status === 'queued' || job.status === 'processing') continue;
    pending.delete(job.source_id);
    ended.set(job.source_id, { status: job.status, error: job.error });
  }
}

const searches = [];
let searching = true;
const searchers = Array.from({ length: Number(clients) }, (_, c) => (async () => {
  for (let n = 0; searching; n++) {
    const keywordOnly = (c + n) % 2 === 1;
    const body = JSON.stringify({ query: words[(c + n) % words.length], limit: 12, keyword_only: keywordOnly });
    const answer = await request('POST', '/api/search', { body });
    searches.push({ status: answer.status, ms: answer.ms, keywordOnly });
  }
})());

const started = performance.now();
const until = started + Number(seconds) * 1000;
const deleteIds = deletes === '-' ? [] : deletes.split(',');
const deletions = [];
const deletionsDone = (async () => {
  for (let i = 0; i < deleteIds.length; i++) {
    await sleep(Math.max(0, started + ((i + 1) * Number(seconds) * 1000) / (deleteIds.length + 1) - performance.now()));
    const at = (performance.now() - started) / 1000;
    const answer = await request('DELETE', `/api/sources/${deleteIds[i]}`);
    deletions.push({ at, status: answer.status, ms: answer.ms, text: answer.text });
  }
})();

let uploaded = 0;
while (performance.now() < until) {
  await pollJobs();
  while (pending.size < IN_FLIGHT && performance.now() < until) {
    const answer = await upload(uploaded++);
    const parsed = answer.status === 200 ? JSON.parse(answer.text) : null;
    if (parsed && !parsed.duplicate) pending.set(parsed.source_id, uploaded);
    else uploadErrors.push(`${answer.status} ${answer.text}`);
  }
  await sleep(POLL_MS);
}
const drainUntil = performance.now() + DRAIN_MS;
while (pending.size > 0 && performance.now() < drainUntil) {
  await pollJobs();
  await sleep(POLL_MS);
}
searching = false;
await Promise.all(searchers);
await deletionsDone;
const elapsed = (performance.now() - started) / 1000;

const count = (status) => [...ended.values()].filter((e) => e.status === status).length;
const errors = new Map();
for (const e of ended.values()) if (e.error) errors.set(e.error, (errors.get(e.error) || 0) + 1);
const ms = (list) => list.map((s) => s.ms).sort((a, b) => a - b);
const at = (sorted, share) => (sorted.length ? sorted[Math.min(sorted.length - 1, Math.ceil(share * sorted.length) - 1)] : NaN);
const bad = searches.filter((s) => s.status !== 200).length;
const hybrid = ms(searches.filter((s) => !s.keywordOnly));
const keyword = ms(searches.filter((s) => s.keywordOnly));

console.log(`    imports: ${uploaded} uploaded in ${seconds} s of ${items} items each; ${count('ready')} ready, `
  + `${count('failed')} failed${pending.size ? `, ${pending.size} not ended after ${DRAIN_MS / 1000} s more` : ''}`
  + `${ended.size - count('ready') - count('failed') ? `, ${ended.size - count('ready') - count('failed')} otherwise` : ''}`
  + ` (all ended ${elapsed.toFixed(0)} s after the first upload)`);
for (const [error, n] of errors) console.log(`      ${n} x "${error}"`);
for (const e of uploadErrors) console.log(`      upload answered ${e}`);
console.log(`    searches: ${searches.length} (${clients} clients), hybrid median ${at(hybrid, 0.5).toFixed(0)} / max `
  + `${at(hybrid, 1).toFixed(0)} ms, keyword-only median ${at(keyword, 0.5).toFixed(0)} / max ${at(keyword, 1).toFixed(0)} ms`
  + `${bad ? `; ${bad} not 200` : ''}`);
for (const d of deletions) {
  console.log(`    DELETE at ${d.at.toFixed(0)} s: ${d.status} in ${d.ms.toFixed(0)} ms${d.status === 200 ? '' : ` ${d.text}`}`);
}
