// The browser client on media as the stand-in worker cuts it: a video of two
// slides with speech over them gives transcript segments, frames and the text
// on the slides, and the client shows them as Speech, On screen and All, with a
// frame as the card's thumbnail.
import { after, afterEach, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { mkdtemp, readFile, rm } from 'node:fs/promises';
import os from 'node:os';
import path from 'node:path';
import { repoRoot, startEngine } from './helpers/engine.mjs';
import { PYTHON, SENTENCES, canRecognise, speakParts, wordsHeard } from './helpers/speech.mjs';
import { until } from './helpers/until.mjs';
import { eventually, launchBrowser, newContext, newPage, openClient, settle, shot } from './browser/harness.mjs';
import { ask } from './browser/actions.mjs';

const FONT = '/usr/share/fonts/truetype/dejavu/DejaVuSans-Bold.ttf';
const hasOcr = spawnSync('sh', ['-c', 'command -v tesseract']).status === 0;
const skip = !(canRecognise && hasOcr) && 'needs the recogniser, espeak-ng, ffmpeg and tesseract';

let scratch;
let engine;
let browser;
let page;
let video; // { id, word }: the imported video and a word heard in its speech

function run(tool, args) {
  const done = spawnSync(tool, args, { encoding: 'utf8' });
  assert.equal(done.status, 0, `${tool} failed: ${done.stderr}`);
}

// A 14-second video: a slide with "QUARTERLY ROADMAP" for 8 seconds, then one
// with "PRICING TIERS", and two sentences spoken over them.
function makeTalk(dir) {
  const slides = ['QUARTERLY ROADMAP', 'PRICING TIERS'].map((words, i) => {
    const file = path.join(dir, `slide${i}.png`);
    run('ffmpeg', ['-v', 'error', '-y', '-f', 'lavfi', '-i', 'color=c=white:s=1280x720', '-frames:v', '1',
      '-vf', `drawtext=fontfile=${FONT}:text=${words}:fontsize=80:fontcolor=black:x=80:y=300`, file]);
    return file;
  });
  const speech = path.join(dir, 'speech.wav');
  speakParts(speech, [1, SENTENCES[1], 1.5, SENTENCES[2]]);
  const file = path.join(dir, 'roadmap talk.mp4');
  run('ffmpeg', ['-v', 'error', '-y', '-loop', '1', '-t', '8', '-i', slides[0], '-loop', '1', '-t', '6', '-i', slides[1],
    '-i', speech, '-filter_complex', '[0][1]concat=n=2:v=1:a=0,fps=10,format=yuv420p[v]', '-map', '[v]', '-map', '2:a',
    '-c:a', 'aac', file]);
  return file;
}

async function upload(file) {
  const boundary = 'tavrinel-media-boundary';
  const head = `--${boundary}\r\nContent-Disposition: form-data; name="file"; filename="${path.basename(file)}"\r\n` +
    'Content-Type: application/octet-stream\r\n\r\n';
  const res = await engine.request('/api/upload', {
    method: 'POST',
    headers: { 'Content-Type': `multipart/form-data; boundary=${boundary}` },
    body: Buffer.concat([Buffer.from(head), await readFile(file), Buffer.from(`\r\n--${boundary}--\r\n`)]),
  });
  assert.equal(res.status, 200, res.text);
  return res.json().source_id;
}

async function search(body) {
  const res = await engine.request('/api/search', {
    method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify(body),
  });
  assert.equal(res.status, 200, res.text);
  return res.json().matches;
}

before(async () => {
  if (skip) return;
  scratch = await mkdtemp(path.join(os.tmpdir(), 'tavrinel-browser-media-'));
  const file = makeTalk(scratch);
  engine = await startEngine({ worker: path.join(repoRoot, 'worker/media_worker.py'), python: PYTHON });
  const id = await upload(file);
  // Recognition and OCR take seconds of CPU: allow for a loaded machine.
  const source = await until(async () => {
    const found = (await engine.request('/api/sources')).json().find((s) => s.id === id);
    return found && !['queued', 'processing'].includes(found.status) && found;
  }, 'the video to be indexed', 180000);
  assert.equal(source.status, 'ready', JSON.stringify(source));
  const items = (await engine.request(`/api/sources/${id}/evidence`)).json();
  // A word that was said and heard, and that no description holds.
  const described = new Set(items.filter((e) => e.kind !== 'transcript').flatMap((e) => e.text.toLowerCase().match(/[a-z']+/g) ?? []));
  const word = items.filter((e) => e.kind === 'transcript')
    .flatMap((e) => wordsHeard(SENTENCES.join(' '), e.text)).find((w) => !described.has(w) && w !== 'roadmap');
  assert.ok(word, `no word of the speech was heard: ${JSON.stringify(items.map((e) => [e.kind, e.text]))}`);
  video = { id, word };

  browser = await launchBrowser();
  const context = await newContext(browser);
  page = await newPage(context);
  await page.addInitScript(() => localStorage.setItem('tvl-onboarded', '1'));
  await openClient(page, engine.uiUrl);
});

after(async () => {
  await browser?.close();
  await engine?.stop();
  if (scratch) await rm(scratch, { recursive: true, force: true });
});

afterEach(async () => {
  if (page && page.url().startsWith('http')) await settle(page, engine.uiUrl);
});

const thumbShown = (images) =>
  images.evaluateAll((all) => all.some((i) => i.classList.contains('in') && i.complete && i.naturalWidth > 0));

const filterButtons = () => page.locator('#seg-filters button').allTextContents();
const pressed = () => page.locator('#seg-filters button[aria-pressed="true"]').allTextContents();
const rowTexts = () => page.locator('#v-list .seg').allTextContents();

test('the text on a slide is found by its words with the time the slide shows', { skip }, async () => {
  const [hit] = await search({ query: 'roadmap', keyword_only: true });
  assert.deepEqual([hit?.kind, hit?.start, hit?.source_id], ['ocr', 0, video.id]);
  const [pricing] = await search({ query: 'pricing tiers', kind: 'ocr' });
  assert.deepEqual([pricing?.start, pricing?.end], [8, 14]);
});

test('a card that matched on speech shows a frame and opens on Speech, with On screen and All', { skip }, async (t) => {
  const fetched = [];
  const seen = (r) => {
    if (/\/api\/evidence\/[^/]+\/artifact$/.test(new URL(r.url()).pathname) && r.status() === 200) {
      fetched.push(r.headers()['content-type']);
    }
  };
  page.on('response', seen);
  t.after(() => page.off('response', seen));

  const turn = await ask(page, video.word);
  const card = turn.locator('.card', { hasText: 'roadmap talk.mp4' }).first();
  await card.waitFor();
  // The transcript segment has no picture of its own: the card shows a frame.
  await eventually(() => thumbShown(card.locator('.thumb img')), true, { message: 'a frame on the card' });
  assert.ok(fetched.length >= 1 && fetched.every((type) => type === 'image/jpeg'), `artifacts: ${fetched}`);
  assert.match(await card.locator('.kind-badge.time').textContent(), /^00:\d\d$/);

  await card.click();
  await page.waitForSelector('#viewer:not([hidden])');
  await eventually(filterButtons, ['Speech', 'On screen', 'All']);
  await eventually(pressed, ['Speech']);
  await eventually(async () => (await rowTexts()).some((row) => row.includes(video.word)), true);
  const speechRows = await rowTexts();
  assert.ok(speechRows.every((row) => !/ROADMAP|Frame of|Audio of/.test(row)), `speech rows: ${speechRows}`);

  await page.click('#seg-filters button:has-text("On screen")');
  await eventually(pressed, ['On screen']);
  await eventually(async () => (await rowTexts()).some((row) => /QUARTERLY ROADMAP/.test(row)), true);
  await eventually(async () => (await rowTexts()).some((row) => /PRICING TIERS/.test(row)), true);

  await page.click('#seg-filters button:has-text("All")');
  await eventually(pressed, ['All']);
  await eventually(async () => (await rowTexts()).some((row) => row.includes('Audio of roadmap talk.mp4')), true);
  await shot(page, 'light-viewer-video-speech-screen');
});
