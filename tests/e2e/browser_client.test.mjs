// The browser client in real use, against the real engine in headless
// Chromium: layers that overlap, notices over dialogs, long titles, removed
// sources in open answers and other tabs, a question sent while another runs,
// keyboard-only use of the tour and the viewer, a small window, a video that
// becomes ready while the library is open, a file removed while it is indexed,
// the opened match in the evidence list's view, filters that fit the source,
// a source clicked while indexed that opens once ready, an image that asks for
// its picture only once ready, and an engine that stops and starts again under
// an open page.
import { after, afterEach, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { mkdir, mkdtemp, rm, writeFile } from 'node:fs/promises';
import os from 'node:os';
import path from 'node:path';
import { makeDataDir, repoRoot, startEngine } from './helpers/engine.mjs';
import { eventually, launchBrowser, openOwnPage, settle, shot, withOwnPage } from './browser/harness.mjs';
import { ask, closeViewer, reachable, reachableAfterScroll, viewerAtRest } from './browser/actions.mjs';

const WORKER = path.join(repoRoot, 'tests/e2e/browser/fixture_worker.py');
const UNREACHABLE = 'Tavrinel cannot be reached; check that it is running.';

// Two titles of 150 characters, one of words and one without a single space.
const LONG_WORDS = 'Minutes of the northern lighthouse restoration committee with the budget, the paint order, the volunteers and every open question about the old lamp'.slice(0, 146) + '.txt';
const LONG_SOLID = 'LanternInventoryForTheHarbourMasterOffice'.repeat(4).slice(0, 146) + '.txt';

let browser;
let engine;
let dataDir;
let dir;
let context;
let page;

const file = (name) => path.join(dir, name);
const text = (selector, p = page) => p.locator(selector).first().textContent();

// While this file exists the fixture worker keeps the "held-" file of that
// title "processing".
const holds = () => file('holds');
const hold = (title) => path.join(holds(), title);

async function sourceId(title) {
  return (await engine.request('/api/sources')).json().find((s) => s.title === title)?.id;
}

// Removes a source behind the page's back, as another tab or client would.
async function removeElsewhere(title) {
  const id = await sourceId(title);
  if (id) await engine.request(`/api/sources/${encodeURIComponent(id)}`, { method: 'DELETE' });
}

// Clears the finished imports, with the panel open or not.
const clearQueue = () => page.evaluate(() => document.getElementById('clear-queue').click());

const thumbShown = (images) =>
  images.evaluateAll((all) => all.some((i) => i.classList.contains('in') && i.complete && i.naturalWidth > 0));
const filterButtons = (p = page) => p.locator('#seg-filters button').allTextContents();

// The client's own pages, with the tour already seen.
const openPage = (options) => openOwnPage(browser, engine.uiUrl, options);
const withPage = (options, body) => withOwnPage(browser, engine.uiUrl, options, body);

// Chooses files with the picker and waits until each has an item that is
// ready (a duplicate is ready at once).
async function importFiles(p, names) {
  await p.setInputFiles('#file-input', names.map(file));
  await p.waitForFunction(
    (count) => {
      const all = [...document.querySelectorAll('#queue .q-item')];
      return all.length >= count && all.every((li) => li.classList.contains('ready') || li.classList.contains('failed'));
    },
    names.length,
    { timeout: 90000 },
  );
}

// Imports a file that the fixture worker holds while the library is shown,
// and returns its card once it says it is being indexed.
async function importHeldInLibrary(title) {
  await writeFile(hold(title), '');
  await page.click('#nav-library');
  await page.setInputFiles('#file-input', [file(title)]);
  const card = page.locator('#lib-grid .lib-card', { hasText: title });
  await eventually(() => card.locator('.st-pill').textContent().catch(() => null), 'Indexing', { timeout: 60000 });
  return card;
}

async function openFromLibrary(p, title) {
  await p.click('#nav-library');
  await p.locator('#lib-grid .lib-card', { hasText: title }).first().locator('.lib-open').click();
  await p.waitForSelector('#viewer:not([hidden])');
  await eventually(() => text('#v-title', p), title);
}

before(async () => {
  browser = await launchBrowser();
  dir = await mkdtemp(path.join(os.tmpdir(), 'tavrinel-client-fixtures-'));
  await mkdir(holds(), { recursive: true });
  await writeFile(file('notes.txt'), 'Harbour notes: the ferry timetable changes in spring.\n\nThe pier lights need new bulbs.');
  await writeFile(file(LONG_WORDS), 'Lighthouse restoration minutes: the committee approved the teal paint.');
  await writeFile(file(LONG_SOLID), 'Lantern inventory: forty brass lanterns counted in the harbour office.');
  await writeFile(file('ephemeral.txt'), 'Ephemeral note about the walrus migration along the northern coast.');
  const video = (name, seconds, hz) => execFileSync('ffmpeg', ['-v', 'error', '-y', '-f', 'lavfi', '-i', 'testsrc=size=320x180:rate=10',
    '-f', 'lavfi', '-i', `sine=frequency=${hz}`, '-t', String(seconds), '-c:v', 'libvpx', '-b:v', '200k', '-c:a', 'libopus', '-shortest', file(name)]);
  video('talk.webm', 6, 440);
  video('held-slides.webm', 10, 550);
  video('held-removed.webm', 7, 660);
  video('held-soon.webm', 4, 770);
  await writeFile(file('held-later.txt'), 'A note about the pelican census that waits to be indexed.');
  execFileSync('ffmpeg', ['-v', 'error', '-y', '-f', 'lavfi', '-i', 'color=c=0x1565c0:size=160x120', '-frames:v', '1', file('held-picture.png')]);
  execFileSync('ffmpeg', ['-v', 'error', '-y', '-f', 'lavfi', '-i', 'sine=frequency=330', '-t', '6', file('tone.wav')]);
  // A long evidence list whose last item is the one a question finds.
  const log = Array.from({ length: 59 }, (_, i) => `Routine entry ${i + 1}: calm water, light traffic.`);
  await writeFile(file('harbour-log.txt'), [...log, 'The harbour master signed the zeppelin mooring permit.'].join('\n\n'));
  await writeFile(file('doomed-one.txt'), 'A memo about the quince orchard.');
  await writeFile(file('doomed-two.txt'), 'A memo about the medlar hedge.');
  // A data directory of its own, kept across the engine's restart below.
  dataDir = await makeDataDir();
  // Without an application bundle the runtime set-up is refused.
  delete process.env.TAVRINEL_BUNDLE_ROOT;
  engine = await startEngine({ worker: WORKER, dataDir, env: { TAVRINEL_FIXTURE_HOLD: holds() } });
  ({ ctx: context, p: page } = await openPage());
  await importFiles(page, ['notes.txt', LONG_WORDS, LONG_SOLID, 'ephemeral.txt', 'talk.webm']);
  await page.click('#clear-queue');
  await page.waitForSelector('#ingest', { state: 'hidden' });
});

after(async () => {
  await browser?.close();
  await engine?.stop();
  if (dataDir) await rm(dataDir, { recursive: true, force: true });
  if (dir) await rm(dir, { recursive: true, force: true });
});

afterEach(async () => {
  if (page && page.url().startsWith('http')) await settle(page, engine.uiUrl);
});

describe('layers', () => {
  test('"+" opens a menu whose items can be clicked while the import panel is open', async () => {
    // Choosing a file again shows it as already in the library and opens the panel.
    await page.setInputFiles('#file-input', [file('notes.txt')]);
    await page.waitForSelector('#ingest:not([hidden])');
    for (const item of ['#pick-files', '#pick-folder']) {
      await page.click('#add-button');
      await page.waitForSelector('#add-menu:not([hidden])');
      assert.equal(await reachable(page, item), true, `${item} is under another layer`);
      const chooser = page.waitForEvent('filechooser', { timeout: 5000 });
      await page.click(item, { timeout: 5000 });
      await chooser;
      await page.waitForSelector('#add-menu', { state: 'hidden' });
    }
    assert.equal(await page.isVisible('#ingest'), true, 'the panel stays open');
  });

  test('every two layers that overlap stack in order: the higher one takes the click', async () => {
    const result = await page.evaluate(() => {
      const $ = (id) => document.getElementById(id);
      const toggle = (id, on) => () => { $(id).hidden = !on; };
      let splash = null;
      // Lowest first. The import panel rises above the viewer while it is open.
      const layers = [
        { name: 'background glows', z: 0, node: () => document.querySelector('.aurora') },
        { name: 'window', z: 1, node: () => $('view-ask') },
        { name: 'toolbar', z: 4, node: () => document.querySelector('.toolbar') },
        { name: 'import panel', z: 20, node: () => $('ingest'), show: toggle('ingest', true), hide: toggle('ingest', false) },
        {
          name: 'viewer', z: 25, node: () => $('viewer'),
          show: () => { $('viewer').hidden = false; document.body.classList.add('viewing'); },
          hide: () => { $('viewer').hidden = true; document.body.classList.remove('viewing'); },
        },
        { name: 'add menu', z: 30, node: () => $('add-menu'), show: toggle('add-menu', true), hide: toggle('add-menu', false) },
        { name: 'drop overlay', z: 60, node: () => $('drop'), show: () => $('drop').classList.add('on'), hide: () => $('drop').classList.remove('on') },
        { name: 'flying chips', z: 70, node: () => $('fly-layer') },
        { name: 'welcome tour', z: 90, node: () => $('welcome'), show: toggle('welcome', true), hide: toggle('welcome', false) },
        { name: 'notice', z: 90, node: () => $('notice'), show: () => notice('Checking the layers'), hide: () => notice('') },
        {
          name: 'splash', z: 100, node: () => splash,
          show: () => { splash = document.createElement('div'); splash.id = 'splash'; document.body.append(splash); },
          hide: () => { splash.remove(); splash = null; },
        },
      ];
      const depth = (n) => { let d = 0; for (; n; n = n.parentNode) d++; return d; };
      const measured = [];
      const wrong = [];
      for (let i = 0; i < layers.length; i++) {
        for (let j = i + 1; j < layers.length; j++) {
          const pair = [layers[i], layers[j]];
          for (const l of pair) l.show?.();
          try {
            const nodes = pair.map((l) => l.node());
            // Overlays that let the pointer through are measured for their place only.
            const kept = nodes.map((n) => n.style.pointerEvents);
            for (const n of nodes) n.style.pointerEvents = 'auto';
            const [a, b] = nodes.map((n) => n.getBoundingClientRect());
            const box = { left: Math.max(a.left, b.left, 0), top: Math.max(a.top, b.top, 0), right: Math.min(a.right, b.right, innerWidth), bottom: Math.min(a.bottom, b.bottom, innerHeight) };
            if (box.right - box.left >= 2 && box.bottom - box.top >= 2) {
              const hit = document.elementFromPoint((box.left + box.right) / 2, (box.top + box.bottom) / 2);
              const owners = pair.filter((l, k) => nodes[k].contains(hit));
              const owner = owners.sort((x, y) => depth(y.node()) - depth(x.node()))[0];
              const z = (l) => (l.name === 'import panel' && pair.some((o) => o.name === 'viewer') ? 30 : l.z);
              const expected = z(pair[1]) >= z(pair[0]) ? pair[1] : pair[0];
              const label = `${pair[0].name} / ${pair[1].name}`;
              measured.push(label);
              if (owner !== expected) wrong.push(`${label}: ${owner ? owner.name : hit && (hit.id || hit.className)} on top, not ${expected.name}`);
            }
            nodes.forEach((n, k) => { n.style.pointerEvents = kept[k]; });
          } finally {
            for (const l of pair) l.hide?.();
          }
        }
      }
      return { measured, wrong };
    });
    assert.deepEqual(result.wrong, []);
    for (const pair of ['import panel / add menu', 'import panel / viewer', 'viewer / add menu', 'welcome tour / notice', 'notice / splash']) {
      assert.ok(result.measured.includes(pair), `${pair} overlap: ${result.measured}`);
    }
  });
});

describe('notices', () => {
  test('a notice raised while a dialog is open is drawn above it, with its usual place and look', async () => {
    // Measured once its entry animation has ended, as it moves while it runs.
    const topmost = async () => {
      await page.waitForFunction(() => document.getElementById('notice').getAnimations().length === 0);
      return page.evaluate(() => {
        const box = document.getElementById('notice');
        const r = box.getBoundingClientRect();
        const hit = document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2);
        const s = getComputedStyle(box);
        return { top: box.contains(hit), bottom: Math.round(innerHeight - r.bottom), background: s.backgroundColor, color: s.color, size: s.fontSize };
      });
    };
    await page.evaluate(() => notice('Checking the notice'));
    const usual = await topmost();
    assert.equal(usual.top, true);
    await page.evaluate(() => notice(''));

    // The connection dialog's set-up is refused without an application bundle.
    await page.click('#connect-button');
    await page.waitForSelector('#connection-dialog[open]');
    await page.click('#runtime-setup');
    await eventually(() => text('#notice'), /Runtime setup is provided by the bundled macOS app/);
    assert.deepEqual(await topmost(), usual);
    await shot(page, 'light-notice-over-dialog');
    await page.keyboard.press('Escape');
    await page.waitForFunction(() => !document.getElementById('connection-dialog').open);

    // The same over the other dialogs, and over one opened after the notice.
    for (const open of [() => page.click('#show-limitations'), () => page.evaluate(() => { confirmRemove(state.sources[0]); })]) {
      await open();
      await page.waitForSelector('dialog[open]');
      await page.evaluate(() => notice('Checking the notice'));
      assert.deepEqual(await topmost(), usual);
      await page.evaluate(() => { for (const d of document.querySelectorAll('dialog[open]')) d.close(); });
    }
    await page.evaluate(() => notice('Checking the notice'));
    await page.click('#show-limitations');
    await page.waitForSelector('#limits-dialog[open]');
    assert.deepEqual(await topmost(), usual);
    // It still goes away by itself.
    await eventually(() => page.isVisible('#notice'), false, { timeout: 15000 });
  });
});

