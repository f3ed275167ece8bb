// Holds a running engine's UI listener with COUNT requests whose bodies come
// slowly, with the engine's resident memory before, during and after, and
// GET /health and a search timed meanwhile on fresh connections. A connection
// the engine closes is opened again a second later, as a client that means to
// hold every slot would.
//   upload: POST /api/upload declaring 10,000,000 bytes, the multipart part's
//           header sent, then one byte of the file every 0.3 s;
//   search: POST /api/search declaring 1,000 bytes, then one byte every 0.3 s.
// Usage: node slow_bodies.mjs PORT PID TOKEN DATA_DIR COUNT KIND [HOLD_MS].
import { readFileSync, readdirSync } from 'node:fs';
import http from 'node:http';
import net from 'node:net';
import path from 'node:path';

const [portText, pidText, token, dataDir, countText, kind, holdText] = process.argv.slice(2);
const port = Number(portText);
const pid = Number(pidText);
const count = Number(countText);
const holdMs = Number(holdText ?? 10000);
const host = `127.0.0.1:${port}`;
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
const rss = () => Number(/VmRSS:\s+(\d+)/.exec(readFileSync(`/proc/${pid}/status`, 'utf8'))[1]) / 1024;
const descriptors = () => readdirSync(`/proc/${pid}/fd`).length;
const incoming = () => {
  try { return readdirSync(path.join(dataDir, 'incoming')).length; } catch { return 0; }
};

function head() {
  if (kind === 'upload') {
    const boundary = 'slowBodyBoundary';
    const part = `--${boundary}\r\nContent-Disposition: form-data; name="file"; filename="slow.txt"\r\n`
      + 'Content-Type: text/plain\r\n\r\n';
    return `POST /api/upload HTTP/1.1\r\nHost: ${host}\r\nAuthorization: Bearer ${token}\r\n`
      + `Content-Type: multipart/form-data; boundary=${boundary}\r\nContent-Length: 10000000\r\n\r\n${part}`;
  }
  return `POST /api/search HTTP/1.1\r\nHost: ${host}\r\nAuthorization: Bearer ${token}\r\n`
    + 'Content-Type: application/json\r\nContent-Length: 1000\r\n\r\n';
}

const sockets = [];
let holding = true;
let reopened = 0;
function connect(send) {
  return new Promise((resolve) => {
    const socket = net.connect({ host: '127.0.0.1', port });
    socket.answered = '';
    socket.on('data', (d) => { if (socket.answered.length < 200) socket.answered += d.toString('latin1'); });
    socket.on('error', () => socket.destroy());
    socket.on('end', () => socket.destroy());
    socket.once('close', () => {
      if (!holding) return;
      reopened += 1;
      setTimeout(() => { if (holding) connect(send).then((again) => { if (again) sockets.push(again); }); }, 1000);
    });
    socket.once('connect', () => { socket.write(send); resolve(socket); });
    socket.once('error', () => resolve(null));
  });
}

function timed(options, body) {
  return new Promise((resolve) => {
    const started = performance.now();
    const req = http.request({ host: '127.0.0.1', port, agent: false, timeout: 5000, ...options }, (res) => {
      res.resume();
      res.on('end', () => resolve({ status: res.statusCode, ms: performance.now() - started }));
    });
    req.on('timeout', () => req.destroy(new Error('timed out')));
    req.on('error', () => resolve({ status: 0, ms: performance.now() - started }));
    req.end(body);
  });
}

const health = () => timed({ path: '/health', headers: { Host: host } });
const search = () => timed({
  path: '/api/search', method: 'POST',
  headers: { Host: host, Authorization: `Bearer ${token}`, 'Content-Type': 'application/json' },
}, '{"query":"tides","keyword_only":true}');

function summary(samples) {
  const ok = samples.filter((s) => s.status === 200).map((s) => s.ms).sort((a, b) => a - b);
  if (ok.length === 0) return `0 of ${samples.length} answered`;
  return `${ok.length} of ${samples.length} answered, median ${ok[Math.floor(ok.length / 2)].toFixed(1)} ms, `
    + `max ${ok[ok.length - 1].toFixed(1)} ms`;
}

const idle = { rss: rss(), fds: descriptors() };
const opening = performance.now();
// Every body open so far gets its next byte while the rest are being opened.
const drip = setInterval(() => { for (const s of sockets) if (!s.destroyed) s.write('a'); }, 300);
for (let i = 0; i < count; i += 100) {
  const batch = [];
  for (let j = i; j < Math.min(count, i + 100); j++) batch.push(connect(head()));
  sockets.push(...(await Promise.all(batch)).filter(Boolean));
}
const opened = performance.now();

const healthSamples = [];
const searchSamples = [];
let peak = rss();
while (performance.now() - opened < holdMs) {
  healthSamples.push(await health());
  searchSamples.push(await search());
  peak = Math.max(peak, rss());
  await sleep(200);
}
const during = { rss: rss(), fds: descriptors() };
const open = sockets.filter((s) => !s.destroyed).length;

holding = false;
clearInterval(drip);
for (const s of sockets) s.destroy();
const closed = performance.now();
while ((descriptors() > idle.fds + 4 || incoming() > 0) && performance.now() - closed < 60000) await sleep(100);
await sleep(2000);
const after = { rss: rss(), fds: descriptors() };

const statuses = {};
for (const s of sockets) {
  const status = /^HTTP\/1\.1 (\d{3})/.exec(s.answered)?.[1] ?? 'none';
  statuses[status] = (statuses[status] ?? 0) + 1;
}
console.log(`    ${count} slow ${kind} bodies opened in ${((opened - opening) / 1000).toFixed(1)} s, ${reopened} opened again`
  + ` once the engine closed them; ${open} open after ${(holdMs / 1000).toFixed(0)} s`
  + ` (answers: ${Object.entries(statuses).map(([k, v]) => `${k} x${v}`).join(', ')}); engine ${during.fds} descriptors`);
console.log(`    /health meanwhile: ${summary(healthSamples)}`);
console.log(`    search meanwhile:  ${summary(searchSamples)}`);
console.log(`    RSS before ${idle.rss.toFixed(1)} MiB, during ${during.rss.toFixed(1)} MiB (peak ${peak.toFixed(1)}), `
  + `after closing ${after.rss.toFixed(1)} MiB (${after.fds} descriptors, ${incoming()} staged files left)`);
