// The evidence viewer against the real engine in headless Chromium: the page
// that Chromium's PDF viewer shows follows the match stepped to, and the
// opened match's row is in the window at the narrow widths, where the
// viewer's body scrolls as a whole.
import { afterEach, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { writeFile } from 'node:fs/promises';
import { eventually, fixtureSuite, openOwnPage, settle, withOwnPage } from './browser/harness.mjs';
import { ask, reachable, viewerAtRest } from './browser/actions.mjs';

const LEASE = 'when is the warehouse lease renewal';

let page;
const text = (selector, p = page) => p.locator(selector).first().textContent();

// The page that Chromium's PDF viewer shows, read from the viewer itself: it
// runs as an extension page in a frame inside the PDF frame, and its toolbar's
// page field (inside its shadow roots, which locators pierce) holds the page
// it shows. A frame whose document is still opening reads as no viewer.
async function pdfPageShown(p) {
  const viewer = p.frames().find((f) => f.url().startsWith('chrome-extension://') && !f.isDetached());
  if (!viewer) return 'no PDF viewer';
  return viewer.locator('#pageSelector').inputValue({ timeout: 2000 });
}

const suite = fixtureSuite('viewer', async ({ browser, engine, file }) => {
  // Three pages, each mentioning the lease: one match per page.
  const maker = await browser.newPage();
  await maker.setContent(`<html><body style="font:20px sans-serif">
    <section>Facilities overview: the warehouse lease renewal is listed among this year's contracts.</section>
    <section style="break-before:page">Negotiation: the warehouse lease renewal is due on 1 March, with a five-year term.</section>
    <section style="break-before:page">Appendix: the warehouse lease renewal was signed by both parties.</section>
    </body></html>`);
  await writeFile(file('lease.pdf'), await maker.pdf({ format: 'A5' }));
  await maker.close();
  execFileSync('ffmpeg', ['-v', 'error', '-y', '-f', 'lavfi', '-i', 'testsrc=size=320x180:rate=10', '-f', 'lavfi', '-i', 'sine=frequency=440',
    '-t', '10', '-c:v', 'libvpx', '-b:v', '200k', '-c:a', 'libopus', '-shortest', file('review.webm')]);
  ({ p: page } = await openOwnPage(browser, engine.uiUrl));
  await page.setInputFiles('#file-input', [file('lease.pdf'), file('review.webm')]);
  await page.waitForFunction(() => document.querySelectorAll('#queue .q-item.ready').length === 2, null, { timeout: 90000 });
  await page.click('#clear-queue');
});
const withPage = (options, body) => withOwnPage(suite.browser, suite.engine.uiUrl, options, body);

afterEach(async () => {
  if (page && page.url().startsWith('http')) await settle(page, suite.engine.uiUrl);
});

describe('a PDF', () => {
  test('stepping to a match on another page shows that page in the PDF viewer; the current page is not reloaded', async () => {
    const turn = await ask(page, LEASE);
    await turn.locator('.card', { has: page.locator('.kind-badge.time', { hasText: 'Page 2' }) }).click();
    await viewerAtRest(page);
    await eventually(() => pdfPageShown(page), '2', { message: 'opened on page 2' });
    const steps = [
      [() => page.keyboard.press(']'), '3 of 3', '3'],
      [() => page.keyboard.press(']'), '1 of 3', '1'],
      [() => page.locator('#v-list .seg', { hasText: 'Appendix' }).click(), '3 of 3', '3'],
    ];
    for (const [step, position, shown] of steps) {
      await step();
      await eventually(() => text('#v-pos'), position);
      await eventually(() => pdfPageShown(page), shown, { message: `at ${position}` });
    }
    // The match shown already, chosen again, keeps its frame.
    await page.locator('#v-media iframe.pdf-frame').evaluate((frame) => { frame.dataset.kept = 'yes'; });
    await page.locator('#v-list .seg', { hasText: 'Appendix' }).click();
    assert.equal(await page.locator('#v-media iframe.pdf-frame[data-kept="yes"]').count(), 1);
    assert.equal(await pdfPageShown(page), '3');
  });
});

describe('narrow windows', () => {
  // Each case opens a match of a card and finds its row in the window.
  const cases = [
    { viewport: { width: 900, height: 700 }, question: LEASE, title: 'lease.pdf' },
    { viewport: { width: 900, height: 700 }, question: 'budget numbers for the next quarter', title: 'review.webm' },
    { viewport: { width: 640, height: 480 }, question: LEASE, title: 'lease.pdf' },
    { viewport: { width: 640, height: 480 }, question: 'budget numbers for the next quarter', title: 'review.webm' },
  ];

  test('the opened match\'s row is in the window at 900×700 and 640×480, for a PDF and a video', async () => {
    for (const { viewport, question, title } of cases) {
      await withPage({ viewport }, async (p) => {
        const turn = await ask(p, question);
        await turn.locator('.card', { hasText: title }).first().click();
        await viewerAtRest(p);
        const label = `${title} at ${viewport.width}×${viewport.height}`;
        await eventually(() => p.locator('#v-list .seg.active').count(), 1, { message: label });
        await eventually(() => reachable(p, '#v-list .seg.active'), true, { message: `${label}: the active row is out of the window` });
      });
    }
  });
});
