// Drives a running engine holding the bench's filler collection: the moment a
// DELETE of one source is sent, 10 source listings and 8 searches (hybrid and
// keyword-only in turn) are sent too, all waiting for the store behind it,
// while GET /health is timed on fresh connections every 20 ms until the last
// of them is answered. Usage: node store_wait.mjs PORT TOKEN SOURCE_ID.
import http from 'node:http';

const [port, token, sourceId] = process.argv.slice(2);
const LISTINGS = 10;
const SEARCHES = 8;

function request(method, path, { auth = true, body } = {}) {
  return new Promise((resolve) => {
    const started = performance.now();
    const headers = { Host: `127.0.0.1:${port}` };
    if (auth) headers.Authorization = `Bearer ${token}`;
    if (body) headers['Content-Type'] = 'application/json';
    const req = http.request({ host: '127.0.0.1', port, method, path, agent: false, headers }, (res) => {
      res.resume();
      res.on('end', () => resolve({ status: res.statusCode, ms: performance.now() - started }));
    });
    req.on('error', (e) => resolve({ status: e.code, ms: performance.now() - started }));
    if (body) req.write(body);
    req.end();
  });
}

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
const words = ['baro keso tilo', 'lino', 'kuso pelo', 'fero', 'dalo mino', 'sano', 'tilo baro', 'gero rulo'];

let done = false;
const health = [];
const sampler = (async () => {
  while (!done) {
    health.push(await request('GET', '/health', { auth: false }));
    await sleep(20);
  }
})();

const deletion = request('DELETE', `/api/sources/${sourceId}`);
await sleep(5);
const waiting = [];
for (let i = 0; i < Math.max(LISTINGS, SEARCHES); i++) {
  if (i < LISTINGS) waiting.push(request('GET', '/api/sources').then((r) => ({ ...r, what: 'listing' })));
  if (i < SEARCHES) {
    const body = JSON.stringify({ query: words[i], limit: 12, keyword_only: i % 2 === 1 });
    waiting.push(request('POST', '/api/search', { body }).then((r) => ({ ...r, what: 'search' })));
  }
}
const deleted = await deletion;
const answers = await Promise.all(waiting);
done = true;
await sampler;

const ms = health.map((h) => h.ms).sort((a, b) => a - b);
const slowest = (what) => Math.max(...answers.filter((a) => a.what === what).map((a) => a.ms));
const bad = answers.filter((a) => a.status !== 200).length + (deleted.status === 200 ? 0 : 1);
console.log(`    DELETE ${deleted.ms.toFixed(0)} ms; slowest of ${LISTINGS} listings ${slowest('listing').toFixed(0)} ms, `
  + `of ${SEARCHES} searches ${slowest('search').toFixed(0)} ms${bad ? ` (${bad} not 200)` : ''}`);
console.log(`    /health meanwhile: median ${ms[Math.floor(ms.length / 2)].toFixed(1)} ms, max ${ms[ms.length - 1].toFixed(1)} ms `
  + `over ${ms.length} requests${health.some((h) => h.status !== 200) ? ', some not 200' : ''}`);
