// The browser client in a real headless Chromium against the real engine:
// page and token, welcome tour, imports through the pickers, asking, the
// evidence viewer, the library, settings and the dialogs, with screenshots
// under build/screenshots/ in light, dark and reduced-motion appearance.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync } from 'node:fs';
import { rm, writeFile } from 'node:fs/promises';
import path from 'node:path';
import { makeDataDir, repoRoot, startEngine } from './helpers/engine.mjs';
import { startFakeGateway } from './fakes/gateway.mjs';
import { launchBrowser, newContext, newPage, openClient, shot } from './browser/harness.mjs';
import { XSS_NAME, makeFixtures } from './browser/fixtures.mjs';

const WORKER = path.join(repoRoot, 'tests/e2e/browser/fixture_worker.py');

let browser;
let engine;
let fixtures;
let context;
let page;

const text = (selector) => page.locator(selector).first().textContent();

async function ask(question) {
  await page.fill('#composer-input', question);
  await page.press('#composer-input', 'Enter');
  const turn = page.locator('#thread .turn').last();
  await turn.locator('.answer:not(.thinking)').waitFor();
  return turn;
}

async function closeViewer() {
  await page.click('#v-close');
  await page.waitForSelector('#viewer', { state: 'hidden' });
}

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

describe('first start', () => {
  test('the page carries the running token, loads without CSP violations and opens the welcome tour', async () => {
    const responses = [];
    page.on('response', (r) => responses.push(r));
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
    assert.equal(await page.isDisabled('#wl-google'), true, 'Google sign-in is not configured');
    assert.equal(await page.getAttribute('#wl-google', 'title'), 'Google sign-in is not configured in this build');
    await shot(page, 'light-welcome');
    assert.deepEqual(await page.problems(), { csp: [], errors: [] });
  });

  test('the welcome tour steps through its three steps and remembers it was closed', async () => {
    const visible = async () => ({
      step: await page.locator('.wl-step:not([hidden])').getAttribute('data-step'),
      dots: await page.locator('#wl-dots i.on').count(),
      back: await page.isVisible('#wl-back'),
      next: await page.isVisible('#wl-next'),
      skip: await text('#wl-skip'),
    });
    assert.deepEqual(await visible(), { step: '0', dots: 1, back: false, next: false, skip: 'Skip for now' });
    await page.click('#wl-local');
    assert.deepEqual(await visible(), { step: '1', dots: 2, back: true, next: true, skip: 'Skip for now' });
    await page.click('#wl-next');
    assert.deepEqual(await visible(), { step: '2', dots: 3, back: true, next: false, skip: 'Finish' });
    await page.click('#wl-back');
    assert.equal((await visible()).step, '1');
    await page.keyboard.press('Escape');
    await page.waitForSelector('#welcome', { state: 'hidden' });
    assert.equal(await page.evaluate(() => localStorage.getItem('tvl-onboarded')), '1');

    await page.reload();
    await page.waitForSelector('#splash', { state: 'detached' });
    assert.equal(await page.isVisible('#welcome'), false, 'no tour once onboarded');
    await page.click('#nav-settings');
    await page.click('#set-tour');
    await page.waitForSelector('#welcome:not([hidden])');
    assert.equal(await page.locator('.wl-step:not([hidden])').getAttribute('data-step'), '0');
    await page.click('#wl-skip');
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
    assert.equal(await text('#tray-title'), 'All 7 ready');
    assert.equal(await text('#skipped-sum'), '4 files skipped');
    const skipped = await page.locator('#skipped-list li').allTextContents();
    assert.deepEqual(skipped.sort(), [
      ...Object.entries(fixtures.refused).map(([n, why]) => `${n}: ${why}`),
      'Project/.DS_Store: hidden file',
    ].sort());
    await page.click('#skipped-sum');
    await shot(page, 'light-import-panel');

    // Choosing the same files again adds nothing.
    await page.setInputFiles('#file-input', [fixtures.file('notes.txt')]);
    await page.waitForFunction(() => document.getElementById('notice').textContent === 'Nothing new to add.');
    await page.click('#clear-queue');
    await page.waitForSelector('#ingest', { state: 'hidden' });
    await page.waitForFunction(() => document.getElementById('c-all').textContent === '7', null, { timeout: 10000 });
  });
});