describe('long titles', () => {
  // Elements that stick out of the window sideways, and regions that scroll
  // sideways. Overlays out of use and the background glows are left out.
  const overflow = (p) =>
    p.evaluate(() => {
      const out = [];
      const name = (n) => n.id || (typeof n.className === 'string' ? n.className : n.tagName);
      for (const n of document.querySelectorAll('body *')) {
        if (n.closest('.aurora, .sprite, #fly-layer, #drop')) continue;
        const r = n.getBoundingClientRect();
        if (r.width === 0 || r.height === 0) continue;
        const s = getComputedStyle(n);
        if (s.visibility === 'hidden') continue;
        if (r.left < -1 || r.right > innerWidth + 1) out.push(`${name(n)} spans ${Math.round(r.left)}..${Math.round(r.right)}`);
        if (/(auto|scroll)/.test(s.overflowX) && n.scrollWidth > n.clientWidth + 1) out.push(`${name(n)} scrolls sideways`);
      }
      return out;
    });

  test('a 150-character title, with or without spaces, keeps every viewer control inside the window', async () => {
    for (const title of [LONG_WORDS, LONG_SOLID]) {
      assert.equal(title.length, 150);
      await openFromLibrary(page, title);
      await viewerAtRest(page);
      for (const selector of ['#v-close', '#v-kind', '#v-delete', '#v-list', '#v-media']) {
        assert.equal(await reachable(page, selector), true, `${selector} with "${title}"`);
      }
      assert.deepEqual(await overflow(page), [], title);
      if (title === LONG_SOLID) await shot(page, 'light-viewer-long-title');
      await closeViewer(page);
    }
  });

  test('long titles cause no sideways overflow in the answers, the library, the import panel, the removal dialog or a notice', async () => {
    await page.click('nav .src-item[data-view="ask"]');
    await ask(page, 'lighthouse restoration lantern inventory');
    const longTitles = async () => [...new Set(await page.locator('#thread .card .c-title').allTextContents())].filter((t) => t.length === 150).sort();
    await eventually(longTitles, [LONG_WORDS, LONG_SOLID].sort());
    assert.deepEqual(await overflow(page), [], 'ask view');
    await page.click('#nav-library');
    await page.locator('#lib-grid .lib-card').first().waitFor();
    assert.deepEqual(await overflow(page), [], 'library');
    await page.setInputFiles('#file-input', [file(LONG_WORDS), file(LONG_SOLID)]);
    await page.waitForSelector('#ingest:not([hidden])');
    const ready = () => page.locator('#queue .q-item.ready .name').allTextContents();
    await eventually(async () => (await ready()).filter((n) => n.length === 150).sort(), [LONG_WORDS, LONG_SOLID].sort());
    assert.deepEqual(await overflow(page), [], 'import panel');
    await page.click('#clear-queue');
    const card = page.locator('#lib-grid .lib-card', { hasText: LONG_SOLID.slice(0, 40) });
    await card.hover();
    await card.locator('.lib-del').click();
    await page.waitForSelector('#confirm-dialog[open]');
    assert.deepEqual(await overflow(page), [], 'removal dialog');
    for (const selector of ['#confirm-no', '#confirm-yes']) assert.equal(await reachable(page, selector), true, selector);
    await page.click('#confirm-no');
    await page.evaluate((t) => notice(t), LONG_SOLID);
    assert.deepEqual(await overflow(page), [], 'notice');
  });
});

