// How long closing the evidence viewer hides the page: the time from a press
// on "Back" until the first frame in which the view behind shows again (the
// viewer's opaque background covers it until the viewer is hidden or that
// background is cleared), and until the viewer is gone, in
// headless Chromium at 1280×800, with and without reduced motion. The viewer
// is opened from an answer card (so it closes towards the card) on a text
// document, a PDF and a video, and closed ROUNDS times each.
// Usage: node bench/viewer_close.mjs [build folder]   (VIEWER_CLOSE_BINS="label=path ..." compares
// several engine binaries, whose embedded clients differ, side by side).
import { execFileSync } from 'node:child_process';
import { mkdtemp, rm, writeFile } from 'node:fs/promises';
import os from 'node:os';
import path from 'node:path';

import { repoRoot, startEngine } from '../tests/e2e/helpers/engine.mjs';
import { launchBrowser, newContext, newPage, openClient } from '../tests/e2e/browser/harness.mjs';
import { ask, viewerAtRest } from '../tests/e2e/browser/actions.mjs';

const build = process.argv[2] ?? 'build';
const ROUNDS = Number(process.env.VIEWER_CLOSE_ROUNDS ?? 15);
const WORKER = path.join(repoRoot, 'tests/e2e/browser/fixture_worker.py');
const bins = (process.env.VIEWER_CLOSE_BINS ?? `current=${path.join(repoRoot, build, 'tavrinel')}`)
  .split(/\s+/)
  .filter(Boolean)
  .map((pair) => {
    const at = pair.indexOf('=');
    return { label: pair.slice(0, at), bin: path.resolve(repoRoot, pair.slice(at + 1)) };
  });

const CASES = [
  { title: 'notes.txt', question: 'zanzibar pricing tiers' },
  { title: 'report.pdf', question: 'quarterly revenue pricing' },
  { title: 'talk.webm', question: 'budget numbers for the next quarter' },
];

async function fixtures(browser, dir) {
  await writeFile(path.join(dir, 'notes.txt'), 'Zanzibar pricing notes.\n\nThe zanzibar pricing tiers were too steep.');
  execFileSync('ffmpeg', ['-v', 'error', '-y', '-f', 'lavfi', '-i', 'testsrc=size=320x180:rate=10', '-f', 'lavfi', '-i', 'sine=frequency=440',
    '-t', '10', '-c:v', 'libvpx', '-b:v', '200k', '-c:a', 'libopus', '-shortest', path.join(dir, 'talk.webm')]);
  const page = await browser.newPage();
  await page.setContent('<section>Introduction.</section><section style="break-before:page">Quarterly revenue grew thanks to pricing.</section>');
  await writeFile(path.join(dir, 'report.pdf'), await page.pdf({ format: 'A5' }));
  await page.close();
  return CASES.map((c) => path.join(dir, c.title));
}

// One close, timed by the page from the press: `shown`, to the first frame in
// which the view behind shows (the viewer hidden, or its background clear),
// and `gone`, to the first frame after the viewer is hidden.
function timeClose(page) {
  return page.evaluate(
    () =>
      new Promise((resolve) => {
        const viewer = document.getElementById('viewer');
        const clear = () => viewer.hidden || /^rgba\(.*,\s*0\)$|^transparent$/.test(getComputedStyle(viewer).backgroundColor);
        const start = performance.now();
        let shown = null;
        const frame = () => {
          const now = performance.now() - start;
          if (shown === null && clear()) shown = now;
          if (viewer.hidden) resolve({ shown, gone: now });
          else requestAnimationFrame(frame);
        };
        document.getElementById('v-close').click();
        requestAnimationFrame(frame);
      }),
  );
}

function summary(values) {
  const sorted = [...values].sort((a, b) => a - b);
  const at = (q) => sorted[Math.min(sorted.length - 1, Math.floor(q * sorted.length))];
  return `median ${at(0.5).toFixed(0)} ms, min ${sorted[0].toFixed(0)}, max ${sorted[sorted.length - 1].toFixed(0)}`;
}

async function measure(label, bin, browser, files) {
  process.env.TAVRINEL_BIN = bin;
  const engine = await startEngine({ worker: WORKER });
  try {
    for (const reducedMotion of ['no-preference', 'reduce']) {
      const context = await newContext(browser, { reducedMotion });
      const page = await newPage(context);
      await page.addInitScript(() => localStorage.setItem('tvl-onboarded', '1'));
      await openClient(page, engine.uiUrl);
      await page.setInputFiles('#file-input', files);
      await page.waitForFunction((n) => document.querySelectorAll('#queue .q-item.ready').length === n, files.length, { timeout: 120000 });
      await page.click('#ingest-close');
      const all = [];
      for (const c of CASES) {
        const times = [];
        const turn = await ask(page, c.question);
        const card = turn.locator('.card', { hasText: c.title }).first();
        for (let i = 0; i < ROUNDS; i++) {
          await card.click();
          await viewerAtRest(page);
          times.push(await timeClose(page));
        }
        all.push(...times);
        console.log(`${label} ${reducedMotion} ${c.title}: page hidden ${summary(times.map((t) => t.shown))}; viewer gone ${summary(times.map((t) => t.gone))}`);
      }
      console.log(`${label} ${reducedMotion} all: page hidden ${summary(all.map((t) => t.shown))}; viewer gone ${summary(all.map((t) => t.gone))}`);
      await context.close();
    }
  } finally {
    await engine.stop();
  }
}

const dir = await mkdtemp(path.join(os.tmpdir(), 'tavrinel-viewer-close-'));
const browser = await launchBrowser();
try {
  const files = await fixtures(browser, dir);
  console.log(`load before: ${os.loadavg().map((l) => l.toFixed(1)).join(' ')}`);
  for (const { label, bin } of bins) await measure(label, bin, browser, files);
  console.log(`load after: ${os.loadavg().map((l) => l.toFixed(1)).join(' ')}`);
} finally {
  await browser.close();
  await rm(dir, { recursive: true, force: true });
}