describe('asking', () => {
  test('a question shows answer cards with the matched words marked', async () => {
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
    const exact = await ask('marmalade');
    assert.match(await exact.locator('.a-head').textContent(), /· exact words$/);
    const none = await ask('xylophonequartz');
    assert.equal(await none.locator('.a-head').textContent(), 'No matching passages');
    assert.equal(
      await none.locator('.a-empty').textContent(),
      'Nothing in your files matched. Try different words, or turn off Exact words.',
    );
    await page.uncheck('#keyword-only', { force: true });
  });
});

describe('evidence viewer', () => {
  test('a document passage opens with its matched words and its nearby items', async () => {
    const turn = await ask('zanzibar pricing tiers');
    await turn.locator('.card', { hasText: 'notes.txt' }).first().click();
    await page.waitForSelector('#viewer:not([hidden])');
    assert.equal(await text('#v-title'), 'notes.txt');
    await page.locator('#v-media .passage .tx mark').first().waitFor();
    assert.match(await text('#v-media .passage .head'), /Matched passage/);
    await page.locator('#v-media .nearby .seg').first().waitFor();
    const nearby = await page.locator('#v-media .nearby .seg').count();
    assert.ok(nearby >= 1 && nearby <= 4, `nearby: ${nearby}`);
    assert.match(await text('#v-note'), /^Matches for your question in this file: \d+$/);
    await shot(page, 'light-viewer-passage');
    await page.keyboard.press('Escape');
    await page.waitForSelector('#viewer', { state: 'hidden' });
  });

  test('a PDF match frames the media route at its page', async () => {
    const turn = await ask('quarterly revenue');
    await turn.locator('.card', { hasText: 'report.pdf' }).first().click();
    const frame = page.locator('#v-media iframe.pdf-frame');
    await frame.waitFor();
    const src = await frame.getAttribute('src');
    assert.ok(src.startsWith('/api/sources/') && src.includes('/media?token='), src);
    assert.ok(src.endsWith('#page=2'), src);
    assert.equal(await frame.getAttribute('title'), 'Original PDF');
    const res = await page.request.get(engine.uiUrl + src.split('#')[0]);
    assert.equal(res.status(), 200);
    assert.equal(res.headers()['content-type'], 'application/pdf');
    assert.doesNotMatch(res.headers()['content-security-policy'] ?? '', /frame-ancestors 'none'/);
    await closeViewer();
  });

  test('a video match plays from its second, shows markers and seeks by keys and rows through byte ranges', async () => {
    const ranges = [];
    page.on('response', (r) => {
      if (r.url().includes('/media?token=')) ranges.push(r.status());
    });
    const turn = await ask('pricing discussion enterprise plan');
    await turn.locator('.card', { hasText: 'talk.webm' }).first().click();
    await page.waitForSelector('#v-media video');
    await page.waitForFunction(() => document.querySelector('#v-media video').readyState >= 1, null, { timeout: 15000 });
    const markers = page.locator('#v-media .track .mk');
    await markers.first().waitFor();
    assert.ok((await markers.count()) >= 1);
    assert.equal(await page.locator('#v-media .track .mk.cur').count(), 1);
    const pressed = await page.locator('#seg-filters button[aria-pressed="true"]').textContent();
    assert.equal(pressed, 'Speech', 'a transcript match filters the list to speech');

    const current = () => page.evaluate(() => document.querySelector('#v-media video').currentTime);
    await page.waitForFunction(() => document.querySelector('#v-media video').currentTime >= 4, null, { timeout: 10000 });
    await page.evaluate(() => document.querySelector('#v-media video').pause());
    await page.focus('#v-media .track');
    const before = await current();
    await page.keyboard.press('ArrowRight');
    await page.waitForFunction((t) => Math.abs(document.querySelector('#v-media video').currentTime - (t + 5)) < 0.3, before);

    await page.click('#seg-filters button:has-text("On screen")');
    const row = page.locator('#v-list .seg', { hasText: 'slide 1' });
    await row.click();
    await page.waitForFunction(() => Math.abs(document.querySelector('#v-media video').currentTime - 2) < 0.6);
    assert.ok(ranges.includes(206), `media answers: ${ranges}`);
    await page.evaluate(() => document.querySelector('#v-media video').pause());
    await shot(page, 'light-viewer-video');
    await closeViewer();
  });
});