describe('a removed source', () => {
  test('its answer cards say so and open nothing, and a viewer on it in another tab closes', async () => {
    const other = await openPage();
    try {
      await openFromLibrary(other.p, 'ephemeral.txt');
      await page.click('nav .src-item[data-view="ask"]');
      const turn = await ask(page, 'walrus migration');
      const card = turn.locator('.card', { hasText: 'ephemeral.txt' }).first();
      await card.waitFor();

      await page.click('#nav-library');
      const libCard = page.locator('#lib-grid .lib-card', { hasText: 'ephemeral.txt' });
      await libCard.hover();
      await libCard.locator('.lib-del').click();
      await page.click('#confirm-yes');
      await eventually(() => text('#notice'), 'Removed from your library.');

      await page.click('nav .src-item[data-view="ask"]');
      await eventually(() => card.locator('.c-removed').textContent().catch(() => null), 'Removed from your library');
      assert.match(await card.getAttribute('class'), /\bremoved\b/);
      assert.equal(await card.getAttribute('aria-disabled'), 'true');
      // A real click on it (past Playwright's own check of aria-disabled). The
      // click handler opens the viewer at once, or not at all.
      await card.click({ force: true });
      assert.equal(await page.isHidden('#viewer'), true, 'a removed source does not open');
      await shot(page, 'light-removed-card');

      // The other tab learns of it from its next refresh.
      await other.p.waitForSelector('#viewer', { state: 'hidden', timeout: 20000 });
      await eventually(() => text('#notice', other.p), 'Removed from your library.');
    } finally {
      await other.ctx.close();
    }
  });
});

