// Tavrinel browser client: shell, import queue, ask view, evidence viewer,
// library, settings and the welcome tour. Plain script, no framework.
//
// Everything that comes from the engine or from the user enters the page as
// text (textContent, text nodes, attribute values). The only markup this file
// inserts is the constant progress ring of an import item.
'use strict';

/* ------------------------------------------------------------------ */
/* Shared constants, state and helpers                                  */
/* ------------------------------------------------------------------ */

const TOKEN = (document.querySelector('meta[name="tavrinel-token"]') || {}).content || '';

const KIND_LABEL = { video: 'Video', audio: 'Audio', document: 'Document', image: 'Image' };
const SPRING = 'cubic-bezier(.2,1.15,.3,1)';
const EASE = 'cubic-bezier(.22,.8,.24,1)';
const TITLES = { all: 'All files', video: 'Videos', audio: 'Audio', document: 'Documents', image: 'Images' };
const SVG_NS = 'http://www.w3.org/2000/svg';

const state = {
  sources: [],
  jobs: [],
  sig: undefined,
  view: 'ask',
  filter: 'all',
  libQuery: '',
  thumbs: new Map(),
  ev: new Map(),
  connection: null,
  busy: false,
  queue: [],
  skipped: [],
  celebrated: undefined,
  // Sources seen to leave the library: removed here, or gone from a refresh's list.
  gone: new Set(),
};

function $(id) {
  return document.getElementById(id);
}

function reduced() {
  return window.matchMedia('(prefers-reduced-motion: reduce)').matches;
}

function icon(name, cls) {
  const svg = document.createElementNS(SVG_NS, 'svg');
  svg.setAttribute('class', cls ? 'ico ' + cls : 'ico');
  svg.setAttribute('aria-hidden', 'true');
  const use = document.createElementNS(SVG_NS, 'use');
  use.setAttribute('href', '#i-' + name);
  svg.append(use);
  return svg;
}

function el(tag, cls, text) {
  const node = document.createElement(tag);
  if (cls) node.className = cls;
  if (text !== undefined) node.textContent = text == null ? '' : String(text);
  return node;
}

// What a request says when it cannot reach the engine at all (the engine
// stopped, the connection refused): the browser's own words name no cause.
const UNREACHABLE = 'Tavrinel cannot be reached; check that it is running.';

function unreachable() {
  const err = new Error(UNREACHABLE);
  err.unreachable = true;
  return err;
}

async function api(path, options = {}) {
  const headers = Object.assign({ Authorization: 'Bearer ' + TOKEN }, options.headers || {});
  let res;
  try {
    res = await fetch('/api/' + path, Object.assign({}, options, { headers }));
  } catch (_) {
    throw unreachable();
  }
  if (res.status < 200 || res.status > 299) {
    let message = null;
    try {
      const body = await res.json();
      if (body && typeof body === 'object' && body.error != null && body.error !== '') message = String(body.error);
    } catch (_) {
      /* not JSON: fall back to the status */
    }
    throw new Error(message || 'Request failed (' + res.status + ')');
  }
  return res.json();
}

let noticeTimer = 0;
// Whether the notice shown is the one kept while the engine cannot be reached.
let noticeKept = false;
function notice(text) {
  const box = $('notice');
  clearTimeout(noticeTimer);
  noticeKept = false;
  if (!text) {
    hideNotice();
    return;
  }
  box.textContent = String(text);
  box.hidden = false;
  placeNotice();
  box.classList.remove('in');
  void box.offsetWidth;
  box.classList.add('in');
  noticeTimer = setTimeout(hideNotice, 6500);
}

// While the refresh cannot reach the engine, the notice says so and stays,
// whatever view is shown, until a refresh reaches it again (engineBack). It
// is not shown anew at each failed refresh, so it does not replay its entry.
function engineAway() {
  const box = $('notice');
  if (box.hidden || box.textContent !== UNREACHABLE) notice(UNREACHABLE);
  clearTimeout(noticeTimer);
  noticeKept = true;
}

function engineBack() {
  if (noticeKept) notice('');
}

function hideNotice() {
  const box = $('notice');
  box.hidden = true;
  box.classList.remove('in');
  placeNotice();
}

