// The browser client in a real headless Chromium against the real engine:
// page and token, welcome tour, imports through the pickers, asking, the
// evidence viewer, the library, settings and the dialogs, with screenshots
// under build/screenshots/ in light, dark and reduced-motion appearance.
import { after, afterEach, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync } from 'node:fs';
import { rm, writeFile } from 'node:fs/promises';
import path from 'node:path';
import { makeDataDir, repoRoot, startEngine } from './helpers/engine.mjs';
import { startFakeGateway } from './fakes/gateway.mjs';
import { eventually, launchBrowser, newContext, newPage, openClient, settle, shot, withOwnPage } from './browser/harness.mjs';
import { XSS_NAME, makeFixtures } from './browser/fixtures.mjs';
import { ask as askOn, closeViewer as closeViewerOn, reachable } from './browser/actions.mjs';

const WORKER = path.join(repoRoot, 'tests/e2e/browser/fixture_worker.py');

let browser;
let engine;
let fixtures;
let context;
let page;

const text = (selector, p = page) => p.locator(selector).first().textContent();
// Waits until the element's text is the expected one (or matches a RegExp).
const textIs = (selector, expected, p = page) => eventually(() => text(selector, p), expected);

const ask = (question, p = page) => askOn(p, question);
const closeViewer = (p = page) => closeViewerOn(p);

// Whether one of the thumbnail images (a locator) has loaded and shows.
const thumbShown = (images) =>
  images.evaluateAll((all) => all.some((i) => i.classList.contains('in') && i.complete && i.naturalWidth > 0));

// Records the content types of the evidence artifacts a page fetches until
// the test ends.
function artifactTypes(t, p = page) {
  const types = [];
  const seen = (r) => {
    if (/\/api\/evidence\/[^/]+\/artifact$/.test(new URL(r.url()).pathname)) types.push(r.headers()['content-type']);
  };
  p.on('response', seen);
  t.after(() => p.off('response', seen));
  return types;
}

// A page of its own in a context with the given options (window size,
// appearance), with the welcome tour already seen.
const withPage = (options, body) => withOwnPage(browser, engine.uiUrl, options, body);

before(async () => {
  browser = await launchBrowser();
  fixtures = await makeFixtures(browser);
  // Without an application bundle the runtime set-up is refused.
  delete process.env.TAVRINEL_BUNDLE_ROOT;
  engine = await startEngine({ worker: WORKER });
  context = await newContext(browser, { clipboard: engine.uiUrl });
  page = await newPage(context);
});

after(async () => {
  await browser?.close();
  await engine?.stop();
  if (fixtures) await rm(fixtures.dir, { recursive: true, force: true });
});

// Whatever a test did or failed to do, the next one starts on a page without
// an open dialog, viewer or panel, so one failure cannot block the next clicks.
afterEach(async () => {
  if (page && page.url().startsWith('http')) await settle(page, engine.uiUrl);
});

describe('first start', () => {
  test('the page carries the running token, loads without CSP violations and opens the welcome tour', async (t) => {
    const responses = [];
    const seen = (r) => responses.push(r);
    page.on('response', seen);
    t.after(() => page.off('response', seen));
    await openClient(page, engine.uiUrl);
    assert.equal(await page.getAttribute('meta[name="tavrinel-token"]', 'content'), engine.token);
    assert.equal((await page.content()).includes('__TAVRINEL_TOKEN__'), false);
    const types = Object.fromEntries(
      responses.filter((r) => r.url().startsWith(engine.uiUrl)).map((r) => [new URL(r.url()).pathname, r.headers()['content-type']]),
    );
    assert.deepEqual(
      ['/', '/style.css', '/app.js', '/connections.js', '/brand.png'].map((p) => types[p]),
      ['text/html; charset=utf-8', 'text/css; charset=utf-8', 'application/javascript', 'application/javascript', 'image/png'],
    );
    await page.waitForSelector('#welcome:not([hidden])');
    // The tour reads the account status after it opens.
    await eventually(() => page.isDisabled('#wl-google'), true, { message: 'Google sign-in is not configured' });
    assert.equal(await page.getAttribute('#wl-google', 'title'), 'Google sign-in is not configured in this build');
    await shot(page, 'light-welcome');
    assert.deepEqual(await page.problems(), { csp: [], errors: [] });
  });

  test('the welcome tour steps through its three steps and remembers it was closed', async () => {
    await page.evaluate(() => localStorage.removeItem('tvl-onboarded'));
    await page.click('#nav-settings');
    await page.click('#set-tour');
    await page.waitForSelector('#welcome:not([hidden])');
    const visible = async () => ({
      step: await page.locator('.wl-step:not([hidden])').getAttribute('data-step'),
      dots: await page.locator('#wl-dots i.on').count(),
      back: await page.isVisible('#wl-back'),
      next: await page.isVisible('#wl-next'),
      skip: await text('#wl-skip'),
    });
    await eventually(visible, { step: '0', dots: 1, back: false, next: false, skip: 'Skip for now' });
    await page.click('#wl-local');
    await eventually(visible, { step: '1', dots: 2, back: true, next: true, skip: 'Skip for now' });
    await page.click('#wl-next');
    await eventually(visible, { step: '2', dots: 3, back: true, next: false, skip: 'Finish' });
    await page.click('#wl-back');
    await eventually(async () => (await visible()).step, '1');
    await page.keyboard.press('Escape');
    await page.waitForSelector('#welcome', { state: 'hidden' });
    assert.equal(await page.evaluate(() => localStorage.getItem('tvl-onboarded')), '1');

    await openClient(page, engine.uiUrl);
    assert.equal(await page.isVisible('#welcome'), false, 'no tour once onboarded');
    await page.click('#nav-settings');
    await page.click('#set-tour');
    await page.waitForSelector('#welcome:not([hidden])');
    assert.equal(await page.locator('.wl-step:not([hidden])').getAttribute('data-step'), '0');
    await page.click('#wl-skip');
    await page.waitForSelector('#welcome', { state: 'hidden' });
    await page.click('nav .src-item[data-view="ask"]');
    await shot(page, 'light-ask-empty');
  });
});