describe('the composer', () => {
  test('a question sent while another runs stays in the composer, and can be sent once the answer is in', async () => {
    await page.click('nav .src-item[data-view="ask"]');
    let release;
    const held = new Promise((resolve) => { release = resolve; });
    const hold = async (route) => { await held; await route.continue(); };
    await page.route('**/api/search', hold);
    try {
      const turns = page.locator('#thread .turn');
      const before = await turns.count();
      await page.fill('#composer-input', 'ferry timetable');
      await page.press('#composer-input', 'Enter');
      await page.locator('#thread .answer.thinking').waitFor();
      await page.fill('#composer-input', 'pier lights bulbs');
      await page.press('#composer-input', 'Enter');
      // Submitting is synchronous: the text is dropped or kept right there.
      assert.equal(await page.inputValue('#composer-input'), 'pier lights bulbs');
      assert.equal(await turns.count(), before + 1);
      await page.fill('#tb-input', 'harbour office');
      await page.press('#tb-input', 'Enter');
      assert.equal(await page.inputValue('#tb-input'), 'harbour office');
      assert.equal(await turns.count(), before + 1);

      release();
      await page.locator('#thread .answer.thinking').waitFor({ state: 'detached', timeout: 20000 }).catch(() => {});
      await eventually(() => page.locator('#composer.busy').count(), 0);
      await page.press('#composer-input', 'Enter');
      await eventually(() => turns.count(), before + 2);
      assert.equal(await turns.nth(before + 1).locator('.bubble').textContent(), 'pier lights bulbs');
      assert.equal(await page.inputValue('#composer-input'), '');
    } finally {
      release();
      await page.unrouteAll({ behavior: 'wait' });
      await page.fill('#tb-input', '');
    }
  });
});

