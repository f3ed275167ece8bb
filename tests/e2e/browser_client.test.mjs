// The browser client in real use, against the real engine in headless
// Chromium: layers that overlap, notices over dialogs, long titles, removed
// sources in open answers and other tabs, a question sent while another runs,
// keyboard-only use of the tour and the viewer, a small window, and an engine
// that stops and starts again under an open page.
import { after, afterEach, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { mkdir, mkdtemp, rm, writeFile } from 'node:fs/promises';
import os from 'node:os';
import path from 'node:path';
import { makeDataDir, repoRoot, startEngine } from './helpers/engine.mjs';
import { eventually, launchBrowser, newContext, newPage, openClient, settle, shot } from './browser/harness.mjs';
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

// The client's own pages, with the tour already seen.
async function openPage(options = {}) {
  const ctx = await newContext(browser, options);
  const p = await newPage(ctx);
  await p.addInitScript(() => localStorage.setItem('tvl-onboarded', '1'));
  await openClient(p, engine.uiUrl);
  return { ctx, p };
}

async function withPage(options, body) {
  const { ctx, p } = await openPage(options);
  try {
    return await body(p);
  } finally {
    await ctx.close();
  }
}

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

async function openFromLibrary(p, title) {
  await p.click('#nav-library');
  await p.locator('#lib-grid .lib-card', { hasText: title }).first().locator('.lib-open').click();
  await p.waitForSelector('#viewer:not([hidden])');
  await eventually(() => text('#v-title', p), title);
}

before(async () => {
  browser = await launchBrowser();
  dir = await mkdtemp(path.join(os.tmpdir(), 'tavrinel-client-fixtures-'));
  await mkdir(dir, { recursive: true });
  await writeFile(file('notes.txt'), 'Harbour notes: the ferry timetable changes in spring.\n\nThe pier lights need new bulbs.');
  await writeFile(file(LONG_WORDS), 'Lighthouse restoration minutes: the committee approved the teal paint.');
  await writeFile(file(LONG_SOLID), 'Lantern inventory: forty brass lanterns counted in the harbour office.');
  await writeFile(file('ephemeral.txt'), 'Ephemeral note about the walrus migration along the northern coast.');
  execFileSync('ffmpeg', ['-v', 'error', '-y', '-f', 'lavfi', '-i', 'testsrc=size=320x180:rate=10', '-f', 'lavfi', '-i', 'sine=frequency=440',
    '-t', '6', '-c:v', 'libvpx', '-b:v', '200k', '-c:a', 'libopus', '-shortest', file('talk.webm')]);
  // A data directory of its own, kept across the engine's restart below.
  dataDir = await makeDataDir();
  // Without an application bundle the runtime set-up is refused.
  delete process.env.TAVRINEL_BUNDLE_ROOT;
  engine = await startEngine({ worker: WORKER, dataDir });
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