describe('library', () => {
  test('the grid filters by kind and by title', async () => {
    await page.click('#nav-library');
    await page.waitForFunction(() => document.querySelectorAll('#lib-grid .lib-card').length === 7);
    assert.equal(await text('#tb-title'), 'All files');
    assert.equal(await text('#tb-sub'), '7 items on this Mac');
    await shot(page, 'light-library');
    await page.click('nav .src-item[data-filter="video"]');
    assert.deepEqual(await page.locator('#lib-grid .lib-meta strong').allTextContents(), ['talk.webm']);
    assert.equal(await text('#tb-title'), 'Videos');
    await page.click('nav .src-item[data-filter="audio"]');
    assert.equal(await page.isVisible('#lib-empty'), true);
    await page.click('#nav-library');
    await page.fill('#tb-input', 'TOD');
    assert.deepEqual(await page.locator('#lib-grid .lib-meta strong').allTextContents(), ['todo.txt']);
    await page.fill('#tb-input', '');
  });

  test('removal asks first: Escape keeps the source, Remove deletes it', async () => {
    const card = page.locator('#lib-grid .lib-card', { hasText: 'plan.md' });
    await card.hover();
    await card.locator('.lib-del').click();
    await page.waitForSelector('#confirm-dialog[open]');
    assert.equal(await text('#confirm-title'), 'Remove "plan.md"?');
    await page.keyboard.press('Escape');
    await page.waitForFunction(() => !document.getElementById('confirm-dialog').open);
    await page.waitForTimeout(300);
    assert.equal(await card.count(), 1, 'Escape answers no');

    await card.hover();
    await card.locator('.lib-del').click();
    await page.click('#confirm-yes');
    await page.waitForFunction(() => document.getElementById('notice').textContent === 'Removed from your library.');
    await page.waitForFunction(() => document.querySelectorAll('#lib-grid .lib-card').length === 6);
    const sources = (await engine.request('/api/sources')).json();
    assert.equal(sources.some((s) => s.title === 'plan.md'), false);
  });

  test('a title that looks like markup stays text everywhere', async () => {
    const card = page.locator('#lib-grid .lib-card', { hasText: 'onerror' });
    assert.equal(await card.locator('.lib-meta strong').textContent(), XSS_NAME);
    assert.equal(await card.locator('.lib-open').getAttribute('aria-label'), 'Open ' + XSS_NAME);
    await card.locator('.lib-open').click();
    await page.waitForSelector('#viewer:not([hidden])');
    assert.equal(await text('#v-title'), XSS_NAME);
    assert.equal(await text('#v-note'), 'Browsing the full evidence for this file.');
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
    assert.equal(await text('#tb-title'), 'Account & settings');
    assert.equal(await text('#set-name'), 'Guest on this Mac');
    await page.waitForFunction(() => document.getElementById('set-sub').textContent === 'Google sign-in is not configured in this build.');
    assert.equal(await page.isDisabled('#set-signin'), true);
    assert.equal(await page.isVisible('#set-signout'), false);
    const stats = await page.locator('#set-stats .stat').evaluateAll((tiles) =>
      tiles.map((t) => `${t.querySelector('span').textContent} ${t.querySelector('strong').textContent}`),
    );
    assert.deepEqual(stats, ['Files 6', 'Videos 1', 'Audio 0', 'Documents 4', 'Images 1']);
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
    await page.waitForFunction(() => document.getElementById('cloud-badge').textContent === 'Device not paired');
    assert.equal(await page.locator('#cloud-badge.offline').count(), 1);
    assert.equal(await text('#runtime-badge'), 'idle');
    const tools = await page.locator('#runtime-tools span').evaluateAll((s) => s.map((x) => [x.className, x.textContent.slice(2)]));
    assert.deepEqual(tools.map(([, name]) => name), ['ffmpeg', 'ffprobe', 'pdftoppm', 'tesseract']);
    for (const [cls] of tools) assert.match(cls, /^(available|missing)$/);
    assert.equal(await text('#account-status'), 'No Google desktop client is configured in this build.');

    await page.click('.conn-advanced summary');
    await page.click('#copy-config');
    await page.waitForFunction(() => document.getElementById('copy-config').textContent === 'Copied. Keep this configuration private');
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
    assert.equal(await page.evaluate(() => navigator.clipboard.readText()), engine.token);

    // Without an application bundle the set-up is refused with the engine's message.
    await page.click('#runtime-setup');
    await page.waitForFunction(() => /Runtime setup is provided by the bundled macOS app/.test(document.getElementById('notice').textContent));
    await shot(page, 'light-connection');
    await page.keyboard.press('Escape');
    await page.waitForFunction(() => !document.getElementById('connection-dialog').open);
  });
});