describe('keyboard', () => {
  const focusInside = (p, selector) => p.evaluate((sel) => {
    const a = document.activeElement;
    return a && a !== document.body && [...document.querySelectorAll(sel)].some((n) => n.contains(a)) ? true : `${a && (a.id || a.className || a.tagName)}`;
  }, selector);

  async function tabAround(p, selector, presses) {
    for (const key of ['Tab', 'Shift+Tab']) {
      for (let i = 0; i < presses; i++) {
        await p.keyboard.press(key);
        assert.equal(await focusInside(p, selector), true, `${key} ×${i + 1} left ${selector}`);
      }
    }
  }

  test('the welcome tour keeps the focus inside, ignores what lies behind, and gives the focus back', async () => {
    await page.click('#nav-settings');
    await page.focus('#set-tour');
    await page.keyboard.press('Enter');
    await page.waitForSelector('#welcome:not([hidden])');
    await eventually(() => focusInside(page, '#welcome'), true);
    await tabAround(page, '#welcome', 6);
    // What lies behind takes no focus.
    await page.evaluate(() => document.getElementById('nav-settings').focus());
    assert.equal(await focusInside(page, '#welcome'), true);
    await page.keyboard.press('Escape');
    await page.waitForSelector('#welcome', { state: 'hidden' });
    await eventually(() => page.evaluate(() => document.activeElement.id), 'set-tour');
  });

  test('the viewer keeps the focus inside and gives it back to the card that opened it', async () => {
    await page.click('nav .src-item[data-view="ask"]');
    const turn = await ask(page, 'ferry timetable pier');
    const card = turn.locator('.card').first();
    await card.evaluate((n) => { n.dataset.opener = 'yes'; });
    await card.focus();
    await page.keyboard.press('Enter');
    await page.waitForSelector('#viewer:not([hidden])');
    await eventually(() => page.evaluate(() => document.activeElement.id), 'v-close');
    await viewerAtRest(page);
    await tabAround(page, '#viewer', 20);
    await page.evaluate(() => document.getElementById('nav-library').focus());
    assert.equal(await focusInside(page, '#viewer'), true, 'the sidebar takes no focus');
    await page.keyboard.press('Escape');
    await page.waitForSelector('#viewer', { state: 'hidden' });
    await eventually(() => page.evaluate(() => document.activeElement.dataset.opener ?? document.activeElement.id), 'yes');
  });
});

