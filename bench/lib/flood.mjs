// Drives a running engine's UI listener with a connection flood and times
// GET /health meanwhile: first SLOW connections that each send one more byte
// of a header that never ends every 2 s, then ATTEMPTS connections in a row,
// each held until the engine lets go of it. Usage: node flood.mjs PORT PID.
import { readFileSync, readdirSync } from 'node:fs';
import http from 'node:http';
import net from 'node:net';

const [port, pid] = process.argv.slice(2).map(Number);
const SLOW = Number(process.env.FLOOD_SLOW ?? 5000);
const ATTEMPTS = Number(process.env.FLOOD_ATTEMPTS ?? 20000);

function health() {
  return new Promise((resolve, reject) => {
    const started = performance.now();
    const req = http.request({ host: '127.0.0.1', port, path: '/health', agent: false, headers: { Host: `127.0.0.1:${port}` } },
      (res) => { res.resume(); res.on('end', () => resolve({ status: res.statusCode, ms: performance.now() - started })); });
    req.on('error', reject);
    req.end();
  });
}

function connect(send) {
  return new Promise((resolve, reject) => {
    const socket = net.connect({ host: '127.0.0.1', port });
    socket.gone = new Promise((done) => { socket.on('close', done); });
    socket.on('error', () => socket.destroy());
    socket.on('end', () => socket.destroy());
    socket.on('data', () => {});
    socket.once('connect', () => { if (send) socket.write(send); resolve(socket); });
    socket.once('error', reject);
  });
}

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
const engineState = () => ({
  rss: Number(/VmRSS:\s+(\d+)/.exec(readFileSync(`/proc/${pid}/status`, 'utf8'))[1]) / 1024,
  fds: readdirSync(`/proc/${pid}/fd`).length,
});
function summary(samples) {
  const ms = samples.map((s) => s.ms).sort((a, b) => a - b);
  const bad = samples.filter((s) => s.status !== 200).length;
  return `median ${ms[Math.floor(ms.length / 2)].toFixed(1)} ms, max ${ms[ms.length - 1].toFixed(1)} ms over ${ms.length} requests${bad ? `, ${bad} not 200` : ''}`;
}

function listenOverflows() {
  const [names, values] = readFileSync('/proc/net/netstat', 'utf8').split('\n').filter((l) => l.startsWith('TcpExt:'));
  return Number(values.split(/\s+/)[names.split(/\s+/).indexOf('ListenOverflows')]);
}

const idle = engineState();
const overflowsBefore = listenOverflows();
const slow = [];
for (let i = 0; i < SLOW; i += 100) {
  const batch = [];
  for (let j = i; j < Math.min(SLOW, i + 100); j++) batch.push(connect('GET /health HTTP/1.1\r\n').catch(() => null));
  slow.push(...(await Promise.all(batch)).filter(Boolean));
}
let drip = 0;
const dripper = setInterval(() => { for (const s of slow) if (!s.destroyed) s.write(`X-${drip}: a\r\n`); drip += 1; }, 2000);
const slowSamples = [];
for (let i = 0; i < 20; i++) { slowSamples.push(await health()); await sleep(100); }
const during = engineState();
const alive = slow.filter((s) => !s.destroyed).length;
clearInterval(dripper);
for (const s of slow) s.destroy();
console.log(`  ${SLOW} slow connections opened (${alive} still open; the engine closed the others, displaced or out of time): /health ${summary(slowSamples)}`);
console.log(`  engine: ${during.fds} descriptors, RSS ${during.rss.toFixed(1)} MiB (idle ${idle.fds}, ${idle.rss.toFixed(1)} MiB)`);
await sleep(500);

// Attempts: at most 64 beyond what the engine keeps (4,096 a listener with
// descriptors to spare) are waiting to be accepted, so the listen queue does not
// overflow because of the client alone.
const kept = Number(process.env.FLOOD_KEPT ?? 4096);
let made = 0;
let live = 0;
let wake = () => {};
const storm = (async () => {
  while (made < ATTEMPTS) {
    if (live >= kept + 64) { await new Promise((resolve) => { wake = resolve; }); continue; }
    made += 1;
    live += 1;
    connect().then((s) => s.gone.then(() => { live -= 1; wake(); }), () => { live -= 1; wake(); });
  }
})();
const started = performance.now();
const stormSamples = [];
while (made < ATTEMPTS) { stormSamples.push(await health()); await sleep(100); }
const seconds = (performance.now() - started) / 1000;
await storm;
const after = engineState();
console.log(`  ${ATTEMPTS} connection attempts in ${seconds.toFixed(1)} s: /health ${summary(stormSamples)}`);
console.log(`  engine: ${after.fds} descriptors, RSS ${after.rss.toFixed(1)} MiB after the attempts`);
console.log(`  listen queue overflows on this machine meanwhile: ${listenOverflows() - overflowsBefore}`);
process.exit(0);
