/* ------------------------------------------------------------------ */
/* Overlays: what lies behind them, and the keyboard focus             */
/* ------------------------------------------------------------------ */

// While the welcome tour or the viewer is shown, what lies behind it takes
// neither focus nor clicks. The import panel rises above the viewer, so it
// stays usable there; the tour covers everything.
function syncInert() {
  const tour = !$('welcome').hidden;
  const viewer = $('viewer');
  const behind = tour || (!viewer.hidden && !viewer.classList.contains('closing'));
  $('sidebar').inert = behind;
  for (const child of $('content').children) child.inert = child.id === 'ingest' ? tour : behind;
  viewer.inert = tour;
}

// The open overlay whose focus is kept inside, as the roots that hold it.
function focusRoots() {
  if (!$('welcome').hidden) return [$('welcome')];
  const viewer = $('viewer');
  if (viewer.hidden || viewer.classList.contains('closing')) return [];
  return $('ingest').hidden ? [viewer] : [$('ingest'), viewer];
}

const TABBABLE = 'button, [href], input, select, textarea, iframe, [tabindex]';

function tabbables(roots) {
  return roots.flatMap((root) =>
    [...root.querySelectorAll(TABBABLE)].filter(
      (n) => n.tabIndex >= 0 && !n.disabled && !n.closest('[inert]') && n.getClientRects().length > 0 && getComputedStyle(n).visibility !== 'hidden',
    ),
  );
}

// Tab from the last control goes round to the first, and Shift-Tab from the
// first to the last, so the focus never leaves for the page behind.
function trapTab(e) {
  // A modal dialog above the overlay keeps the focus itself.
  if (e.key !== 'Tab' || e.altKey || e.ctrlKey || e.metaKey || document.querySelector('dialog:modal')) return;
  const roots = focusRoots();
  if (!roots.length) return;
  const items = tabbables(roots);
  const active = document.activeElement;
  const inside = roots.some((r) => r.contains(active));
  const later = (a, b) => Boolean(a.compareDocumentPosition(b) & Node.DOCUMENT_POSITION_FOLLOWING) && !a.contains(b);
  const wrap = !items.length || !inside || (e.shiftKey ? !items.some((n) => later(n, active)) : !items.some((n) => later(active, n)));
  if (!wrap) return;
  e.preventDefault();
  if (items.length) (e.shiftKey ? items[items.length - 1] : items[0]).focus();
}

// The element to give the focus back to when an overlay closes: the one that
// had it when the overlay opened, unless that lies inside the overlay.
function openerOf(overlay, fallback) {
  const active = document.activeElement;
  if (active && active !== document.body && !overlay.contains(active)) return active;
  return fallback && typeof fallback.focus === 'function' && fallback.tabIndex >= 0 ? fallback : null;
}

// Whether a control can take the focus where the person sees it: in the page,
// shown, not behind an overlay and not disabled.
function canFocus(node) {
  return Boolean(
    node &&
      node.isConnected &&
      !node.disabled &&
      !node.closest('[inert], #viewer.closing') &&
      node.getClientRects().length > 0 &&
      getComputedStyle(node).visibility !== 'hidden',
  );
}

// Gives the focus to the first of the candidates that can take it, else to a
// control of what is shown: the viewer's Back button, or the current view's
// first control (the question field in the ask view), so that the focus never
// drops to the page itself.
function giveFocusBack(...candidates) {
  const view = $('view-' + state.view);
  const next =
    [...candidates, $('v-close'), state.view === 'ask' ? $('composer-input') : null].find(canFocus) ||
    [...(view ? tabbables([view]) : []), $('tb-input')].find(canFocus);
  if (next) next.focus({ preventScroll: true });
}

/* The add menu, a menu button as usual: opening it puts the focus on an item;
   the arrow keys, Home and End move among the items; Escape closes it and
   gives the focus back to the button; Tab closes it and moves on from the
   button. */

function menuItems() {
  return [...$('add-menu').querySelectorAll('[role="menuitem"]')];
}

// Opens or closes the menu; `focus` ("first" or "last") moves the focus to
// that item of the opened menu.
function setMenu(open, focus) {
  const menu = $('add-menu');
  const was = !menu.hidden;
  menu.hidden = !open;
  $('add-button').setAttribute('aria-expanded', open ? 'true' : 'false');
  if (open && !was) replayClass(menu, 'in');
  if (open && focus) {
    const items = menuItems();
    items[focus === 'last' ? items.length - 1 : 0].focus();
  }
}

function menuButtonKeys(e) {
  if (e.key !== 'ArrowDown' && e.key !== 'ArrowUp') return;
  e.preventDefault();
  setMenu(true, e.key === 'ArrowUp' ? 'last' : 'first');
}

function menuKeys(e) {
  const items = menuItems();
  const at = items.indexOf(document.activeElement);
  let next = -1;
  if (e.key === 'ArrowDown') next = (at + 1) % items.length;
  else if (e.key === 'ArrowUp') next = (at <= 0 ? items.length : at) - 1;
  else if (e.key === 'Home') next = 0;
  else if (e.key === 'End') next = items.length - 1;
  else if (e.key === 'Tab') {
    $('add-button').focus();
    setMenu(false);
    return;
  }
  if (next < 0) return;
  e.preventDefault();
  items[next].focus();
}

// Escape closes one layer per press, the topmost: the welcome tour, the add
// menu, the import panel, then the viewer. A modal dialog lies above them all
// and closes by itself (the browser's own Escape).
function escapeTopmost(e) {
  if (document.querySelector('dialog:modal')) return;
  if (!$('welcome').hidden) closeWelcome();
  else if (!$('add-menu').hidden) {
    setMenu(false);
    $('add-button').focus();
  } else if (!$('ingest').hidden) closeIngest();
  else viewerKeys(e);
}