describe('a small window', () => {
  test('at 640×400 the tour, the dialogs, the viewer and the import panel keep their actions reachable', async () => {
    await withPage({ viewport: { width: 640, height: 400 } }, async (p) => {
      await p.click('#side-toggle');
      await p.click('#nav-settings');
      await p.click('#set-tour');
      await p.waitForSelector('#welcome:not([hidden])');
      await shot(p, 'light-welcome-640x400');
      for (const id of ['wl-local', 'wl-skip']) assert.equal(await reachableAfterScroll(p, `#${id}`), true, `step 0: #${id}`);
      await p.click('#wl-local');
      for (const id of ['wl-files', 'wl-folder', 'wl-back', 'wl-next', 'wl-skip']) assert.equal(await reachableAfterScroll(p, `#${id}`), true, `step 1: #${id}`);
      await p.click('#wl-next');
      for (const id of ['wl-connect', 'wl-back', 'wl-skip']) assert.equal(await reachableAfterScroll(p, `#${id}`), true, `step 2: #${id}`);
      await p.click('#wl-skip');
      await p.waitForSelector('#welcome', { state: 'hidden' });

      const dialogs = [
        ['#show-limitations', '#limits-dialog', ['#limits-dialog .close-dialog']],
        ['#connect-button', '#connection-dialog', ['#connection-dialog .close-dialog', '#runtime-setup', '#copy-cloud-url']],
      ];
      for (const [opener, dialog, actions] of dialogs) {
        // The sidebar stays shown from the first toggle on; what covers it a
        // moment (the tour leaving, a dialog closing) is waited out, never
        // answered with another toggle, which would hide it.
        await eventually(() => reachableAfterScroll(p, opener), true);
        await p.click(opener);
        await p.waitForSelector(`${dialog}[open]`);
        for (const action of actions) assert.equal(await reachableAfterScroll(p, action), true, action);
        await p.click(actions[0]);
        await p.waitForFunction((sel) => !document.querySelector(sel).open, dialog);
      }

      await p.click('#nav-library');
      const card = p.locator('#lib-grid .lib-card', { hasText: 'notes.txt' });
      await card.hover();
      await card.locator('.lib-del').click();
      await p.waitForSelector('#confirm-dialog[open]');
      for (const action of ['#confirm-no', '#confirm-yes']) assert.equal(await reachableAfterScroll(p, action), true, action);
      await p.click('#confirm-no');

      await card.locator('.lib-open').click();
      await p.waitForSelector('#viewer:not([hidden])');
      await viewerAtRest(p);
      for (const action of ['#v-close', '#v-delete']) assert.equal(await reachable(p, action), true, action);
      await shot(p, 'light-viewer-640x400');
      await closeViewer(p);

      await p.setInputFiles('#file-input', [file('notes.txt')]);
      await p.waitForSelector('#ingest:not([hidden])');
      for (const action of ['#ingest-close', '#clear-queue']) assert.equal(await reachableAfterScroll(p, action), true, action);
    });
  });
});