describe('imports', () => {
  test('files and a folder chosen with the pickers reach "ready"; refused files are listed with their reasons', async () => {
    const names = [...fixtures.accepted, ...Object.keys(fixtures.refused)];
    await page.setInputFiles('#file-input', names.map((n) => fixtures.file(n)));
    await page.waitForSelector('#ingest:not([hidden])');
    await page.setInputFiles('#folder-input', fixtures.folder);

    const items = page.locator('#queue .q-item');
    await page.waitForFunction(
      () => {
        const all = [...document.querySelectorAll('#queue .q-item')];
        return all.length >= 7 && all.every((li) => li.classList.contains('ready') || li.classList.contains('failed'));
      },
      null,
      { timeout: 90000 },
    );
    const rows = await items.evaluateAll((lis) =>
      lis.map((li) => ({ name: li.querySelector('.name').textContent, cls: li.className, meta: li.querySelector('.meta').textContent })),
    );
    for (const row of rows) assert.equal(row.cls, 'q-item ready', `${row.name}: ${row.meta}`);
    assert.deepEqual(
      rows.map((r) => r.name).sort(),
      [...fixtures.accepted, 'Project/plan.md', 'Project/sub/todo.txt'].sort(),
    );
    await textIs('#tray-title', 'All 7 ready');
    await textIs('#skipped-sum', '4 files skipped');
    await eventually(async () => (await page.locator('#skipped-list li').allTextContents()).sort(), [
      ...Object.entries(fixtures.refused).map(([n, why]) => `${n}: ${why}`),
      'Project/.DS_Store: hidden file',
    ].sort());
    await page.click('#skipped-sum');
    await shot(page, 'light-import-panel');

    // Choosing the same files again adds nothing.
    await page.setInputFiles('#file-input', [fixtures.file('notes.txt')]);
    await textIs('#notice', 'Nothing new to add.');
    await page.click('#clear-queue');
    await page.waitForSelector('#ingest', { state: 'hidden' });
    await textIs('#c-all', '7');
  });
});

