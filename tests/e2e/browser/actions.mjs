// What the browser tests do on a page as a person would, and what they measure
// of it: asking, closing the viewer, and whether a control can be reached.
import { eventually } from './harness.mjs';

// Asks one question and returns its own turn once the answer is drawn. The
// turn is found by its position, so a question the client dropped fails here
// instead of handing back an earlier answer.
export async function ask(p, question) {
  const turns = p.locator('#thread .turn');
  const before = await turns.count();
  await p.fill('#composer-input', question);
  await p.press('#composer-input', 'Enter');
  await eventually(() => turns.count(), before + 1, { message: `"${question}" was not asked` });
  const turn = turns.nth(before);
  await turn.locator('.answer:not(.thinking)').waitFor({ timeout: 20000 });
  return turn;
}

// The viewer flies in from the card that opened it; a click while its panel
// still moves can press on one element and release on another, which clicks
// neither. So the close button is clicked once the panel is at rest.
export async function viewerAtRest(p) {
  await p.waitForFunction(() => {
    const viewer = document.getElementById('viewer');
    return !viewer.hidden && !viewer.classList.contains('opening') && document.getElementById('viewer-panel').getAnimations().length === 0;
  });
}

export async function closeViewer(p) {
  await viewerAtRest(p);
  await p.click('#v-close');
  await p.waitForSelector('#viewer', { state: 'hidden' });
}

// Whether the element lies wholly inside the window and is what a click at
// its centre reaches.
export function reachable(p, selector) {
  return p.evaluate((sel) => {
    const node = document.querySelector(sel);
    if (!node) return false;
    const r = node.getBoundingClientRect();
    if (r.width === 0 || r.top < 0 || r.left < 0 || r.bottom > innerHeight || r.right > innerWidth) return false;
    const hit = document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2);
    return Boolean(hit && node.contains(hit));
  }, selector);
}

// Like `reachable`, after scrolling the element into view the way a person
// would scroll the region that holds it.
export async function reachableAfterScroll(p, selector) {
  await p.locator(selector).first().scrollIntoViewIfNeeded({ timeout: 5000 }).catch(() => {});
  return reachable(p, selector);
}