describe('a source that changes while the page is open', () => {
  test('a video imported while the library is open shows its frame and its evidence once ready, without a reload', async () => {
    const title = 'held-slides.webm';
    const asked = [];
    const seen = (r) => {
      if (/\/api\/sources\/[^/]+\/evidence$/.test(new URL(r.url()).pathname)) asked.push(r.url());
    };
    page.on('response', seen);
    try {
      const card = await importHeldInLibrary(title);
      await page.click('#ingest-close');
      // The card looked for its frames while the source was still being cut.
      const id = await sourceId(title);
      await eventually(() => asked.some((url) => url.includes(`/sources/${id}/evidence`)), true, { message: 'the card asked for its evidence' });
      await rm(hold(title), { force: true });

      await eventually(() => card.locator('.st-pill').count(), 0, { timeout: 60000, message: 'the source is ready' });
      await eventually(() => thumbShown(card.locator('.thumb img')), true, { message: 'the card shows a frame' });
      await card.locator('.lib-open').click();
      await page.waitForSelector('#viewer:not([hidden])');
      await eventually(filterButtons, ['Speech', 'On screen', 'All']);
      await eventually(() => page.locator('#v-list .seg:not(.none)').count().then((n) => n > 0), true);
      await closeViewer(page);

      await page.click('nav .src-item[data-view="ask"]');
      const turn = await ask(page, 'budget numbers for the next quarter');
      await turn.locator('.card', { hasText: title }).first().click();
      await page.waitForSelector('#viewer:not([hidden])');
      await eventually(() => text('#v-note'), /^Matches for your question in this file: \d+$/);
      await eventually(() => page.locator('#v-list .seg.match').count().then((n) => n > 0), true);
      assert.equal(await page.locator('#v-list .seg.none').count(), 0);
    } finally {
      page.off('response', seen);
      await rm(hold(title), { force: true });
      await clearQueue();
      await removeElsewhere(title);
    }
  });

  test('a file removed while it is indexed reads "Removed" in the import panel, and is not counted as failed', async () => {
    const title = 'held-removed.webm';
    await writeFile(hold(title), '');
    try {
      await page.setInputFiles('#file-input', [file(title), file('harbour-log.txt')]);
      await page.waitForSelector('#ingest:not([hidden])');
      const item = page.locator('#queue .q-item', { hasText: title });
      await eventually(() => item.locator('.stage-pill').textContent(), 'Indexing', { timeout: 60000 });
      await removeElsewhere(title);
      await eventually(() => item.locator('.stage-pill').textContent(), 'Removed');
      assert.equal(await item.getAttribute('class'), 'q-item removed');
      await eventually(() => text('#tray-title'), 'All 1 ready', { timeout: 60000 });
    } finally {
      await rm(hold(title), { force: true });
      await clearQueue();
      await removeElsewhere('harbour-log.txt');
    }
  });

  test('a video clicked while it is indexed opens once it is ready, unless the person left the library meanwhile', async () => {
    const clickWhileIndexing = async (title) => {
      const card = await importHeldInLibrary(title);
      await card.locator('.lib-open').click();
      await eventually(() => text('#notice'), 'Still indexing. It opens as soon as it is ready.');
      assert.equal(await page.isHidden('#viewer'), true);
      return card;
    };
    try {
      await clickWhileIndexing('held-soon.webm');
      await rm(hold('held-soon.webm'), { force: true });
      await page.waitForSelector('#viewer:not([hidden])', { timeout: 60000 });
      await eventually(() => text('#v-title'), 'held-soon.webm');
      await closeViewer(page);

      // Left for the ask view and back: the promise is gone. The refresh that
      // finds the source ready draws its card without the pill and decides at
      // once whether to open it.
      const later = await clickWhileIndexing('held-later.txt');
      await page.click('nav .src-item[data-view="ask"]');
      await page.click('#nav-library');
      await rm(hold('held-later.txt'), { force: true });
      await eventually(() => later.locator('.st-pill').count(), 0, { timeout: 60000 });
      assert.equal(await page.isHidden('#viewer'), true, 'the viewer stays closed');
    } finally {
      await rm(hold('held-soon.webm'), { force: true });
      await rm(hold('held-later.txt'), { force: true });
      await clearQueue();
      await removeElsewhere('held-soon.webm');
      await removeElsewhere('held-later.txt');
    }
  });

  test('an image imported while the library is open asks for its picture only once it is ready', async () => {
    const title = 'held-picture.png';
    const media = [];
    const seen = (r) => {
      if (/\/api\/sources\/[^/]+\/media$/.test(new URL(r.url()).pathname)) media.push({ url: r.url(), status: r.status() });
    };
    const failedLoads = [];
    const logged = (msg) => {
      if (msg.type() === 'error' && /Failed to load resource/.test(msg.text())) failedLoads.push(msg.text());
    };
    page.on('response', seen);
    page.on('console', logged);
    try {
      const card = await importHeldInLibrary(title);
      await rm(hold(title), { force: true });
      await eventually(() => thumbShown(card.locator('.thumb img')), true, { timeout: 60000, message: 'the card shows its picture' });
      const id = await sourceId(title);
      const mine = media.filter((m) => m.url.includes(`/sources/${id}/media`));
      assert.ok(mine.length > 0, 'the picture came from the media route');
      assert.deepEqual(mine.filter((m) => m.status !== 200), [], 'no request before the source was ready');
      assert.deepEqual(failedLoads, []);
    } finally {
      page.off('response', seen);
      page.off('console', logged);
      await rm(hold(title), { force: true });
      await clearQueue();
      await removeElsewhere(title);
    }
  });

  test('the removal dialog closes when its source leaves the library elsewhere, also over the viewer', async () => {
    await importFiles(page, ['doomed-one.txt', 'doomed-two.txt']);
    await page.click('#clear-queue');
    const cases = [
      ['doomed-one.txt', async (title) => {
        await page.click('#nav-library');
        const card = page.locator('#lib-grid .lib-card', { hasText: title });
        await card.hover();
        await card.locator('.lib-del').click();
      }],
      ['doomed-two.txt', async (title) => {
        await openFromLibrary(page, title);
        await viewerAtRest(page);
        await page.click('#v-delete');
      }],
    ];
    for (const [title, openDialog] of cases) {
      await openDialog(title);
      await page.waitForSelector('#confirm-dialog[open]');
      await removeElsewhere(title);
      await page.waitForFunction(() => !document.getElementById('confirm-dialog').open, null, { timeout: 20000 });
      await eventually(() => page.locator('#notice:not([hidden])').textContent().catch(() => null), 'Removed from your library.');
      await page.waitForSelector('#viewer', { state: 'hidden' });
      await page.evaluate(() => notice(''));
    }
  });
});

