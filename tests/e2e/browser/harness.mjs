// Browser side of the browser tests: one headless Chromium per test file, a
// fresh profile, pages that record CSP violations and page errors, and
// screenshots written under build/screenshots/ (not committed).
import { chromium } from 'playwright-core';
import { mkdir } from 'node:fs/promises';
import path from 'node:path';
import { repoRoot } from '../helpers/engine.mjs';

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

export async function shot(page, name) {
  await page.waitForTimeout(700); // let entrance animations settle
  await mkdir(screenshotDir, { recursive: true });
  await page.screenshot({ path: path.join(screenshotDir, `${name}.png`) });
}
