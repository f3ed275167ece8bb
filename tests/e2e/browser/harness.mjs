// Browser side of the browser tests: one headless Chromium per test file, a
// fresh profile, pages that record CSP violations and page errors, and
// screenshots written under build/screenshots/ (not committed).
import { chromium } from 'playwright-core';
import assert from 'node:assert/strict';
import { mkdir, mkdtemp, rm } from 'node:fs/promises';
import { after, before } from 'node:test';
import os from 'node:os';
import path from 'node:path';
import { isDeepStrictEqual } from 'node:util';
import { repoRoot, startEngine } from '../helpers/engine.mjs';

export const screenshotDir = path.join(repoRoot, 'build/screenshots');

const ARGS = [
  '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
  '--disable-background-networking', '--disable-component-update', '--disable-sync',
  '--autoplay-policy=no-user-gesture-required',
];

// Launches one headless Chromium (Playwright gives it a fresh, temporary
// user-data directory). Contexts with their own appearance come from
// browser.newContext().
export async function launchBrowser() {
  return chromium.launch({ executablePath: '/usr/bin/chromium', headless: true, args: ARGS });
}

// What the browser tests of one file share: one Chromium, a folder for the
// file's fixtures and an engine with the fixture worker, started before the
// file's tests (then `prepare(suite)` runs) and stopped after them.
export function fixtureSuite(name, prepare) {
  const suite = { browser: null, engine: null, dir: null };
  suite.file = (fileName) => path.join(suite.dir, fileName);
  before(async () => {
    suite.browser = await launchBrowser();
    suite.dir = await mkdtemp(path.join(os.tmpdir(), `tavrinel-${name}-fixtures-`));
    suite.engine = await startEngine({ worker: path.join(repoRoot, 'tests/e2e/browser/fixture_worker.py') });
    await prepare?.(suite);
  });
  after(async () => {
    await suite.browser?.close();
    await suite.engine?.stop();
    if (suite.dir) await rm(suite.dir, { recursive: true, force: true });
  });
  return suite;
}

// A context at the client's usual window size; `clipboard` grants clipboard
// access for the given origin.
export async function newContext(browser, { colorScheme = 'light', reducedMotion = 'no-preference', clipboard, viewport } = {}) {
  const context = await browser.newContext({ viewport: viewport ?? { width: 1280, height: 800 }, colorScheme, reducedMotion });
  if (clipboard) await context.grantPermissions(['clipboard-read', 'clipboard-write'], { origin: clipboard });
  return context;
}

// A new page that collects CSP violations (reported by the document itself)
// and uncaught page errors, so a test can assert there were none.
export async function newPage(context) {
  const page = await context.newPage();
  page.setDefaultTimeout(10000);
  const problems = { csp: [], errors: [] };
  await page.addInitScript(() => {
    window.__csp = [];
    document.addEventListener('securitypolicyviolation', (e) => {
      window.__csp.push(`${e.violatedDirective} ${e.blockedURI}`);
    });
  });
  page.on('console', (msg) => {
    if (/Content Security Policy/i.test(msg.text())) problems.csp.push(msg.text());
  });
  page.on('pageerror', (err) => problems.errors.push(String(err && err.stack ? err.stack : err)));
  page.problems = async () => {
    const fromPage = await page.evaluate(() => window.__csp || []).catch(() => []);
    return { csp: [...problems.csp, ...fromPage], errors: problems.errors };
  };
  return page;
}

// Opens the client and waits until the splash is gone.
export async function openClient(page, url) {
  await page.goto(url);
  await page.waitForSelector('#splash', { state: 'detached', timeout: 15000 });
}

// A page of the client in a context of its own (window size, appearance:
// the options of newContext), with the welcome tour already seen unless
// `onboarded` is false. Resolves { ctx, p }; the caller closes ctx.
export async function openOwnPage(browser, url, options = {}, { onboarded = true } = {}) {
  const ctx = await newContext(browser, options);
  try {
    const p = await newPage(ctx);
    if (onboarded) await p.addInitScript(() => localStorage.setItem('tvl-onboarded', '1'));
    await openClient(p, url);
    return { ctx, p };
  } catch (err) {
    await ctx.close();
    throw err;
  }
}

// Runs `body` on such a page, and closes its context whatever `body` does.
export async function withOwnPage(browser, url, options, body, flags) {
  const { ctx, p } = await openOwnPage(browser, url, options, flags);
  try {
    return await body(p);
  } finally {
    await ctx.close();
  }
}

// Polls `read` until its value equals `expected` (deeply), or matches it when
// `expected` is a RegExp, and returns that value. The client changes the page
// asynchronously (answers, evidence lists, timers, animations), so a test
// waits for the state it asserts instead of reading once. After `timeout` ms
// it fails with the last value read (or the last error `read` threw).
export async function eventually(read, expected, { timeout = 20000, message } = {}) {
  const deadline = Date.now() + timeout;
  let value;
  let failure;
  for (;;) {
    try {
      value = await read();
      failure = undefined;
      const hit = expected instanceof RegExp ? typeof value === 'string' && expected.test(value) : isDeepStrictEqual(value, expected);
      if (hit) return value;
    } catch (err) {
      failure = err;
    }
    if (Date.now() > deadline) break;
    await new Promise((resolve) => setTimeout(resolve, 50));
  }
  if (failure) throw failure;
  if (expected instanceof RegExp) assert.match(String(value), expected, message);
  assert.deepEqual(value, expected, message);
  return value;
}

// Brings a page back to a known state whatever the last test did: no open
// dialog, welcome tour, viewer, import panel, add menu or notice. A page that
// cannot be brought back (crashed, navigated away) is loaded afresh.
export async function settle(page, url) {
  try {
    await page.evaluate(() => {
      for (const dialog of document.querySelectorAll('dialog[open]')) dialog.close();
      document.getElementById('welcome').hidden = true;
      document.getElementById('add-menu').hidden = true;
      closeIngest();
      closeViewer();
      notice('');
    });
    await page.waitForSelector('#viewer', { state: 'hidden', timeout: 5000 });
  } catch {
    await openClient(page, url);
  }
}

export async function shot(page, name) {
  await page.waitForTimeout(700); // let entrance animations settle
  await mkdir(screenshotDir, { recursive: true });
  await page.screenshot({ path: path.join(screenshotDir, `${name}.png`) });
}