describe('asking', () => {
  test('a question shows answer cards with the matched words marked', async () => {
    await page.click('nav .src-item[data-view="ask"]');
    const turn = await ask('zanzibar pricing');
    const head = await turn.locator('.a-head').textContent();
    assert.match(head, /^\d+ passages? in \d+ files? · \d+ ms · meaning and words$/);
    const first = turn.locator('.card').first();
    assert.equal(await first.locator('.c-title').textContent(), 'notes.txt');
    const marks = await first.locator('.c-text mark').allTextContents();
    assert.ok(marks.map((m) => m.toLowerCase()).includes('zanzibar'), `marks: ${marks}`);
    assert.ok(marks.map((m) => m.toLowerCase()).includes('pricing'));
    const width = await first.locator('.rel').evaluate((n) => n.style.getPropertyValue('--w'));
    assert.equal(width, '100', 'the best match has the full bar');
    await shot(page, 'light-ask-answer');
  });

  test('exact words search says so, and an unmatched question says nothing matched', async () => {
    await page.check('#keyword-only', { force: true });
    try {
      const exact = await ask('marmalade');
      assert.match(await exact.locator('.a-head').textContent(), /· exact words$/);
      const none = await ask('xylophonequartz');
      assert.equal(await none.locator('.a-head').textContent(), 'No matching passages');
      assert.equal(
        await none.locator('.a-empty').textContent(),
        'Nothing in your files matched. Try different words, or turn off Exact words.',
      );
    } finally {
      await page.uncheck('#keyword-only', { force: true });
    }
  });

  test('video cards show a frame, not the sound clip that starts the list', async (t) => {
    const fetched = artifactTypes(t);
    const turn = await ask('pricing discussion enterprise plan');
    const card = turn.locator('.card', { hasText: 'talk.webm' }).first();
    await eventually(() => thumbShown(card.locator('.thumb img')), true, { message: 'answer card thumbnail' });
    await page.click('#nav-library');
    const libCard = page.locator('#lib-grid .lib-card', { hasText: 'talk.webm' });
    await eventually(() => thumbShown(libCard.locator('.thumb img')), true, { message: 'library card thumbnail' });
    // Both cards share the source's frame, which an earlier answer may have
    // fetched already: what counts is that nothing but frames is fetched.
    assert.deepEqual(fetched.filter((type) => type !== 'image/jpeg'), [], 'only frames are fetched as thumbnails');
  });

  test('the play badge of a video card is drawn above its frame', async () => {
    // Whether a click at the badge's centre reaches the badge.
    const badgeOnTop = (card) =>
      card.evaluate((c) => {
        const badge = c.querySelector('.thumb .play');
        const r = badge.getBoundingClientRect();
        const hit = document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2);
        return Boolean(hit && badge.contains(hit));
      });
    await page.click('nav .src-item[data-view="ask"]');
    const turn = await ask('pricing discussion enterprise plan');
    const answerCard = turn.locator('.card', { hasText: 'talk.webm' }).first();
    const libCard = page.locator('#lib-grid .lib-card', { hasText: 'talk.webm' });
    for (const [name, card, show] of [['answer card', answerCard], ['library card', libCard, () => page.click('#nav-library')]]) {
      await show?.();
      await card.scrollIntoViewIfNeeded();
      await eventually(() => thumbShown(card.locator('.thumb img')), true, { message: `${name} thumbnail` });
      await eventually(() => badgeOnTop(card), true, { message: name });
    }
  });

  test('a speech match in a video shows the frame nearest its time', async () => {
    await page.click('nav .src-item[data-view="ask"]');
    const turn = await ask('hiring plan roadmap');
    const card = turn.locator('.card', { hasText: 'talk.webm' }).filter({ hasText: '00:12' }).first();
    await eventually(() => thumbShown(card.locator('.thumb img')), true);
    const id = await card.getAttribute('data-source');
    const frames = (await engine.request(`/api/sources/${id}/evidence`)).json().filter((e) => e.kind === 'frame');
    const artifacts = await Promise.all(
      frames.map(async (f) => [f.start, (await engine.request(`/api/evidence/${f.id}/artifact`)).body.toString('base64')]),
    );
    // Which frame the card shows, compared as decoded pixels (the page's
    // policy lets it fetch nothing but the engine's routes, blob: URLs not).
    const shown = await card.locator('.thumb img').evaluate(async (img, candidates) => {
      const pixels = async (source) => {
        const bitmap = await createImageBitmap(source);
        const canvas = new OffscreenCanvas(bitmap.width, bitmap.height);
        const ctx = canvas.getContext('2d');
        ctx.drawImage(bitmap, 0, 0);
        return ctx.getImageData(0, 0, bitmap.width, bitmap.height).data;
      };
      const seen = await pixels(img);
      for (const [start, base64] of candidates) {
        const frame = await pixels(new Blob([Uint8Array.from(atob(base64), (c) => c.charCodeAt(0))], { type: 'image/jpeg' }));
        if (frame.length === seen.length && frame.every((v, i) => v === seen[i])) return start;
      }
      return null;
    }, artifacts);
    // Frames are taken at 2, 6 and 10 s; the passage starts at 12 s.
    assert.deepEqual(frames.map((f) => f.start), [2, 6, 10]);
    assert.equal(shown, 10);
  });
});