describe('the evidence list', () => {
  test('the opened match is scrolled into the list\'s view, with and without reduced motion', async () => {
    await importFiles(page, ['harbour-log.txt']);
    await page.click('#clear-queue');
    // Where the active row lies against the list's visible box.
    const activeRow = (p) =>
      p.evaluate(() => {
        const list = document.getElementById('v-list').getBoundingClientRect();
        const row = document.querySelector('#v-list .seg.active');
        if (!row) return 'no active row';
        const r = row.getBoundingClientRect();
        return { zeppelin: row.textContent.includes('zeppelin'), inView: r.top >= list.top - 1 && r.bottom <= list.bottom + 1 };
      });
    for (const reducedMotion of ['no-preference', 'reduce']) {
      await withPage({ reducedMotion }, async (p) => {
        const turn = await ask(p, 'zeppelin mooring permit');
        await turn.locator('.card', { hasText: 'zeppelin' }).first().click();
        await viewerAtRest(p);
        await eventually(() => activeRow(p), { zeppelin: true, inView: true }, { message: reducedMotion });
        if (reducedMotion === 'no-preference') await shot(p, 'light-viewer-match-in-view');
      });
    }
  });

  test('an audio source offers only the filters it has items for, and a list that cannot be fetched says the engine cannot be reached', async () => {
    await importFiles(page, ['tone.wav']);
    await page.click('#clear-queue');
    await openFromLibrary(page, 'tone.wav');
    await eventually(filterButtons, ['Speech', 'All']);
    await eventually(() => text('#seg-filters button[aria-pressed="true"]'), 'Speech');
    await page.click('#seg-filters button:has-text("All")');
    await eventually(() => page.locator('#v-list .seg', { hasText: 'sound clip of tone.wav' }).count(), 1);
    await closeViewer(page);

    // A page that has not fetched this list yet, whose request for it fails.
    await withPage({}, async (p) => {
      await p.route('**/api/sources/*/evidence', (route) => route.abort('connectionrefused'));
      await openFromLibrary(p, 'notes.txt');
      await eventually(() => text('#v-list .seg.none', p), UNREACHABLE);
      await p.unrouteAll({ behavior: 'wait' });
    });
  });
});

describe('settings', () => {
  test('an account status that cannot be read says the engine cannot be reached', async () => {
    await page.route('**/api/account/status', (route) => route.abort('connectionrefused'));
    try {
      await page.click('#nav-settings');
      await eventually(() => text('#set-sub'), UNREACHABLE);
      assert.equal(await page.isDisabled('#set-signin'), true);
    } finally {
      await page.unrouteAll({ behavior: 'wait' });
    }
  });
});

describe('an engine that stops and starts again', () => {
  // Last: these stop the engine and start it again on the same ports.
  test('while it is stopped the library says it cannot be reached, until it answers again', async () => {
    await page.click('#nav-library');
    await page.locator('#lib-grid .lib-card').first().waitFor();
    const failedRefreshes = [];
    const failed = (r) => {
      if (new URL(r.url()).pathname === '/api/summary') failedRefreshes.push(r.url());
    };
    const ports = { uiPort: engine.uiPort, mcpPort: engine.mcpPort };
    await engine.stop();
    try {
      const shown = () => page.locator('#notice:not([hidden])').textContent().catch(() => null);
      await eventually(shown, UNREACHABLE, { timeout: 20000 });
      // Whether the notice is hidden at any moment from here on.
      await page.evaluate(() => {
        const box = document.getElementById('notice');
        window.__noticeHidden = false;
        new MutationObserver(() => { if (box.hidden) window.__noticeHidden = true; }).observe(box, { attributes: true, attributeFilter: ['hidden'] });
      });
      page.on('requestfailed', failed);
      // It stays through the next failed refreshes, past a notice's own 6.5 s.
      await eventually(() => failedRefreshes.length >= 2, true, { timeout: 30000 });
      assert.equal(await shown(), UNREACHABLE);
      assert.equal(await page.evaluate(() => window.__noticeHidden), false, 'the notice stayed shown');
    } finally {
      page.off('requestfailed', failed);
      engine = await startEngine({ worker: WORKER, dataDir, ...ports });
    }
    await eventually(() => page.isHidden('#notice'), true, { timeout: 20000, message: 'the notice goes once the engine answers' });
  });

  test('while it is stopped, asking, connecting and playing say it cannot be reached; then the next question succeeds', async () => {
    await page.click('nav .src-item[data-view="ask"]');
    const video = (await ask(page, 'quarterly review')).locator('.card', { hasText: 'talk.webm' }).first();
    await video.waitFor();
    const ports = { uiPort: engine.uiPort, mcpPort: engine.mcpPort };
    await engine.stop();
    try {
      const failed = await ask(page, 'ferry timetable');
      assert.equal(await failed.locator('.a-empty').textContent(), UNREACHABLE);
      await page.click('#connect-button');
      await eventually(() => text('#notice'), UNREACHABLE);
      assert.equal(await page.evaluate(() => document.getElementById('connection-dialog').open), false);
      await video.click();
      await page.waitForSelector('#viewer:not([hidden])');
      await eventually(() => page.locator('#v-media .play-note').textContent().catch(() => null), UNREACHABLE);
      await shot(page, 'light-viewer-unreachable');
      await closeViewer(page);
    } finally {
      engine = await startEngine({ worker: WORKER, dataDir, ...ports });
    }
    const again = await ask(page, 'ferry timetable');
    assert.match(await again.locator('.a-head').textContent(), /^\d+ passages? in \d+ files? · /);
    assert.deepEqual((await page.problems()).errors, []);
  });
});
