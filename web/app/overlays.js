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

function giveFocusBack(opener) {
  if (opener && opener.isConnected && !opener.closest('[inert]')) opener.focus({ preventScroll: true });
}