// A modal dialog lives in the browser's top layer, above every z-index, and
// leaves the rest of the page inert. So while one is open a shown notice moves
// into it and joins the top layer after it (as a manual popover): drawn above
// the dialog, placed against the window, and not inert. Otherwise it sits in
// its own place among the page's layers.
function placeNotice() {
  const box = $('notice');
  const modal = [...document.querySelectorAll('dialog:modal')].pop();
  if (box.hasAttribute('popover') && box.matches(':popover-open')) box.hidePopover();
  if (box.hidden || !modal) {
    box.removeAttribute('popover');
    if (box.parentNode !== document.body) document.body.insertBefore(box, $('sr-live'));
    return;
  }
  if (box.parentNode !== modal) modal.append(box);
  box.popover = 'manual';
  box.showPopover();
}

// Opens a native dialog as a modal, keeping a notice already shown above it.
function showDialog(dialog) {
  if (!dialog.open) dialog.showModal();
  placeNotice();
}

function say(text) {
  const live = $('sr-live');
  live.textContent = '';
  setTimeout(() => {
    live.textContent = text;
  }, 50);
}

function pad(n) {
  return String(n).padStart(2, '0');
}

function fmt(seconds) {
  if (seconds == null || seconds === '' || typeof seconds === 'boolean') return '00:00';
  const n = Number(seconds);
  if (!Number.isFinite(n)) return '00:00';
  const whole = Math.max(0, Math.floor(n));
  const h = Math.floor(whole / 3600);
  const m = Math.floor((whole % 3600) / 60);
  const s = whole % 60;
  return h > 0 ? h + ':' + pad(m) + ':' + pad(s) : pad(m) + ':' + pad(s);
}

function fmtSize(bytes) {
  const units = ['B', 'KB', 'MB', 'GB'];
  let value = Number(bytes) || 0;
  let unit = 0;
  while (value >= 1024 && unit < units.length - 1) {
    value /= 1024;
    unit++;
  }
  if (unit === 0) return Math.round(value) + ' B';
  return (value < 10 ? value.toFixed(1) : String(Math.round(value))) + ' ' + units[unit];
}

function extOf(name) {
  const text = String(name || '');
  const dot = text.lastIndexOf('.');
  return dot < 0 ? '' : text.slice(dot + 1).toLowerCase();
}

function animate(node, frames, timing) {
  if (reduced() || !node || typeof node.animate !== 'function') return null;
  return node.animate(frames, timing);
}

function mediaUrl(sourceId) {
  return '/api/sources/' + encodeURIComponent(sourceId) + '/media?token=' + encodeURIComponent(TOKEN);
}

function sleep(ms) {
  return new Promise((resolve) => setTimeout(resolve, ms));
}

function srcById(id) {
  return state.sources.find((s) => s.id === id);
}

function setVar(node, name, value) {
  node.style.setProperty(name, String(value));
}

function relTime(created) {
  const m = /^(\d{4})-(\d{2})-(\d{2}) (\d{2}):(\d{2}):(\d{2})$/.exec(String(created == null ? '' : created));
  if (!m) return '';
  const at = Date.UTC(+m[1], +m[2] - 1, +m[3], +m[4], +m[5], +m[6]);
  if (!Number.isFinite(at)) return '';
  const minutes = (Date.now() - at) / 60000;
  if (minutes < 1) return 'just now';
  if (minutes < 60) return Math.floor(minutes) + ' min ago';
  if (minutes < 1440) return Math.floor(minutes / 60) + ' h ago';
  return new Date(at).toLocaleDateString(undefined, { month: 'short', day: 'numeric' });
}

// Local storage: read with one argument, write with two. Storage that cannot
// be used reads as null and ignores writes.
function store(key, value) {
  try {
    if (value === undefined) return window.localStorage.getItem(key);
    window.localStorage.setItem(key, value);
  } catch (_) {
    /* storage unavailable */
  }
  return null;
}

// Opens an engine-provided address in a new tab without access to this page.
// Only web addresses are opened, never script or data URLs.
function openTab(url) {
  let parsed;
  try {
    parsed = new URL(String(url));
  } catch (_) {
    return;
  }
  if (parsed.protocol !== 'https:' && parsed.protocol !== 'http:') return;
  window.open(parsed.href, '_blank', 'noopener,noreferrer');
}