describe('connection dialog against the cloud gateway', () => {
  let gateway;
  let paired;
  let pairedDir;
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
    const ctx = await newContext(browser);
    pairedPage = await newPage(ctx);
    await pairedPage.addInitScript(() => localStorage.setItem('tvl-onboarded', '1'));
    await openClient(pairedPage, paired.uiUrl);
  });

  after(async () => {
    await paired?.stop();
    await gateway?.close();
    if (pairedDir) await rm(pairedDir, { recursive: true, force: true });
  });

  test('approval cards show the gateway texts as text, and approving sends the right body', async () => {
    const p = pairedPage;
    await p.click('#connect-button');
    await p.waitForSelector('#connection-dialog[open]');
    await p.waitForFunction(() => document.querySelectorAll('#pending-approvals .approval-card').length === 2, null, { timeout: 15000 });
    assert.equal(await p.locator('#cloud-badge').textContent(), 'Mac connected');
    const first = p.locator('.approval-card').first();
    assert.equal(await first.locator('.approval-code').textContent(), 'QX7-42K');
    assert.equal(await first.locator('.approval-client').textContent(), '<b>Assistant</b>');
    assert.equal(await first.locator('.approval-uri').textContent(), 'javascript:window.__y=1');
    assert.equal(await p.locator('#pending-approvals a, #pending-approvals b').count(), 0, 'no links, no markup');
    await shot(p, 'light-connection-approvals');

    await first.locator('button', { hasText: 'Approve this connection' }).click();
    await gateway.waitFor(() => gateway.requests('/device/approve').length === 1, 10000, 'approve');
    const sent = gateway.requests('/device/approve')[0];
    assert.deepEqual(JSON.parse(sent.body), { allow: true, uid: 'uid-one' });
    await p.waitForFunction(() =>
      document.querySelector('#pending-approvals').textContent.includes('Approved. Return to the browser and choose Continue after approval.'),
    );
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
    const ctx = await newContext(browser, { colorScheme: 'dark' });
    const p = await newPage(ctx);
    await openClient(p, engine.uiUrl);
    await p.click('#nav-settings');
    await p.click('#set-tour');
    await p.waitForSelector('#welcome:not([hidden])');
    await p.waitForTimeout(600);
    await shot(p, 'dark-welcome');
    const tokens = await p.evaluate(() => {
      const s = getComputedStyle(document.documentElement);
      return ['--bg', '--accent-ink', '--accent'].map((k) => s.getPropertyValue(k).trim());
    });
    assert.deepEqual(tokens, ['#1b1c19', '#b8ee54', '#a6e22e']);
    await p.keyboard.press('Escape');
    await p.click('nav .src-item[data-view="ask"]');
    await p.fill('#composer-input', 'zanzibar pricing');
    await p.press('#composer-input', 'Enter');
    await p.locator('#thread .card').first().waitFor();
    await p.waitForTimeout(1200);
    await shot(p, 'dark-ask-answer');
    await p.click('#nav-library');
    await p.locator('#lib-grid .lib-card').first().waitFor();
    await p.waitForTimeout(1000);
    await shot(p, 'dark-library');
    await p.locator('#lib-grid .lib-card', { hasText: 'talk.webm' }).locator('.lib-open').click();
    await p.waitForSelector('#v-media video');
    await p.waitForTimeout(1200);
    await shot(p, 'dark-viewer-video');
    assert.deepEqual(await p.problems(), { csp: [], errors: [] });
    await ctx.close();
  });

  test('reduced motion shows the tour and the views without movement', async () => {
    const ctx = await newContext(browser, { reducedMotion: 'reduce' });
    const p = await newPage(ctx);
    await openClient(p, engine.uiUrl);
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
    await ctx.close();
  });
});
