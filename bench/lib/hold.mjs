// Holds a running engine's UI listener with connections whose answers nobody
// reads (tests/fixtures/unread_answers.py: COUNT connections, each asking for
// /brand.png REPEATS times with a 2 KB receive buffer), times GET /health on fresh
// connections every 100 ms for 10 s meanwhile, and reads the engine's resident
// memory before, during and after. Usage: node hold.mjs PORT PID COUNT REPEATS.
import { spawn } from 'node:child_process';
import { readdirSync, readFileSync } from 'node:fs';
import http from 'node:http';

const [port, pid, count, repeats] = process.argv.slice(2).map(Number);
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
const rss = () => Number(/VmRSS:\s+(\d+)/.exec(readFileSync(`/proc/${pid}/status`, 'utf8'))[1]) / 1024;
const descriptors = () => readdirSync(`/proc/${pid}/fd`).length;

function health() {
  return new Promise((resolve) => {
    const started = performance.now();
    const req = http.request({ host: '127.0.0.1', port, path: '/health', agent: false, timeout: 5000,
      headers: { Host: `127.0.0.1:${port}` } }, (res) => {
      res.resume();
      res.on('end', () => resolve({ status: res.statusCode, ms: performance.now() - started }));
    });
    req.on('timeout', () => req.destroy(new Error('timed out')));
    req.on('error', () => resolve({ status: 0, ms: performance.now() - started }));
    req.end();
  });
}

const idle = { rss: rss(), fds: descriptors() };
const holder = spawn('/usr/bin/python3', ['tests/fixtures/unread_answers.py', String(port), String(count), String(repeats)],
  { stdio: ['pipe', 'pipe', 'inherit'] });
let out = '';
holder.stdout.on('data', (d) => { out += d; });
const opened = performance.now();
while (!/holding/.test(out)) await sleep(50);
const holdingMs = performance.now() - opened;

const samples = [];
let peak = rss();
const end = performance.now() + 10000;
while (performance.now() < end) {
  samples.push(await health());
  peak = Math.max(peak, rss());
  await sleep(100);
}
const during = { rss: rss(), fds: descriptors() };

holder.stdin.end();
await new Promise((resolve) => holder.on('exit', resolve));
const closed = performance.now();
while (descriptors() > idle.fds + 8 && performance.now() - closed < 120000) await sleep(100);
await sleep(2000);
const after = { rss: rss(), fds: descriptors() };

const answered = samples.filter((s) => s.status === 200).map((s) => s.ms).sort((a, b) => a - b);
const unanswered = samples.length - answered.length;
const median = answered.length ? `${answered[Math.floor(answered.length / 2)].toFixed(1)} ms` : '-';
const max = answered.length ? `${answered[answered.length - 1].toFixed(1)} ms` : '-';
console.log(`    ${out.trim()} after ${(holdingMs / 1000).toFixed(1)} s; engine ${during.fds} descriptors`);
console.log(`    /health over 10 s: ${answered.length} of ${samples.length} answered, median ${median}, max ${max}`
  + `${unanswered ? `; ${unanswered} closed unanswered or timed out` : ''}`);
console.log(`    RSS idle ${idle.rss.toFixed(0)} MiB, during the hold ${during.rss.toFixed(0)} MiB (peak ${peak.toFixed(0)}), `
  + `after ${after.rss.toFixed(0)} MiB (${after.fds} descriptors)`);