describe('evidence viewer', () => {
  // The evidence list scrolls only up and down, also with a row made active.
  const listOverflow = () =>
    page.evaluate(() => {
      const list = document.getElementById('v-list');
      return list.querySelector('.seg.active') ? list.scrollWidth - list.clientWidth : 'no active row';
    });

  test('a document passage opens with its matched words and its nearby items', async () => {
    await page.click('nav .src-item[data-view="ask"]');
    const turn = await ask('zanzibar pricing tiers');
    await turn.locator('.card', { hasText: 'notes.txt' }).first().click();
    await page.waitForSelector('#viewer:not([hidden])');
    await textIs('#v-title', 'notes.txt');
    await page.locator('#v-media .passage .tx mark').first().waitFor();
    await textIs('#v-media .passage .head', /Matched passage/);
    await page.locator('#v-media .nearby .seg').first().waitFor();
    const nearby = await page.locator('#v-media .nearby .seg').count();
    assert.ok(nearby >= 1 && nearby <= 4, `nearby: ${nearby}`);
    await textIs('#v-note', /^Matches for your question in this file: \d+$/);
    await eventually(listOverflow, 0, { message: 'the evidence list overflows sideways' });
    await shot(page, 'light-viewer-passage');
    await page.keyboard.press('Escape');
    await page.waitForSelector('#viewer', { state: 'hidden' });
  });

  test('a PDF match frames the media route at its page', async () => {
    const turn = await ask('quarterly revenue');
    await turn.locator('.card', { hasText: 'report.pdf' }).first().click();
    const frame = page.locator('#v-media iframe.pdf-frame');
    await frame.waitFor();
    const src = await eventually(() => frame.getAttribute('src'), /#page=2$/);
    assert.ok(src.startsWith('/api/sources/') && src.includes('/media?token='), src);
    assert.equal(await frame.getAttribute('title'), 'Original PDF');
    const res = await page.request.get(engine.uiUrl + src.split('#')[0]);
    assert.equal(res.status(), 200);
    assert.equal(res.headers()['content-type'], 'application/pdf');
    assert.doesNotMatch(res.headers()['content-security-policy'] ?? '', /frame-ancestors 'none'/);
    await closeViewer();
  });

  test('a video match plays from its second, shows markers and seeks by keys and rows through byte ranges', async (t) => {
    const ranges = [];
    const seen = (r) => {
      if (r.url().includes('/media?token=')) ranges.push(r.status());
    };
    page.on('response', seen);
    t.after(() => page.off('response', seen));
    const turn = await ask('pricing discussion enterprise plan');
    await turn.locator('.card', { hasText: 'talk.webm' }).first().click();
    await page.waitForSelector('#v-media video');
    await page.waitForFunction(() => document.querySelector('#v-media video').readyState >= 1, null, { timeout: 15000 });
    const markers = page.locator('#v-media .track .mk');
    await markers.first().waitFor();
    assert.ok((await markers.count()) >= 1);
    assert.equal(await page.locator('#v-media .track .mk.cur').count(), 1);
    // The filters follow the evidence list, which may arrive after the media.
    await textIs('#seg-filters button[aria-pressed="true"]', 'Speech', page);
    await eventually(listOverflow, 0, { message: 'the evidence list overflows sideways' });

    const current = () => page.evaluate(() => document.querySelector('#v-media video').currentTime);
    await page.waitForFunction(() => document.querySelector('#v-media video').currentTime >= 4, null, { timeout: 15000 });
    await page.evaluate(() => document.querySelector('#v-media video').pause());
    await page.focus('#v-media .track');
    const before = await current();
    await page.keyboard.press('ArrowRight');
    await page.waitForFunction((t) => Math.abs(document.querySelector('#v-media video').currentTime - (t + 5)) < 0.3, before);

    await page.click('#seg-filters button:has-text("On screen")');
    const row = page.locator('#v-list .seg', { hasText: 'slide 1' });
    await row.click();
    await page.waitForFunction(() => Math.abs(document.querySelector('#v-media video').currentTime - 2) < 0.6);
    await eventually(() => ranges.includes(206), true, { message: `media answers: ${ranges}` });
    await page.evaluate(() => document.querySelector('#v-media video').pause());
    await shot(page, 'light-viewer-video');
    await closeViewer();
  });

  test('a marker at 00:00 leaves the current time readable', async () => {
    const turn = await ask('welcome everyone quarterly review');
    await turn.locator('.card', { hasText: 'talk.webm' }).filter({ hasText: '00:00' }).first().click();
    const first = page.locator('#v-media .track .mk.cur');
    await first.waitFor();
    assert.equal(await first.evaluate((mk) => mk.style.getPropertyValue('--x')), '0');
    // Hold the current marker's ripple at its widest, then look for the
    // marker over any part of the time label.
    const covered = await page.evaluate(() => {
      for (const a of document.getAnimations()) {
        if (a.animationName === 'marker-ripple') {
          a.pause();
          a.currentTime = 1590;
        }
      }
      const label = document.querySelector('#v-media .p-time');
      const r = label.getBoundingClientRect();
      const hits = [];
      for (const fx of [0.02, 0.5, 0.98]) {
        for (const fy of [0.2, 0.5, 0.8]) {
          const hit = document.elementFromPoint(r.left + fx * r.width, r.top + fy * r.height);
          if (hit !== label) hits.push(`${fx},${fy}: ${hit && hit.className}`);
        }
      }
      return hits;
    });
    assert.deepEqual(covered, []);
    await closeViewer();
  });
});

describe('library', () => {
  const cardNames = () => page.locator('#lib-grid .lib-meta strong').allTextContents();

  test('the grid filters by kind and by title', async () => {
    await page.click('#nav-library');
    await eventually(() => page.locator('#lib-grid .lib-card').count(), 7);
    await textIs('#tb-title', 'All files');
    await textIs('#tb-sub', '7 items on this computer');
    await shot(page, 'light-library');
    await page.click('nav .src-item[data-filter="video"]');
    await eventually(cardNames, ['talk.webm']);
    await textIs('#tb-title', 'Videos');
    await page.click('nav .src-item[data-filter="audio"]');
    await eventually(() => page.isVisible('#lib-empty'), true);
    await page.click('#nav-library');
    await page.fill('#tb-input', 'TOD');
    await eventually(cardNames, ['todo.txt']);
    await page.fill('#tb-input', '');
    await eventually(async () => (await cardNames()).length, 7);
  });

  test('library lines count passages: 1 passage, 2 passages', async () => {
    await page.click('#nav-library');
    const line = (title) => page.locator('#lib-grid .lib-card', { hasText: title }).locator('.lib-line').textContent();
    await eventually(() => line('chart.png'), /^Image · 1 passage · \S/);
    await eventually(() => line('report.pdf'), /^Document · 2 passages · \S/);
  });

  test('removal asks first: Escape keeps the source, Remove deletes it', async () => {
    await page.click('#nav-library');
    const card = page.locator('#lib-grid .lib-card', { hasText: 'plan.md' });
    await card.hover();
    await card.locator('.lib-del').click();
    await page.waitForSelector('#confirm-dialog[open]');
    assert.equal(await text('#confirm-title'), 'Remove "plan.md"?');
    await page.keyboard.press('Escape');
    await page.waitForFunction(() => !document.getElementById('confirm-dialog').open);
    const listed = async () => (await engine.request('/api/sources')).json().some((s) => s.title === 'plan.md');
    assert.equal(await listed(), true, 'Escape answers no');
    assert.equal(await card.count(), 1);

    await card.hover();
    await card.locator('.lib-del').click();
    await page.click('#confirm-yes');
    await textIs('#notice', 'Removed from your library.');
    await eventually(() => page.locator('#lib-grid .lib-card').count(), 6);
    assert.equal(await listed(), false);
  });

  test('a title that looks like markup stays text everywhere', async () => {
    await page.click('#nav-library');
    const card = page.locator('#lib-grid .lib-card', { hasText: 'onerror' });
    assert.equal(await card.locator('.lib-meta strong').textContent(), XSS_NAME);
    assert.equal(await card.locator('.lib-open').getAttribute('aria-label'), 'Open ' + XSS_NAME);
    await card.locator('.lib-open').click();
    await page.waitForSelector('#viewer:not([hidden])');
    await textIs('#v-title', XSS_NAME);
    // The note is written once the source's evidence list has arrived.
    await textIs('#v-note', 'Browsing the full evidence for this file.');
    await closeViewer();
    await page.click('nav .src-item[data-view="ask"]');
    const turn = await ask('marmalade');
    assert.equal(await turn.locator('.c-title').first().textContent(), XSS_NAME);
    assert.equal(await page.evaluate(() => window.__x), undefined);
    assert.equal(await page.locator('img[src="x"]').count(), 0);
    assert.deepEqual(await page.problems(), { csp: [], errors: [] });
  });
});

describe('settings and dialogs', () => {
  test('settings without Google configured', async () => {
    await page.click('#nav-settings');
    await textIs('#tb-title', 'Account & settings');
    await textIs('#set-sub', 'Google sign-in is not configured in this build.');
    await textIs('#set-name', 'Guest on this computer');
    assert.equal(await page.isDisabled('#set-signin'), true);
    assert.equal(await page.isVisible('#set-signout'), false);
    const stats = () => page.locator('#set-stats .stat').evaluateAll((tiles) =>
      tiles.map((t) => `${t.querySelector('span').textContent} ${t.querySelector('strong').textContent}`),
    );
    await eventually(stats, ['Files 6', 'Videos 1', 'Audio 0', 'Documents 4', 'Images 1']);
    await shot(page, 'light-settings');
  });

  test('the limits dialog opens from the sidebar and closes on its backdrop', async () => {
    await page.click('#show-limitations');
    await page.waitForSelector('#limits-dialog[open]');
    assert.equal(await text('#limits-title'), 'Know what was processed');
    await page.mouse.click(8, 8);
    await page.waitForFunction(() => !document.getElementById('limits-dialog').open);
  });

  test('the connection dialog shows the local endpoint, copies the configuration and reports the runtime', async () => {
    await page.click('#connect-button');
    await page.waitForSelector('#connection-dialog[open]');
    assert.equal(await page.inputValue('#connection-url'), `http://127.0.0.1:${engine.mcpPort}/mcp`);
    assert.equal(await page.inputValue('#connection-token'), engine.token);
    await textIs('#cloud-badge', 'Device not paired');
    assert.equal(await page.locator('#cloud-badge.offline').count(), 1);
    await textIs('#runtime-badge', 'idle');
    const tools = await eventually(
      async () => (await page.locator('#runtime-tools span').evaluateAll((s) => s.map((x) => x.textContent.slice(2)))),
      ['ffmpeg', 'ffprobe', 'pdftoppm', 'tesseract'],
    );
    assert.equal(tools.length, 4);
    for (const cls of await page.locator('#runtime-tools span').evaluateAll((s) => s.map((x) => x.className))) {
      assert.match(cls, /^(available|missing)$/);
    }
    await textIs('#account-status', 'No Google desktop client is configured in this build.');

    await page.click('.conn-advanced summary');
    await page.click('#copy-config');
    await textIs('#copy-config', 'Copied. Keep this configuration private');
    const copied = await page.evaluate(() => navigator.clipboard.readText());
    assert.equal(
      copied,
      JSON.stringify(
        {
          mcpServers: {
            tavrinel: {
              type: 'streamable-http',
              url: `http://127.0.0.1:${engine.mcpPort}/mcp`,
              headers: { Authorization: `Bearer ${engine.token}` },
            },
          },
        },
        null,
        2,
      ),
    );
    assert.deepEqual(copied.split('\n').slice(0, 2), ['{', '  "mcpServers": {']);
    await page.click('#copy-token');
    await textIs('#copy-token', 'Copied');
    assert.equal(await page.evaluate(() => navigator.clipboard.readText()), engine.token);

    // Without an application bundle the set-up is refused with the engine's message.
    await page.click('#runtime-setup');
    await textIs('#notice', /Runtime setup is provided by the bundled macOS app/);
    await shot(page, 'light-connection');
    await page.keyboard.press('Escape');
    await page.waitForFunction(() => !document.getElementById('connection-dialog').open);
  });
});

describe('layout', () => {
  // The window never grows with its content: html, body and the two-column
  // window are exactly the window's height, and each region scrolls itself.
  const heights = (p) =>
    p.evaluate(() => {
      const height = (node) => Math.round(node.getBoundingClientRect().height);
      return {
        html: document.documentElement.scrollHeight,
        body: document.body.scrollHeight,
        window: height(document.getElementById('window')),
        content: height(document.getElementById('content')),
      };
    });
  test('seven questions in a row keep the composer in view and scroll to the last answer', async () => {
    await withPage({ viewport: { width: 1280, height: 800 } }, async (p) => {
      const questions = ['zanzibar pricing', 'quarterly revenue', 'marmalade', 'lighthouse paint', 'discount table',
        'pricing discussion enterprise plan', 'office plants watering schedule'];
      for (const question of questions) await ask(question, p);
      await eventually(() => heights(p), { html: 800, body: 800, window: 800, content: 800 });
      await eventually(() => reachable(p, '#composer-input'), true, { message: 'the composer is in view' });
      // The chat scrolls to its bottom, where the last answer ends.
      const chat = () =>
        p.evaluate(() => {
          const node = document.getElementById('chat');
          const box = node.getBoundingClientRect();
          const end = document.querySelector('#thread .turn:last-child .answer').getBoundingClientRect();
          return {
            scrolls: node.scrollHeight > node.clientHeight,
            atBottom: node.scrollTop + node.clientHeight >= node.scrollHeight - 2,
            lastAnswerEndsInView: end.bottom <= box.bottom + 1 && end.bottom > box.top,
            top: node.scrollTop,
          };
        });
      const bottom = await eventually(async () => {
        const { top, ...rest } = await chat();
        return rest;
      }, { scrolls: true, atBottom: true, lastAnswerEndsInView: true });
      assert.ok(bottom);
      await shot(p, 'light-ask-seven-answers');
      // The wheel over the conversation scrolls it.
      const before = (await chat()).top;
      const box = await p.locator('#chat').boundingBox();
      await p.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
      await p.mouse.wheel(0, -600);
      await eventually(async () => (await chat()).top < before, true, { message: 'the wheel scrolls the chat' });
    });
  });

  test('the page is exactly the window in every view at 1280×800, 1280×657 and 800×560', async () => {
    for (const viewport of [{ width: 1280, height: 800 }, { width: 1280, height: 657 }, { width: 800, height: 560 }]) {
      await withPage({ viewport }, async (p) => {
        const exact = { html: viewport.height, body: viewport.height, window: viewport.height, content: viewport.height };
        const size = `${viewport.width}×${viewport.height}`;
        await eventually(() => heights(p), exact, { message: `${size}, empty ask view` });
        await eventually(() => reachable(p, '#composer-input'), true, { message: `${size}: composer` });
        await ask('zanzibar pricing', p);
        await eventually(() => heights(p), exact, { message: `${size}, after an answer` });
        await eventually(() => reachable(p, '#composer-input'), true, { message: `${size}: composer after an answer` });
        // Narrow windows show the sidebar only when asked.
        if (viewport.width <= 900) await p.click('#side-toggle');
        await p.click('#nav-library');
        await p.locator('#lib-grid .lib-card').first().waitFor();
        await eventually(() => heights(p), exact, { message: `${size}, library` });
        await p.click('#nav-settings');
        await eventually(() => heights(p), exact, { message: `${size}, settings` });
      });
    }
  });

  test('the sidebar foot stays reachable in a window 560 pixels tall', async () => {
    for (const width of [1280, 800]) {
      await withPage({ viewport: { width, height: 560 } }, async (p) => {
        // Narrow windows collapse the sidebar until it is asked for.
        if (width <= 900) await p.click('#side-toggle');
        for (const id of ['nav-settings', 'connect-button', 'show-limitations', 'foot-counts']) {
          await eventually(() => reachable(p, `#${id}`), true, { message: `${width}×560: #${id}` });
        }
        if (width === 800) await shot(p, 'light-sidebar-800x560');
        await p.click('#show-limitations');
        await p.waitForSelector('#limits-dialog[open]');
      });
    }
  });

  test('the toolbar field is 230 (300 focused) pixels wide, and 150 (190 focused) in narrow windows', async () => {
    const cases = [[1280, 230, 300], [900, 150, 190], [800, 150, 190]];
    for (const [width, rest, focused] of cases) {
      await withPage({ viewport: { width, height: 700 } }, async (p) => {
        const field = () => p.evaluate(() => Math.round(document.getElementById('tb-search').getBoundingClientRect().width));
        await eventually(field, rest, { message: `${width}: at rest` });
        await p.focus('#tb-input');
        await eventually(field, focused, { message: `${width}: focused` });
      });
    }
  });

  test('the connection dialog keeps its heading and close button in view while it scrolls', async () => {
    await withPage({ viewport: { width: 1280, height: 657 } }, async (p) => {
      await p.click('#connect-button');
      await p.waitForSelector('#connection-dialog[open]');
      await p.click('.conn-advanced summary');
      await p.locator('#copy-config').scrollIntoViewIfNeeded();
      // Whatever part of the dialog scrolls, it has scrolled to show the end.
      const scrolled = () =>
        p.evaluate(() => {
          const d = document.getElementById('connection-dialog');
          return [d, ...d.querySelectorAll('*')].some((n) => n.scrollTop > 0);
        });
      await eventually(scrolled, true);
      for (const selector of ['#connection-dialog .close-dialog', '#conn-title', '#copy-config']) {
        await eventually(() => reachable(p, selector), true, { message: selector });
      }
      await shot(p, 'light-connection-advanced');
      await p.click('#connection-dialog .close-dialog');
      await p.waitForFunction(() => !document.getElementById('connection-dialog').open);
    });
  });
});

describe('connection dialog against the cloud gateway', () => {
  let gateway;
  let paired;
  let pairedDir;
  let pairedContext;
  let pairedPage;

  before(async () => {
    gateway = await startFakeGateway({
      approvals: [
        { uid: 'uid-one', code: 'QX7-42K', client_name: '<b>Assistant</b>', redirect_uri: 'javascript:window.__y=1' },
        { uid: 'uid-two', code: 'ZZ9-PLR', client_name: 'Other client', redirect_uri: 'https://example.test/cb' },
      ],
    });
    pairedDir = await makeDataDir();
    await writeFile(path.join(pairedDir, 'cloud-device.json'), gateway.configText());
    paired = await startEngine({ worker: WORKER, dataDir: pairedDir });
    pairedContext = await newContext(browser);
    pairedPage = await newPage(pairedContext);
    await pairedPage.addInitScript(() => localStorage.setItem('tvl-onboarded', '1'));
    await openClient(pairedPage, paired.uiUrl);
  });

  after(async () => {
    await pairedContext?.close();
    await paired?.stop();
    await gateway?.close();
    if (pairedDir) await rm(pairedDir, { recursive: true, force: true });
  });

  test('approval cards show the gateway texts as text, and approving sends the right body', async () => {
    const p = pairedPage;
    await p.click('#connect-button');
    await p.waitForSelector('#connection-dialog[open]');
    await p.waitForFunction(() => document.querySelectorAll('#pending-approvals .approval-card').length === 2, null, { timeout: 15000 });
    await textIs('#cloud-badge', 'Computer connected', p);
    const first = p.locator('.approval-card').first();
    assert.equal(await first.locator('.approval-code').textContent(), 'QX7-42K');
    assert.equal(await first.locator('.approval-client').textContent(), '<b>Assistant</b>');
    assert.equal(await first.locator('.approval-uri').textContent(), 'javascript:window.__y=1');
    assert.equal(await p.locator('#pending-approvals a, #pending-approvals b').count(), 0, 'no links, no markup');
    await shot(p, 'light-connection-approvals');

    // The approved card says so until the dialog's next refresh (every 5 s, or
    // one already on its way) rebuilds the cards from the gateway's list, so
    // the line is recorded as it is drawn rather than looked for afterwards.
    await p.evaluate(() => {
      window.__approvedLine = false;
      const host = document.getElementById('pending-approvals');
      new MutationObserver((records) => {
        const drawn = records.some((r) => [...r.addedNodes].some((n) => n.textContent.includes('Approved. Return to the browser and choose Continue after approval.')));
        if (drawn) window.__approvedLine = true;
      }).observe(host, { childList: true, subtree: true });
    });
    await first.locator('button', { hasText: 'Approve this connection' }).click();
    await gateway.waitFor(() => gateway.requests('/device/approve').length === 1, 10000, 'approve');
    const sent = gateway.requests('/device/approve')[0];
    assert.deepEqual(JSON.parse(sent.body), { allow: true, uid: 'uid-one' });
    await eventually(() => p.evaluate(() => window.__approvedLine), true, { message: 'the approved card' });
    // The gateway dropped the approved request; a later refresh shows the other one alone.
    await eventually(() => p.locator('#pending-approvals .approval-code').allTextContents(), ['ZZ9-PLR']);
    assert.equal(await p.evaluate(() => window.__y), undefined);
  });

  test('approvals that are not a list draw no cards and keep the dialog working', async () => {
    const p = pairedPage;
    const cards = await p.evaluate(() => {
      const counts = [];
      for (const value of ['QX7-42K', null, { uid: 'x' }]) {
        renderApprovals(value);
        counts.push(document.querySelectorAll('#pending-approvals .approval-card').length);
      }
      return counts;
    });
    assert.deepEqual(cards, [0, 0, 0]);
    assert.deepEqual(await p.problems(), { csp: [], errors: [] });
  });
});

describe('with the stand-in media worker', () => {
  const standIn = path.join(repoRoot, 'worker/media_worker.py');

  test('a folder chosen with the picker reaches "ready" and answers an exact-words question', { skip: !existsSync(standIn) }, async () => {
    const own = await startEngine({ worker: standIn });
    const ctx = await newContext(browser);
    try {
      const p = await newPage(ctx);
      await p.addInitScript(() => localStorage.setItem('tvl-onboarded', '1'));
      await openClient(p, own.uiUrl);
      await p.setInputFiles('#folder-input', fixtures.folder);
      await p.waitForFunction(
        () => {
          const all = [...document.querySelectorAll('#queue .q-item')];
          return all.length === 2 && all.every((li) => li.classList.contains('ready') || li.classList.contains('failed'));
        },
        null,
        { timeout: 90000 },
      );
      const states = await p.locator('#queue .q-item').evaluateAll((lis) => lis.map((li) => li.className + ' ' + li.querySelector('.meta').textContent));
      for (const s of states) assert.match(s, /^q-item ready /, s);
      await p.check('#keyword-only', { force: true });
      await p.fill('#composer-input', 'lighthouse');
      await p.press('#composer-input', 'Enter');
      const card = p.locator('#thread .card').first();
      await card.waitFor({ timeout: 20000 });
      assert.equal((await card.locator('.c-text mark').first().textContent()).toLowerCase(), 'lighthouse');
      await shot(p, 'light-stand-in-answer');
      assert.deepEqual(await p.problems(), { csp: [], errors: [] });
    } finally {
      await ctx.close();
      await own.stop();
    }
  });
});

describe('appearance', () => {
  test('dark appearance switches the tokens and keeps the accent fill', async () => {
    await withPage({ colorScheme: 'dark' }, async (p) => {
      await p.click('#nav-settings');
      await p.click('#set-tour');
      await p.waitForSelector('#welcome:not([hidden])');
      await shot(p, 'dark-welcome');
      const tokens = await p.evaluate(() => {
        const s = getComputedStyle(document.documentElement);
        return ['--bg', '--accent-ink', '--accent'].map((k) => s.getPropertyValue(k).trim());
    });
    assert.deepEqual(tokens, ['#1b1c19', '#b8ee54', '#a6e22e']);
    await p.keyboard.press('Escape');
    await p.waitForSelector('#welcome', { state: 'hidden' });
    await p.click('nav .src-item[data-view="ask"]');
    const turn = await ask('pricing discussion enterprise plan', p);
    await eventually(() => thumbShown(turn.locator('.card .thumb img')), true);
    await shot(p, 'dark-ask-answer');
    await p.click('#nav-library');
    const video = p.locator('#lib-grid .lib-card', { hasText: 'talk.webm' });
    await eventually(() => thumbShown(video.locator('.thumb img')), true);
    await shot(p, 'dark-library');
    await video.locator('.lib-open').click();
    await p.waitForSelector('#v-media video');
    await p.waitForFunction(() => document.querySelector('#v-media video').readyState >= 2, null, { timeout: 15000 });
    await shot(p, 'dark-viewer-video');
    assert.deepEqual(await p.problems(), { csp: [], errors: [] });
    });
  });

  test('reduced motion shows the tour and the views without movement', async () => {
    await withPage({ reducedMotion: 'reduce' }, async (p) => {
      await p.click('#nav-settings');
      await p.click('#set-tour');
      await p.waitForSelector('#welcome:not([hidden])');
      const durations = await p.evaluate(() => ['#welcome', '.wl-card'].map((s) => getComputedStyle(document.querySelector(s)).animationDuration));
      for (const d of durations) assert.ok(parseFloat(d) < 0.001, d);
      await shot(p, 'reduced-welcome');
      await p.click('#wl-skip');
      await p.click('#nav-library');
      const view = await p.evaluate(() => {
        const v = document.getElementById('view-library');
        return { enter: v.classList.contains('enter'), duration: getComputedStyle(v).animationDuration };
    });
    assert.equal(view.enter, true);
    assert.ok(parseFloat(view.duration) < 0.001);
    await shot(p, 'reduced-library');
    });
  });
});
