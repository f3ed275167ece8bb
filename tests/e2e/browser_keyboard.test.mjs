// The browser client by keyboard, against the real engine in headless
// Chromium: the focus after each step of the welcome tour and after it
// closes, Tab stops in a narrow window, the add menu as a menu button, and
// Escape closing one layer per press (menu, import panel, viewer), each
// giving the focus back to what opened it; a click outside closes the panel.
import { afterEach, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { writeFile } from 'node:fs/promises';
import { eventually, fixtureSuite, openOwnPage, settle, withOwnPage } from './browser/harness.mjs';
import { ask, viewerAtRest } from './browser/actions.mjs';

const suite = fixtureSuite('keyboard', ({ file }) =>
  writeFile(file('tides.txt'), 'Tide tables for the estuary.\n\nThe spring tide peaks at dawn on Thursday.'));
const { file } = suite;
let page;
const focused = (p = page) => p.evaluate(() => document.activeElement.id || document.activeElement.className || document.activeElement.tagName);

// The focused control, named by its id, when the person can see it: shown,
// inside the window and not faded out; else what hides it.
const focusSeen = (p = page) =>
  p.evaluate(() => {
    const a = document.activeElement;
    if (!a || a === document.body) return 'the page itself';
    const name = a.id || a.className || a.tagName;
    const r = a.getBoundingClientRect();
    if (r.width === 0 || r.height === 0 || r.bottom <= 0 || r.right <= 0 || r.top >= innerHeight || r.left >= innerWidth) return `${name} out of sight`;
    for (let n = a; n; n = n.parentElement) {
      const s = getComputedStyle(n);
      if (s.visibility === 'hidden' || Number(s.opacity) === 0) return `${name} hidden by ${n.id || n.className || n.tagName}`;
    }
    return name;
  });

const openPage = (options, flags) => openOwnPage(suite.browser, suite.engine.uiUrl, options, flags);
const withPage = (options, body, flags) => withOwnPage(suite.browser, suite.engine.uiUrl, options, body, flags);

afterEach(async () => {
  if (page && page.url().startsWith('http')) await settle(page, suite.engine.uiUrl);
});

describe('the welcome tour', () => {
  // First in the file: the tour opens by itself only on an empty library.
  test('on a first start each step and the closing leave the focus on a control that shows', async () => {
    await withPage({}, async (p) => {
      await p.waitForSelector('#welcome:not([hidden])');
      await eventually(() => focusSeen(p), 'wl-local');
      // "Continue without an account" hides itself with its step.
      await p.keyboard.press('Enter');
      await eventually(() => focusSeen(p), 'wl-files', { message: 'after "Continue without an account"' });
      // "Next" is not offered on the last step.
      for (let i = 0; i < 6 && (await focused(p)) !== 'wl-next'; i++) await p.keyboard.press('Tab');
      assert.equal(await focused(p), 'wl-next');
      await p.keyboard.press('Enter');
      await eventually(() => focusSeen(p), 'wl-connect', { message: 'after "Next"' });
      // Nothing had the focus before the tour: it lands on the question field.
      await p.keyboard.press('Escape');
      await p.waitForSelector('#welcome', { state: 'hidden' });
      await eventually(() => focusSeen(p), 'composer-input', { message: 'after Escape' });
    }, { onboarded: false });
  });
});

describe('with a file in the library', () => {
  before(async () => {
    ({ p: page } = await openPage());
    await page.setInputFiles('#file-input', [file('tides.txt')]);
    await page.waitForSelector('#queue .q-item.ready', { timeout: 60000 });
    await page.click('#clear-queue');
    await page.waitForSelector('#ingest', { state: 'hidden' });
  });

  // Opens the import panel as an import does: the file is already in the
  // library, so its item is ready at once.
  async function importAgain() {
    await page.evaluate(() => document.getElementById('clear-queue').click());
    await page.setInputFiles('#file-input', [file('tides.txt')]);
    await page.waitForSelector('#ingest:not([hidden])');
    await page.locator('#queue .q-item.ready').first().waitFor();
  }

  test('at 900 and 640 pixels Tab never stops on the collapsed sidebar, and reaches it once it is shown', async () => {
    for (const viewport of [{ width: 900, height: 700 }, { width: 640, height: 480 }]) {
      await withPage({ viewport }, async (p) => {
        for (let i = 1; i <= 4; i++) {
          await p.keyboard.press('Tab');
          const seen = await focusSeen(p);
          assert.doesNotMatch(seen, / hidden by | out of sight|the page itself/, `${viewport.width}px, Tab ×${i}: ${seen}`);
        }
        await p.click('#side-toggle');
        await p.keyboard.press('Shift+Tab');
        // The sidebar fades in.
        await eventually(() => focusSeen(p), 'show-limitations', { message: `${viewport.width}px, the shown sidebar` });
        // Collapsed again, it fades out before it leaves the Tab order: still
        // visible in the moment of the click, hidden once the fade has ended.
        const visibilityOnCollapse = await p.evaluate(() => {
          document.getElementById('side-toggle').click();
          return getComputedStyle(document.getElementById('sidebar')).visibility;
        });
        assert.equal(visibilityOnCollapse, 'visible', `${viewport.width}px, the sidebar vanished without its fade`);
        await eventually(() => p.evaluate(() => getComputedStyle(document.getElementById('sidebar')).visibility), 'hidden');
      });
    }
  });

  test('the add menu opens on the keyboard, moves by arrows, Home and End, and Escape gives the focus back to "+"', async () => {
    await page.focus('#add-button');
    await page.keyboard.press('Enter');
    await page.waitForSelector('#add-menu:not([hidden])');
    assert.equal(await page.getAttribute('#add-button', 'aria-expanded'), 'true');
    const moves = [
      [null, 'pick-files'],
      ['ArrowDown', 'pick-folder'],
      ['ArrowDown', 'pick-files'],
      ['ArrowUp', 'pick-folder'],
      ['Home', 'pick-files'],
      ['End', 'pick-folder'],
    ];
    for (const [key, expected] of moves) {
      if (key) await page.keyboard.press(key);
      assert.equal(await focused(), expected, `after ${key ?? 'opening'}`);
    }
    await page.keyboard.press('Escape');
    await page.waitForSelector('#add-menu', { state: 'hidden' });
    assert.equal(await focused(), 'add-button');
    assert.equal(await page.getAttribute('#add-button', 'aria-expanded'), 'false');
    // ArrowUp on the button opens the menu on its last item.
    await page.keyboard.press('ArrowUp');
    await page.waitForSelector('#add-menu:not([hidden])');
    assert.equal(await focused(), 'pick-folder');
    await page.keyboard.press('Escape');
    await page.waitForSelector('#add-menu', { state: 'hidden' });
  });

  test('Escape closes the topmost of the menu, the import panel and the viewer, one per press', async () => {
    // The menu over the import panel, opened while the toolbar field had the focus.
    await page.focus('#tb-input');
    await importAgain();
    await page.focus('#add-button');
    await page.keyboard.press('ArrowDown');
    await page.waitForSelector('#add-menu:not([hidden])');
    await page.keyboard.press('Escape');
    await page.waitForSelector('#add-menu', { state: 'hidden' });
    assert.equal(await page.isVisible('#ingest'), true, 'the panel stays for the next press');
    assert.equal(await focused(), 'add-button');
    await page.focus('#ingest-close');
    await page.keyboard.press('Escape');
    await page.waitForSelector('#ingest', { state: 'hidden' });
    assert.equal(await focusSeen(), 'tb-input', 'the panel gives the focus back to what had it');

    // The import panel over the viewer, with the focus in the panel.
    const turn = await ask(page, 'spring tide dawn');
    const card = turn.locator('.card').first();
    await card.evaluate((n) => { n.dataset.opener = 'yes'; });
    await card.focus();
    await page.keyboard.press('Enter');
    await viewerAtRest(page);
    await eventually(() => focused(), 'v-close');
    await importAgain();
    await page.focus('#ingest-close');
    await page.keyboard.press('Escape');
    await page.waitForSelector('#ingest', { state: 'hidden' });
    assert.equal(await page.isVisible('#viewer'), true, 'the viewer stays for the next press');
    assert.equal(await focusSeen(), 'v-close');
    await page.keyboard.press('Escape');
    await page.waitForSelector('#viewer', { state: 'hidden' });
    await eventually(() => page.evaluate(() => document.activeElement.dataset.opener ?? document.activeElement.id), 'yes');
  });

  test('a click outside the import panel closes it; its own button, the add menu and its contents do not', async () => {
    await importAgain();
    for (const inside of ['#tray-title', '#queue .q-item']) {
      await page.click(inside);
      assert.equal(await page.isVisible('#ingest'), true, `a click on ${inside}`);
    }
    await page.click('#add-button');
    await page.waitForSelector('#add-menu:not([hidden])');
    await page.click('#add-button');
    await page.waitForSelector('#add-menu', { state: 'hidden' });
    assert.equal(await page.isVisible('#ingest'), true, 'a click on "+"');
    await page.click('#tb-title');
    await page.waitForSelector('#ingest', { state: 'hidden' });
    assert.equal(await page.getAttribute('#ingest-button', 'aria-expanded'), 'false');
  });
});
