// Drives a running engine holding the bench's filler collection, in three
// steps, each printing its figures:
// 1. a burst: the moment a DELETE of one source is sent, 10 source listings and
//    8 searches (hybrid and keyword-only in turn) are sent too, all waiting for
//    the store behind it;
// 2. 8 clients search without pause (hybrid, each going through the bench's
//    words in turn) while a source listing is sent every 200 ms, whether or not
//    the one before has been answered, for SECONDS seconds after three
//    seconds of warm-up (the searches just after a deletion are slower);
// 3. with those searches and listings going on, a DELETE of another source.
// GET /health is timed on fresh connections every 20 ms throughout. Every
// request opens a connection of its own.
// Usage: node store_wait.mjs PORT TOKEN BURST_SOURCE_ID SEARCHED_SOURCE_ID [SECONDS]
import http from 'node:http';

const [port, token, burstSource, searchedSource, seconds = '15'] = process.argv.slice(2);
const LISTINGS = 10;
const SEARCHES = 8;
const CLIENTS = 8;
const LISTING_EVERY_MS = 200;

function request(method, path, { auth = true, body } = {}) {
  return new Promise((resolve) => {
    const started = performance.now();
    const answer = (status) => {
      const ended = performance.now();
      resolve({ status, started, ended, ms: ended - started });
    };
    const headers = { Host: `127.0.0.1:${port}` };
    if (auth) headers.Authorization = `Bearer ${token}`;
    if (body) headers['Content-Type'] = 'application/json';
    const req = http.request({ host: '127.0.0.1', port, method, path, agent: false, headers }, (res) => {
      res.resume();
      res.on('end', () => answer(res.statusCode));
    });
    req.on('error', (e) => answer(e.code));
    if (body) req.write(body);
    req.end();
  });
}

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
const words = ['baro keso tilo', 'lino', 'kuso pelo', 'fero', 'dalo mino', 'sano', 'tilo baro', 'gero rulo'];
const search = (i, keywordOnly) => request('POST', '/api/search',
  { body: JSON.stringify({ query: words[i % words.length], limit: 12, keyword_only: keywordOnly }) });

// Sorted milliseconds and the figures drawn from them.
const sorted = (answers) => answers.map((a) => a.ms).sort((a, b) => a - b);
const at = (ms, share) => ms[Math.min(ms.length - 1, Math.ceil(share * ms.length) - 1)];
const fixed = (v, digits = 0) => (v === undefined ? '-' : v.toFixed(digits));
const notOk = (answers) => answers.filter((a) => a.status !== 200).length;
const overlapping = (answers, from, to) => answers.filter((a) => a.started < to && a.ended > from);
const healthLine = (health) => {
  const ms = sorted(health);
  const bad = notOk(health);
  return `/health median ${fixed(at(ms, 0.5), 1)} ms, max ${fixed(at(ms, 1), 1)} ms over ${ms.length} requests`
    + `${bad ? ` (${bad} not 200)` : ''}`;
};

// Calls `once` again and again until stop() (each call waiting for the one
// before and then `pauseMs`), keeping every answer; answered() resolves once
// the call under way now has been answered, stop() once the last has.
function loop(once, pauseMs = 0) {
  let going = true;
  let current = Promise.resolve();
  const answers = [];
  const running = (async () => {
    for (let n = 0; going; n++) {
      current = once(n);
      answers.push(await current);
      if (pauseMs) await sleep(pauseMs);
    }
  })();
  return { answers, answered: () => current, stop: () => { going = false; return running; } };
}

// Sends `once` every `everyMs`, not waiting for answers; answered() resolves
// once every call sent so far has been answered, stop() once every call has.
function paced(once, everyMs) {
  let going = true;
  const answers = [];
  const sent = [];
  const running = (async () => {
    for (let next = performance.now(); going; next += everyMs) {
      sent.push(once().then((a) => answers.push(a)));
      await sleep(Math.max(0, next + everyMs - performance.now()));
    }
  })();
  const answered = () => Promise.all([...sent]);
  return { answers, answered, stop: async () => { going = false; await running; await Promise.all(sent); } };
}

const health = loop(() => request('GET', '/health', { auth: false }), 20);

// 1. The burst behind a deletion.
{
  const from = performance.now();
  const deletion = request('DELETE', `/api/sources/${burstSource}`);
  await sleep(5);
  const waiting = [];
  for (let i = 0; i < Math.max(LISTINGS, SEARCHES); i++) {
    if (i < LISTINGS) waiting.push(request('GET', '/api/sources').then((r) => ({ ...r, what: 'listing' })));
    if (i < SEARCHES) waiting.push(search(i, i % 2 === 1).then((r) => ({ ...r, what: 'search' })));
  }
  const deleted = await deletion;
  const answers = await Promise.all(waiting);
  const to = performance.now();
  const slowest = (what) => Math.max(...answers.filter((a) => a.what === what).map((a) => a.ms));
  const bad = notOk(answers) + notOk([deleted]);
  console.log(`    burst: DELETE ${deleted.ms.toFixed(0)} ms; slowest of ${LISTINGS} listings ${slowest('listing').toFixed(0)} ms, `
    + `of ${SEARCHES} searches ${slowest('search').toFixed(0)} ms${bad ? ` (${bad} not 200)` : ''}`);
  console.log(`      ${healthLine(overlapping(health.answers, from, to))} meanwhile`);
}

// 2. Listings while 8 clients search.
const clients = Array.from({ length: CLIENTS }, (_, c) => loop((n) => search(c + n, false)));
await sleep(3000);
const listings = paced(() => request('GET', '/api/sources'), LISTING_EVERY_MS);
const steadyFrom = performance.now();
await sleep(Number(seconds) * 1000);
const steadyTo = performance.now();
// What was sent until now is counted here, and answered before the deletion.
await Promise.all([...clients.map((c) => c.answered()), listings.answered()]);

// 3. A deletion while they go on.
const deleted = await request('DELETE', `/api/sources/${searchedSource}`);
await Promise.all(clients.map((c) => c.stop()));
await listings.stop();
await health.stop();

// Steps 2 and 3 are counted once every request has been answered.
{
  const sentBetween = (answers) => answers.filter((a) => a.started >= steadyFrom && a.started < steadyTo);
  const listed = sentBetween(listings.answers);
  const searched = clients.flatMap((c) => sentBetween(c.answers));
  const ms = sorted(listed);
  const s = sorted(searched);
  const bad = notOk(listed) + notOk(searched);
  console.log(`    ${CLIENTS} clients searching for ${seconds} s: ${ms.length} listings median ${fixed(at(ms, 0.5))}, `
    + `p95 ${fixed(at(ms, 0.95))}, max ${fixed(at(ms, 1))} ms; ${s.length} searches median ${fixed(at(s, 0.5))}, `
    + `max ${fixed(at(s, 1))} ms${bad ? ` (${bad} not 200)` : ''}`);
  console.log(`      ${healthLine(overlapping(health.answers, steadyFrom, steadyTo))} meanwhile`);
}
{
  const { started: from, ended: to } = deleted;
  const searched = clients.flatMap((c) => overlapping(c.answers, from, to));
  const listed = overlapping(listings.answers, from, to);
  const s = sorted(searched);
  const ms = sorted(listed);
  const bad = notOk(searched) + notOk(listed) + notOk([deleted]);
  console.log(`    DELETE while they search: ${deleted.ms.toFixed(0)} ms; ${s.length} searches overlapping it, longest `
    + `${fixed(at(s, 1))} ms; ${ms.length} listings overlapping it, max ${fixed(at(ms, 1))} ms${bad ? ` (${bad} not 200)` : ''}`);
  console.log(`      ${healthLine(overlapping(health.answers, from, to))} meanwhile`);
}
