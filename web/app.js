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
function notice(text) {
  const box = $('notice');
  clearTimeout(noticeTimer);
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

/* ------------------------------------------------------------------ */
/* Navigation, refresh and polling                                      */
/* ------------------------------------------------------------------ */

function replayClass(node, cls) {
  node.classList.remove(cls);
  void node.offsetWidth;
  node.classList.add(cls);
}

function navButtons() {
  return [...document.querySelectorAll('nav .src-item'), $('nav-settings')];
}

function setView(view, filter) {
  state.view = view;
  if (filter) state.filter = filter;
  document.body.dataset.view = view;
  for (const b of navButtons()) {
    const on = b.dataset.view === view && (view !== 'library' || b.dataset.filter === state.filter);
    b.classList.toggle('selected', on);
    if (on) b.setAttribute('aria-current', 'page');
    else b.removeAttribute('aria-current');
  }
  for (const name of ['ask', 'library', 'settings']) $('view-' + name).hidden = name !== view;
  replayClass($('view-' + view), 'enter');
  $('tb-input').placeholder = view === 'ask' ? 'Search' : 'Filter library';
  if (view === 'settings') renderSettings();
  else if (view === 'library') {
    state.libQuery = '';
    $('tb-input').value = '';
    renderLibrary();
  }
  updateTitle();
}

function updateTitle() {
  let title;
  let sub;
  if (state.view === 'settings') {
    title = 'Account & settings';
    sub = 'Profile, assistant and privacy';
  } else if (state.view === 'ask') {
    title = 'Ask';
    sub = 'Your files, searchable by meaning';
  } else {
    title = TITLES[state.filter] || 'Library';
    const n = state.filter === 'all' ? state.sources.length : state.sources.filter((s) => s.kind === state.filter).length;
    sub = n + (n === 1 ? ' item' : ' items') + ' on this Mac';
  }
  $('tb-title').textContent = title;
  $('tb-sub').textContent = sub;
}

let refreshing = false;
async function refresh() {
  if (refreshing) return;
  refreshing = true;
  try {
    const [summary, jobs] = await Promise.all([api('summary'), api('jobs')]);
    const listed = summary && Array.isArray(summary.sources_detail);
    const before = state.sources;
    state.sources = listed ? summary.sources_detail : [];
    state.jobs = Array.isArray(jobs) ? jobs : [];
    renderCounts(summary);
    const sig = state.sources.map((s) => String(s.id) + s.status + s.segments).join(',');
    if (sig !== state.sig) {
      state.sig = sig;
      if (state.view === 'library') renderLibrary();
      updateTitle();
    }
    syncQueue();
    // A source that the last list had and this one lacks was removed elsewhere
    // (another tab, another client): say so where it is still shown.
    if (listed) {
      const ids = new Set(state.sources.map((s) => s.id));
      const gone = before.filter((s) => !ids.has(s.id)).map((s) => s.id);
      if (gone.length && forgetSources(gone)) notice('Removed from your library.');
    }
  } catch (_) {
    /* the next poll tries again */
  } finally {
    refreshing = false;
  }
}

function renderCounts(summary) {
  const counts = { all: 0, video: 0, audio: 0, document: 0, image: 0 };
  for (const s of state.sources) {
    if (s.status !== 'ready') continue;
    counts.all++;
    if (Object.prototype.hasOwnProperty.call(counts, s.kind) && s.kind !== 'all') counts[s.kind]++;
  }
  for (const key of Object.keys(counts)) {
    const badge = $('c-' + key);
    const text = String(counts[key]);
    if (badge.textContent !== text) {
      badge.textContent = text;
      replayClass(badge, 'bump');
    }
  }
  $('foot-counts').textContent = (summary && summary.evidence != null ? summary.evidence : 0) + ' passages indexed on this Mac';
}

function clientBusy() {
  return (
    state.queue.some((q) => q.status !== 'ready' && q.status !== 'failed') ||
    state.sources.some((s) => s.status === 'queued' || s.status === 'processing')
  );
}

let pollTimer = 0;
function schedulePoll() {
  clearTimeout(pollTimer);
  pollTimer = setTimeout(async () => {
    await refresh();
    schedulePoll();
  }, clientBusy() ? 1200 : 5000);
}

/* ------------------------------------------------------------------ */
/* Import queue                                                         */
/* ------------------------------------------------------------------ */

const EXT = {
  document: ['txt', 'md', 'csv', 'json', 'py', 'rs', 'html', 'pdf', 'docx', 'log'],
  image: ['png', 'jpg', 'jpeg', 'gif', 'webp'],
  video: ['mp4', 'mov', 'mkv', 'webm'],
  audio: ['wav', 'mp3', 'm4a', 'flac', 'ogg'],
};
const KIND_OF = Object.fromEntries(Object.entries(EXT).flatMap(([kind, list]) => list.map((ext) => [ext, kind])));
const MAX_BYTES = 4 * 1024 * 1024 * 1024;
const MAX_CONCURRENT = 2;
const STAGE_LABEL = {
  waiting: 'Waiting',
  uploading: 'Uploading',
  queued: 'Queued',
  indexing: 'Indexing',
  ready: 'Ready',
  failed: 'Failed',
};
const RING_SVG =
  '<svg class="ring" viewBox="0 0 44 44" aria-hidden="true">' +
  '<circle class="ring-bg" cx="22" cy="22" r="19"/>' +
  '<circle class="ring-fg" cx="22" cy="22" r="19" pathLength="100"/>' +
  '<path class="ring-check" d="M14.5 22.5l5 5 10-11" pathLength="1"/></svg>';

function acceptFile(file, path, refusals) {
  const shown = path || file.name;
  const name = String(file.name || '');
  if (name.startsWith('.')) {
    refusals.push({ name: shown, why: 'hidden file' });
    return null;
  }
  const ext = extOf(name);
  if (!Object.prototype.hasOwnProperty.call(KIND_OF, ext)) {
    refusals.push({ name: shown, why: ext === '' ? 'no file extension' : '.' + ext + ' is not supported' });
    return null;
  }
  if (file.size === 0) {
    refusals.push({ name: shown, why: 'empty file' });
    return null;
  }
  if (file.size > MAX_BYTES) {
    refusals.push({ name: shown, why: 'larger than 4 GB' });
    return null;
  }
  return { file, path: shown, ext, kind: KIND_OF[ext] };
}

function readEntries(reader) {
  return new Promise((resolve, reject) => reader.readEntries(resolve, reject));
}

async function walkEntry(entry, prefix, out) {
  try {
    if (entry.isFile) {
      const file = await new Promise((resolve, reject) => entry.file(resolve, reject));
      out.push({ file, path: prefix + entry.name });
    } else if (entry.isDirectory) {
      const reader = entry.createReader();
      const children = [];
      for (;;) {
        const batch = await readEntries(reader);
        if (!batch.length) break;
        children.push(...batch);
      }
      for (const child of children) await walkEntry(child, prefix + entry.name + '/', out);
    }
  } catch (_) {
    state.skipped.push({ name: entry.name, why: 'could not be read' });
  }
}

async function collectDrop(transfer) {
  // The drag data is readable only during the drop event: take the entries first.
  const entries = [];
  for (const item of transfer.items || []) {
    if (item.kind !== 'file') continue;
    const entry = typeof item.webkitGetAsEntry === 'function' ? item.webkitGetAsEntry() : null;
    if (entry) entries.push(entry);
  }
  const plain = [...(transfer.files || [])];
  const out = [];
  if (!entries.length) {
    for (const f of plain) out.push({ file: f, path: f.webkitRelativePath || f.name });
    return out;
  }
  for (const entry of entries) await walkEntry(entry, '', out);
  return out;
}

function ingest(collected, origin) {
  const refusals = [];
  const accepted = [];
  for (const c of collected) {
    const a = acceptFile(c.file, c.path, refusals);
    if (a) accepted.push(a);
  }
  const keys = new Set(state.queue.filter((q) => q.status !== 'failed').map((q) => q.key));
  const added = [];
  for (const a of accepted) {
    const key = a.path + '|' + a.file.size + '|' + a.file.lastModified;
    if (keys.has(key)) continue;
    keys.add(key);
    const item = {
      key,
      file: a.file,
      name: a.file.name,
      path: a.path,
      ext: a.ext,
      kind: a.kind,
      size: a.file.size,
      status: 'waiting',
      progress: 0,
      retries: 0,
      retryAt: 0,
      warnings: [],
      note: '',
      sourceId: null,
      node: null,
      parts: null,
      warned: false,
      justReady: false,
    };
    state.queue.push(item);
    added.push(item);
  }
  state.skipped.push(...refusals);
  if (added.length || refusals.length) {
    openIngest();
    renderQueue();
  }
  if (added.length) {
    say(added.length + ' files added');
    if (origin) flyChips(accepted.slice(0, 6).map((a) => a.file.name), origin);
    pump();
  } else if (!refusals.length) {
    notice('Nothing new to add.');
  }
  schedulePoll();
}

let pumpTimer = 0;
function armPump() {
  clearTimeout(pumpTimer);
  pumpTimer = setTimeout(pump, 400);
}

function pump() {
  clearTimeout(pumpTimer);
  pumpTimer = 0;
  let free = MAX_CONCURRENT - state.queue.filter((q) => q.status === 'uploading').length;
  const now = Date.now();
  const due = state.queue
    .map((q, i) => [q, i])
    .filter(([q]) => q.status === 'waiting' && q.retryAt <= now)
    .sort((a, b) => a[0].size - b[0].size || a[1] - b[1]);
  for (const [q] of due) {
    if (free <= 0) break;
    free--;
    upload(q);
  }
  if (state.queue.some((q) => q.status === 'waiting')) armPump();
}

function upload(item) {
  item.status = 'uploading';
  item.progress = 0;
  item.note = '';
  updateItem(item);
  const xhr = new XMLHttpRequest();
  xhr.open('POST', '/api/upload');
  xhr.setRequestHeader('Authorization', 'Bearer ' + TOKEN);
  xhr.upload.addEventListener('progress', (e) => {
    if (!e.lengthComputable) return;
    item.progress = e.total ? (e.loaded / e.total) * 100 : 100;
    if (e.loaded >= e.total) item.note = 'Finishing';
    updateItem(item);
  });
  const lost = () => retry(item, 'Connection lost');
  xhr.addEventListener('error', lost);
  xhr.addEventListener('timeout', lost);
  xhr.addEventListener('load', () => {
    let body = {};
    try {
      body = JSON.parse(xhr.responseText);
    } catch (_) {
      body = {};
    }
    if (!body || typeof body !== 'object') body = {};
    if (xhr.status >= 200 && xhr.status <= 299) {
      item.sourceId = body.source_id == null ? null : String(body.source_id);
      if (body.duplicate === true) {
        item.status = 'ready';
        item.note = 'Already in your library';
      } else {
        item.status = 'queued';
        item.note = '';
      }
      item.progress = 100;
      updateItem(item);
      refresh();
      pump();
    } else if (typeof body.error === 'string' && /pending/i.test(body.error)) {
      retry(item, 'Waiting for the indexer');
    } else {
      item.status = 'failed';
      item.note = body.error != null && body.error !== '' ? String(body.error) : 'Upload failed (' + xhr.status + ')';
      updateItem(item);
      pump();
    }
  });
  const form = new FormData();
  form.append('file', item.file, item.name);
  xhr.send(form);
}

function retry(item, reason) {
  item.retries++;
  if (item.retries > 120) {
    item.status = 'failed';
    item.note = reason;
    updateItem(item);
    return;
  }
  item.status = 'waiting';
  item.progress = 0;
  item.retryAt = Date.now() + Math.min(15000, 1500 * Math.pow(1.4, item.retries));
  item.note = reason + ', retrying';
  updateItem(item);
  armPump();
}

function coverageWarnings(source) {
  const c = source && source.coverage && typeof source.coverage === 'object' ? source.coverage : {};
  const out = [];
  if (c.text_truncated) out.push('Long text, only the start is indexed');
  const total = Number(c.pages_total) || 0;
  const done = Number(c.pages_processed) || 0;
  if (total && done && done < total) out.push('Indexed ' + c.pages_processed + ' of ' + c.pages_total + ' pages');
  const duration = Number(c.duration) || 0;
  const until = Number(c.processed_until) || 0;
  if (duration && until && until < duration - 1) out.push('Indexed the first ' + fmt(until) + ' of ' + fmt(duration));
  if (c.transcription === 'failed') out.push('Speech transcription failed');
  if (typeof c.ocr === 'string' && /unavailable/i.test(c.ocr)) out.push('Text recognition unavailable');
  return out;
}

const JOB_STAGE = { processing: 'indexing', queued: 'queued', ready: 'ready', cancelled: 'failed', failed: 'failed' };

function syncQueue() {
  let changed = false;
  for (const item of state.queue) {
    if (!item.sourceId || item.status === 'failed') continue;
    const job = state.jobs.find((j) => j.source_id === item.sourceId);
    const source = srcById(item.sourceId);
    let next = item.status;
    if (job && Object.prototype.hasOwnProperty.call(JOB_STAGE, job.status)) next = JOB_STAGE[job.status];
    if (source && source.status === 'ready') next = 'ready';
    if (next === 'failed' && job && job.error) item.note = String(job.error);
    if (next === 'ready' && source) item.warnings = coverageWarnings(source);
    if (next !== item.status || (next === 'ready' && !item.warned)) {
      if (next === 'ready' && item.status !== 'ready') item.justReady = true;
      item.status = next;
      item.warned = true;
      updateItem(item);
      changed = true;
    }
  }
  if (changed) updateSummary();
}

function openIngest() {
  const panel = $('ingest');
  if (panel.hidden) {
    panel.hidden = false;
    replayClass(panel, 'in');
  }
  $('ingest-button').setAttribute('aria-expanded', 'true');
}

function closeIngest() {
  $('ingest').hidden = true;
  $('ingest').classList.remove('in');
  $('ingest-button').setAttribute('aria-expanded', 'false');
}

function renderQueue() {
  const list = $('queue');
  state.queue.forEach((item, i) => {
    if (item.node) return;
    const li = el('li', 'q-item');
    li.style.setProperty('animation-delay', Math.min(i, 8) * 40 + 'ms');
    const ring = el('span', 'q-ring');
    ring.innerHTML = RING_SVG; // constant markup, no engine or user text
    const mid = el('div', 'mid');
    const name = el('div', 'name', item.path);
    name.title = item.path;
    const meta = el('div', 'meta');
    mid.append(name, meta);
    const pill = el('span', 'stage-pill');
    li.append(ring, mid, pill);
    list.append(li);
    item.node = li;
    item.parts = { ring: ring.firstChild, name, meta, pill };
  });
  for (const item of state.queue) updateItem(item);
  const skipped = $('skipped');
  skipped.hidden = state.skipped.length === 0;
  const n = state.skipped.length;
  $('skipped-sum').textContent = n + (n === 1 ? ' file skipped' : ' files skipped');
  $('skipped-list').replaceChildren(...state.skipped.slice(0, 200).map((s) => el('li', null, s.name + ': ' + s.why)));
  updateSummary();
}

function ringSet(ring, percent, mode) {
  const fg = ring.querySelector('.ring-fg');
  setVar(fg, '--p', Math.max(0, Math.min(100, Number(percent) || 0)));
  ring.classList.toggle('spin', mode === 'spin');
  ring.classList.toggle('done', mode === 'done');
}

function updateItem(item) {
  if (!item.node) {
    updateSummary();
    return;
  }
  const { ring, meta, pill } = item.parts;
  item.node.className = 'q-item ' + item.status;
  pill.textContent = item.status === 'uploading' ? Math.round(item.progress) + '%' : STAGE_LABEL[item.status];
  const bits = [fmtSize(item.size), KIND_LABEL[item.kind] || 'File'];
  if (item.note) bits.push(item.note.split(' - ').join(' · '));
  meta.replaceChildren(document.createTextNode(bits.join(' · ')));
  if (item.warnings.length) meta.append(el('span', 'warnline', ' · ' + item.warnings.join('; ')));
  if (item.status === 'uploading') ringSet(ring, item.progress, 'pct');
  else if (item.status === 'queued' || item.status === 'indexing') ringSet(ring, 28, 'spin');
  else if (item.status === 'ready') {
    if (item.justReady) {
      item.justReady = false;
      ring.classList.remove('done');
      void ring.getBoundingClientRect();
    }
    ringSet(ring, 100, 'done');
  } else ringSet(ring, 0, 'pct');
  updateSummary();
}

function updateSummary() {
  const weights = { waiting: 0, queued: 0.55, indexing: 0.75, ready: 1, failed: 1 };
  const q = state.queue;
  let sum = 0;
  for (const item of q) sum += item.status === 'uploading' ? (item.progress / 100) * 0.5 : weights[item.status] || 0;
  const percent = q.length ? (sum / q.length) * 100 : 0;
  const finished = q.length > 0 && q.every((i) => i.status === 'ready' || i.status === 'failed');
  const failed = q.filter((i) => i.status === 'failed').length;
  const ready = q.filter((i) => i.status === 'ready').length;
  ringSet($('ingest-ring').ownerSVGElement, percent, 'pct');
  $('ingest-button').classList.toggle('active', q.length > 0 && !finished);
  ringSet($('tray-ring'), percent, finished && !failed ? 'done' : 'pct');
  let title;
  if (!q.length) title = 'Imports';
  else if (finished) title = failed ? 'Finished with ' + failed + ' failed' : 'All ' + ready + ' ready';
  else title = 'Adding to your memory';
  $('tray-title').textContent = title;
  const counts = [
    [q.filter((i) => i.status === 'uploading').length, ' uploading'],
    [q.filter((i) => i.status === 'waiting').length, ' waiting'],
    [q.filter((i) => i.status === 'queued' || i.status === 'indexing').length, ' indexing'],
    [ready, ' ready'],
  ].filter(([n]) => n > 0);
  $('tray-sub').textContent = counts.length
    ? counts.map(([n, w]) => n + w).join(' · ')
    : state.skipped.length
      ? 'Nothing to import'
      : '';
  if (finished) {
    if (!state.celebrated) {
      state.celebrated = true;
      say('Import finished');
    }
  } else {
    state.celebrated = false;
  }
}

function flyChips(names, origin) {
  if (reduced()) {
    bumpLibrary();
    return;
  }
  const target = $('nav-library').getBoundingClientRect();
  const layer = $('fly-layer');
  let left = names.length;
  names.forEach((name, i) => {
    const chip = el('div', 'fly-chip');
    chip.append(icon('document'), el('span', null, name));
    layer.append(chip);
    const x = origin.x - 60 + (i % 3) * 30;
    const y = origin.y - 14 + 12 * i;
    const anim = animate(
      chip,
      [
        { transform: `translate(${x}px, ${y}px) scale(1.15)`, opacity: 0 },
        { transform: `translate(${x}px, ${y - 36}px) scale(1.05)`, opacity: 1, offset: 0.22 },
        { transform: `translate(${target.left + 30}px, ${target.top + 4}px) scale(.3)`, opacity: 0.1 },
      ],
      { duration: 900, delay: 90 * i, easing: 'cubic-bezier(.5,0,.25,1)', fill: 'both' },
    );
    const end = () => {
      chip.remove();
      if (--left === 0) bumpLibrary();
    };
    if (anim) anim.finished.then(end, end);
    else end();
  });
}

function bumpLibrary() {
  replayClass($('c-all'), 'bump');
  animate($('nav-library'), [{ transform: 'scale(1)' }, { transform: 'scale(1.06)' }, { transform: 'scale(1)' }], {
    duration: 500,
    easing: SPRING,
  });
}

function pickedFiles(input) {
  const files = [...(input.files || [])].map((f) => ({ file: f, path: f.webkitRelativePath || f.name }));
  input.value = '';
  ingest(files, { x: window.innerWidth / 2, y: window.innerHeight - 80 });
}

/* ------------------------------------------------------------------ */
/* Ask view                                                             */
/* ------------------------------------------------------------------ */

const SUGGESTIONS = ['Key takeaways', 'Any numbers or dates mentioned', 'Where is pricing discussed', 'Next steps or decisions'];
const STAGES = ['Reading your question', 'Matching by meaning', 'Checking exact words', 'Ranking passages'];
const STOP = new Set(
  ('the a an and or of to in on at for with is are was were be by from that this it as my me i about what which ' +
    'who when where how did does do into than then there their show find tell say says said').split(' '),
);

function queryTerms(question) {
  const lower = String(question == null ? '' : question).toLowerCase();
  const found = [];
  const seen = new Set();
  for (const m of lower.matchAll(/[0-9]+(?:[.,:][0-9]+)*%?/g)) {
    if (seen.has(m[0])) continue;
    seen.add(m[0]);
    found.push({ text: m[0], kind: 'num' });
  }
  for (const m of lower.matchAll(/\p{L}[\p{L}'-]{2,}/gu)) {
    if (STOP.has(m[0]) || seen.has(m[0])) continue;
    seen.add(m[0]);
    found.push({ text: m[0], kind: 'word' });
  }
  return found
    .map((t, i) => [t, i])
    .sort((a, b) => b[0].text.length - a[0].text.length || a[1] - b[1])
    .map(([t]) => t);
}

function termRegex(terms) {
  if (!terms || !terms.length) return null;
  const escape = (s) => s.replace(/[.*+?^${}()|[\]\\]/g, '\\$&');
  const parts = terms.map((t) =>
    t.kind === 'num' ? '(?<![0-9.])' + escape(t.text) + '(?![0-9])' : '(?<![\\p{L}\\p{N}])' + escape(t.text) + '\\p{L}*',
  );
  try {
    return new RegExp(parts.join('|'), 'giu');
  } catch (_) {
    return null;
  }
}

function highlight(text, terms, max) {
  let body = text == null ? '' : String(text);
  const re = termRegex(terms);
  const frag = document.createDocumentFragment();
  let before = '';
  let after = '';
  if (max && body.length > max) {
    let first = 0;
    if (re) {
      re.lastIndex = 0;
      const m = re.exec(body);
      if (m) first = m.index;
    }
    let start = Math.max(0, first - Math.floor(max * 0.3));
    if (start !== 0) {
      const space = body.indexOf(' ', start);
      if (space !== -1 && space < start + 24) start = space + 1;
    }
    const end = Math.min(body.length, start + max);
    if (start > 0) before = '... ';
    if (end < body.length) after = ' ...';
    body = body.slice(start, end);
  }
  if (before) frag.append(before);
  if (!re) {
    frag.append(body);
  } else {
    re.lastIndex = 0;
    let at = 0;
    let m;
    while ((m = re.exec(body)) !== null) {
      if (m[0] === '') {
        re.lastIndex++;
        continue;
      }
      if (m.index > at) frag.append(body.slice(at, m.index));
      frag.append(el('mark', /\d/.test(m[0]) ? 'num' : '', m[0]));
      at = m.index + m[0].length;
    }
    if (at < body.length) frag.append(body.slice(at));
  }
  if (after) frag.append(after);
  return frag;
}

function anchorLabel(ev) {
  if (ev && ev.start != null) return fmt(ev.start);
  if (ev && ev.page != null && ev.page !== 0) return 'Page ' + ev.page;
  return '';
}

function isSpeech(ev) {
  return /trans|speech|asr/i.test(String((ev && ev.kind) || ''));
}

function isScreen(ev) {
  return /frame|ocr|image|visual/i.test(String((ev && ev.kind) || ''));
}

// The items whose artifact is a picture, which a video's thumbnail is taken
// from: its audio clips (WAV files) and text items are not.
function isPicture(ev) {
  return isScreen(ev) || /page/i.test(String((ev && ev.kind) || ''));
}

function evidenceFor(sourceId) {
  if (state.ev.has(sourceId)) return state.ev.get(sourceId);
  const promise = api('sources/' + encodeURIComponent(sourceId) + '/evidence').then(
    (list) => (Array.isArray(list) ? list : []),
    (err) => {
      state.ev.delete(sourceId);
      throw err;
    },
  );
  state.ev.set(sourceId, promise);
  return promise;
}

async function blobFor(path) {
  let res;
  try {
    res = await fetch('/api/' + path, { headers: { Authorization: 'Bearer ' + TOKEN } });
  } catch (_) {
    throw unreachable();
  }
  if (res.status < 200 || res.status > 299) throw new Error('Request failed (' + res.status + ')');
  const blob = await res.blob();
  if (!blob.size) throw new Error('Empty artifact');
  return URL.createObjectURL(blob);
}

// At most three thumbnail jobs at once; the rest wait in arrival order. A
// finished job hands its slot straight to the next waiter.
let thumbActive = 0;
const thumbWaiters = [];
function acquireThumbSlot() {
  if (thumbActive < 3) {
    thumbActive++;
    return Promise.resolve();
  }
  return new Promise((resolve) => thumbWaiters.push(resolve));
}
function releaseThumbSlot() {
  const next = thumbWaiters.shift();
  if (next) next();
  else thumbActive--;
}

function artifactPath(evidenceId) {
  return 'evidence/' + encodeURIComponent(evidenceId) + '/artifact';
}

function thumbFor(sourceId, kind, evidenceId) {
  const key = evidenceId || sourceId;
  if (state.thumbs.has(key)) return state.thumbs.get(key);
  let promise;
  if (kind === 'image') promise = Promise.resolve(mediaUrl(sourceId));
  else if (kind !== 'video') promise = Promise.resolve(null);
  else {
    promise = (async () => {
      await acquireThumbSlot();
      try {
        if (evidenceId) {
          try {
            return await blobFor(artifactPath(evidenceId));
          } catch (_) {
            /* try the source's frames */
          }
        }
        let list = [];
        try {
          list = await evidenceFor(sourceId);
        } catch (_) {
          list = [];
        }
        for (const item of list.filter(isPicture).slice(0, 3)) {
          try {
            return await blobFor(artifactPath(item.id));
          } catch (_) {
            /* next candidate */
          }
        }
        return null;
      } finally {
        releaseThumbSlot();
      }
    })().catch(() => null);
  }
  state.thumbs.set(key, promise);
  return promise;
}

function kindIcon(kind) {
  return icon(Object.prototype.hasOwnProperty.call(KIND_LABEL, kind) ? kind : 'document');
}

function makeThumb(kind, sourceId, evidenceId, playBadge) {
  const thumb = el('div', 'thumb');
  thumb.append(kindIcon(kind));
  if (kind === 'video' || kind === 'image') {
    thumbFor(sourceId, kind, evidenceId).then((url) => {
      if (!url) return;
      const img = el('img');
      img.alt = '';
      img.addEventListener('load', () => img.classList.add('in'));
      img.addEventListener('error', () => img.remove());
      img.src = url;
      thumb.append(img);
    });
  }
  if (playBadge && (kind === 'video' || kind === 'audio')) {
    const badge = el('span', 'play');
    badge.append(icon('play'));
    thumb.append(badge);
  }
  return thumb;
}

function kindBadge(kind) {
  const badge = el('span', 'kind-badge');
  badge.append(kindIcon(kind), document.createTextNode(KIND_LABEL[kind] || 'File'));
  return badge;
}

function scrollChat(smooth) {
  const chat = $('chat');
  chat.scrollTo({ top: chat.scrollHeight, behavior: smooth && !reduced() ? 'smooth' : 'auto' });
}

async function ask(question) {
  if (state.busy) return;
  if (state.view !== 'ask') setView('ask');
  state.busy = true;
  $('composer').classList.add('busy');
  const empty = $('empty');
  if (!empty.classList.contains('gone')) {
    animate(empty, [{ opacity: 1, transform: 'none' }, { opacity: 0, transform: 'translateY(-16px) scale(.96)' }], {
      duration: 260,
      easing: EASE,
      fill: 'forwards',
    });
    if (reduced()) empty.classList.add('gone');
    else setTimeout(() => empty.classList.add('gone'), 250);
  }
  const turn = el('div', 'turn');
  turn.append(el('div', 'bubble', question));
  const answer = el('div', 'answer thinking');
  const line = el('div', 'think-line');
  const dots = el('span', 'dots');
  dots.append(el('i'), el('i'), el('i'));
  const stage = el('span', 'stage', STAGES[0]);
  line.append(dots, stage);
  answer.append(line, el('div', 'skel'), el('div', 'skel'));
  turn.append(answer);
  $('thread').append(turn);
  scrollChat(false);
  let step = 0;
  const stages = setInterval(() => {
    step = Math.min(step + 1, STAGES.length - 1);
    stage.textContent = STAGES[step];
  }, 650);
  const sent = performance.now();
  try {
    const result = await api('search', {
      method: 'POST',
      headers: { 'Content-Type': 'application/json' },
      body: JSON.stringify({ query: question, keyword_only: $('keyword-only').checked, limit: 12 }),
    });
    if (!reduced()) {
      const left = 500 - (performance.now() - sent);
      if (left > 0) await sleep(left);
    }
    clearInterval(stages);
    answer.classList.remove('thinking');
    renderAnswer(answer, question, result);
  } catch (err) {
    clearInterval(stages);
    answer.classList.remove('thinking');
    answer.replaceChildren(el('div', 'a-empty', err && err.message ? err.message : String(err)));
  } finally {
    state.busy = false;
    $('composer').classList.remove('busy');
    scrollChat(true);
  }
}

function renderAnswer(answer, question, result) {
  const matches = result && Array.isArray(result.matches) ? result.matches : [];
  const terms = queryTerms(question);
  const nodes = [];
  const head = el('div', 'a-head');
  head.append(el('span', 'orb-s'));
  let text = 'No matching passages';
  if (matches.length) {
    const files = new Set(matches.map((m) => m.source_id)).size;
    text =
      matches.length +
      (matches.length === 1 ? ' passage' : ' passages') +
      ' in ' +
      files +
      (files === 1 ? ' file' : ' files') +
      ' · ' +
      result.elapsed_ms +
      ' ms · ' +
      (result.mode === 'keyword' ? 'exact words' : 'meaning and words');
  }
  head.append(el('span', 'a-title', text));
  nodes.push(head);
  if (!matches.length) {
    nodes.push(
      el(
        'div',
        'a-empty',
        state.sources.some((s) => s.status === 'ready')
          ? 'Nothing in your files matched. Try different words, or turn off Exact words.'
          : 'Your library is empty. Add files or a folder first.',
      ),
    );
  } else {
    const cards = el('div', 'cards');
    const top = Math.max(1e-9, ...matches.map((m) => Number(m.score) || 0));
    matches.forEach((m, i) => {
      const source = srcById(m.source_id);
      const kind = source ? source.kind : isSpeech(m) ? 'video' : 'document';
      const card = el('button', 'card');
      card.type = 'button';
      card.dataset.source = String(m.source_id);
      setVar(card, '--i', i);
      // A match on speech or text has no picture of its own (a transcript has
      // no artifact, an audio clip is a WAV): its card shows the source's frames.
      card.append(makeThumb(kind, m.source_id, isPicture(m) ? m.id : undefined, true));
      const main = el('div', 'c-main');
      const topLine = el('div', 'c-top');
      topLine.append(el('span', 'c-title', m.title), kindBadge(kind));
      const anchor = anchorLabel(m);
      if (anchor) topLine.append(el('span', 'kind-badge time', anchor));
      const body = el('div', 'c-text');
      body.append(highlight(m.text, terms, 260));
      const foot = el('div', 'c-foot');
      const rel = el('span', 'rel');
      const bar = el('i');
      setVar(bar, '--i', i);
      rel.append(bar);
      setVar(rel, '--w', Math.max(6, Math.round(((Number(m.score) || 0) / top) * 100)));
      foot.append(rel, el('span', null, 'Relevance'));
      main.append(topLine, body, foot);
      card.append(main);
      if (state.gone.has(m.source_id)) markRemoved(card);
      card.addEventListener('click', () => {
        openViewer(
          m.source_id,
          source ? source.title : m.title,
          kind,
          matches.filter((x) => x.source_id === m.source_id),
          m.id,
          terms,
          card,
        );
      });
      cards.append(card);
    });
    nodes.push(cards, el('p', 'a-note', 'Ranks are relevance, not factual confidence. Open a result to check the original.'));
  }
  answer.replaceChildren(...nodes);
}

// An answer card of a source that left the library: dimmed, saying so, and
// no longer opening the viewer (its evidence is gone with it).
function markRemoved(card) {
  if (card.classList.contains('removed')) return;
  card.classList.add('removed');
  card.setAttribute('aria-disabled', 'true');
  card.querySelector('.c-main').append(el('span', 'c-removed', 'Removed from your library'));
}

// Forgets sources that left the library: their cached evidence and
// thumbnail, their answer cards, and a viewer shown on one of them. Answers
// whether it closed the viewer.
function forgetSources(ids) {
  for (const id of ids) {
    state.gone.add(id);
    state.ev.delete(id);
    state.thumbs.delete(id);
  }
  for (const card of document.querySelectorAll('#thread .card')) {
    if (state.gone.has(card.dataset.source)) markRemoved(card);
  }
  const viewer = $('viewer');
  if (viewer.hidden || viewer.classList.contains('closing') || !state.gone.has(V.src)) return false;
  closeViewer();
  return true;
}

function autosize() {
  const input = $('composer-input');
  input.style.height = 'auto';
  input.style.height = Math.min(160, input.scrollHeight) + 'px';
  $('composer').classList.toggle('ready', input.value.trim() !== '');
}

/* ------------------------------------------------------------------ */
/* Evidence viewer                                                      */
/* ------------------------------------------------------------------ */

const V = {
  src: null,
  kind: null,
  pdf: false,
  matches: [],
  cur: -1,
  terms: [],
  segs: [],
  rows: [],
  filter: 'all',
  origin: null,
  opener: null,
  media: null,
  track: null,
  frame: null,
  passage: null,
  raf: 0,
  // Bookkeeping: which opening the pending answers belong to, the frame's
  // current address, the row that playback marked last.
  seq: 0,
  frameSrc: '',
  synced: undefined,
  passageSeq: 0,
};
let openingTimer = 0;

function position(ev) {
  if (ev.start != null) return Number(ev.start);
  if (ev.page != null) return Number(ev.page);
  return 0;
}

function byPosition(list) {
  return list
    .map((e, i) => [e, i])
    .sort((a, b) => position(a[0]) - position(b[0]) || a[1] - b[1])
    .map(([e]) => e);
}

function pdfSrc(page) {
  return mediaUrl(V.src) + '#page=' + page;
}

function loadFrame(url) {
  if (!V.frame) return;
  V.frameSrc = url;
  V.frame.src = url;
}

function releaseMedia() {
  if (V.media) {
    const m = V.media;
    V.media = null;
    m.pause();
    m.removeAttribute('src');
    m.load();
  }
  cancelAnimationFrame(V.raf);
  V.raf = 0;
}

function originTransform(origin, viewer) {
  const o = origin.getBoundingClientRect();
  const v = viewer.getBoundingClientRect();
  const sx = Math.max(0.1, o.width / (v.width || 1));
  const sy = Math.max(0.1, o.height / (v.height || 1));
  return `translate(${o.left - v.left}px, ${o.top - v.top}px) scale(${sx}, ${sy})`;
}

async function openViewer(sourceId, title, kind, matches, currentId, terms, origin) {
  if (state.gone.has(sourceId)) return;
  const shown = !$('viewer').hidden && !$('viewer').classList.contains('closing');
  const opener = shown ? V.opener : openerOf($('viewer'), origin);
  releaseMedia();
  V.seq++;
  const seq = V.seq;
  Object.assign(V, {
    src: sourceId,
    kind,
    pdf: kind === 'document' && /\.pdf$/i.test(String(title == null ? '' : title)),
    matches: byPosition(matches || []),
    terms: terms || [],
    origin: origin || null,
    opener,
    media: null,
    track: null,
    frame: null,
    passage: null,
    segs: [],
    rows: [],
    filter: 'all',
    frameSrc: '',
    synced: undefined,
  });
  if (V.matches.length) {
    const at = V.matches.findIndex((m) => m.id === currentId);
    V.cur = at < 0 ? 0 : at;
  } else V.cur = -1;
  $('v-title').textContent = title == null ? '' : String(title);
  const vk = $('v-kind');
  vk.replaceChildren(kindIcon(kind), document.createTextNode(KIND_LABEL[kind] || 'File'));
  $('v-media').replaceChildren();
  $('v-list').replaceChildren();
  $('seg-filters').replaceChildren();
  $('v-note').replaceChildren();
  const viewer = $('viewer');
  viewer.hidden = false;
  viewer.classList.remove('closing');
  viewer.classList.add('opening');
  clearTimeout(openingTimer);
  openingTimer = setTimeout(() => viewer.classList.remove('opening'), 900);
  if (!reduced() && origin) {
    animate(
      $('viewer-panel'),
      [
        { transform: originTransform(origin, viewer), opacity: 0.25, borderRadius: '24px' },
        { transform: 'none', opacity: 1, borderRadius: '0px' },
      ],
      { duration: 560, easing: SPRING },
    );
  }
  document.body.classList.add('viewing');
  syncInert();
  buildMedia();
  let list = [];
  try {
    list = await evidenceFor(sourceId);
  } catch (err) {
    if (seq === V.seq) notice(err.message);
  }
  if (seq !== V.seq) return;
  V.segs = byPosition(list);
  if ((kind === 'video' || kind === 'audio') && V.segs.some(isSpeech)) {
    const current = V.matches[V.cur >= 0 ? V.cur : 0];
    V.filter = V.matches.length && current && !isSpeech(current) ? 'all' : 'speech';
  }
  buildSegFilters();
  renderSegs();
  updatePos();
  if (V.cur >= 0) activateMatch(V.cur, false);
  $('v-close').focus({ preventScroll: true });
}

function closeViewer() {
  const viewer = $('viewer');
  if (viewer.hidden || viewer.classList.contains('closing')) return;
  viewer.classList.add('closing');
  syncInert();
  const opener = V.opener;
  V.opener = null;
  giveFocusBack(opener);
  releaseMedia();
  V.seq++;
  const seq = V.seq;
  const finish = () => {
    if (seq !== V.seq) return; // reopened meanwhile
    viewer.hidden = true;
    viewer.classList.remove('opening', 'closing');
    $('v-media').replaceChildren();
    document.body.classList.remove('viewing');
    V.media = null;
    V.track = null;
    V.frame = null;
    V.passage = null;
  };
  const origin = V.origin;
  if (origin && origin.isConnected && !reduced()) {
    const anim = animate($('viewer-panel'), [{ transform: 'none', opacity: 1 }, { transform: originTransform(origin, viewer), opacity: 0 }], {
      duration: 360,
      easing: EASE,
      fill: 'forwards',
    });
    if (anim) {
      anim.finished.then(
        () => {
          finish();
          anim.cancel();
        },
        finish,
      );
      return;
    }
  }
  finish();
}

function stepMatch(step) {
  const n = V.matches.length;
  if (!n) return;
  activateMatch((V.cur + step + n) % n, true);
}

function updatePos() {
  const n = V.matches.length;
  $('v-pos').textContent = n ? V.cur + 1 + ' of ' + n : '';
  $('v-prev').hidden = n < 2;
  $('v-next').hidden = n < 2;
  const note = $('v-note');
  if (n) note.replaceChildren('Matches for your question in this file: ', el('strong', null, String(n)));
  else note.textContent = 'Browsing the full evidence for this file.';
}

function buildMedia() {
  const host = $('v-media');
  if (V.kind === 'video' || V.kind === 'audio') {
    buildPlayer(host);
  } else if (V.pdf) {
    V.passage = el('div', 'passage');
    const frame = el('iframe', 'pdf-frame');
    frame.title = 'Original PDF';
    V.frame = frame;
    const current = V.matches[V.cur];
    host.append(V.passage, frame);
    loadFrame(pdfSrc(current && current.page ? current.page : 1));
  } else if (V.kind === 'image') {
    const stage = el('div', 'img-stage');
    const img = el('img');
    img.alt = 'Original image';
    let fellBack = false;
    img.addEventListener('error', async () => {
      if (fellBack) return;
      fellBack = true;
      const first = V.matches[0] || V.segs[0];
      if (!first) return;
      try {
        img.src = await blobFor(artifactPath(first.id));
      } catch (_) {
        /* leave the broken image */
      }
    });
    img.src = mediaUrl(V.src);
    stage.append(img);
    V.passage = el('div', 'passage');
    host.append(stage, V.passage);
  } else {
    V.passage = el('div', 'passage');
    host.append(V.passage);
  }
}

function buildPlayer(host) {
  const isVideo = V.kind === 'video';
  const media = document.createElement(isVideo ? 'video' : 'audio');
  media.preload = 'metadata';
  media.playsInline = true;
  media.setAttribute('playsinline', '');
  media.src = mediaUrl(V.src);
  V.media = media;
  const box = el('div', isVideo ? 'stage-box' : 'stage-box audio');
  box.append(media);
  if (!isVideo) {
    media.hidden = true;
    const bars = el('div', 'bars');
    for (let i = 0; i < 28; i++) {
      const bar = el('i');
      setVar(bar, '--i', i);
      setVar(bar, '--h', Math.round(20 + 60 * Math.abs(Math.sin(1.7 * i))));
      bars.append(bar);
    }
    box.append(bars);
  }
  const player = el('div', 'player');
  const row = el('div', 'p-row');
  const play = el('button', 'p-btn');
  play.type = 'button';
  play.setAttribute('aria-label', 'Play');
  play.append(icon('play'));
  const now = el('span', 'p-time', '00:00');
  const track = el('div', 'track');
  track.setAttribute('role', 'slider');
  track.tabIndex = 0;
  track.setAttribute('aria-label', 'Seek');
  track.setAttribute('aria-valuemin', '0');
  track.setAttribute('aria-valuenow', '0');
  track.append(el('i', 'fill'), el('i', 'thumbk'));
  V.track = track;
  const total = el('span', 'p-time', '--:--');
  const mute = el('button', 'p-btn plain');
  mute.type = 'button';
  mute.setAttribute('aria-label', 'Mute');
  mute.append(icon('volume'));
  const volume = el('input', 'vol');
  volume.type = 'range';
  volume.min = '0';
  volume.max = '1';
  volume.step = '0.05';
  volume.value = '1';
  volume.setAttribute('aria-label', 'Volume');
  row.append(play, now, track, total, mute, volume);
  player.append(row);
  host.append(box, player);

  const current = () => V.media === media;
  const toggle = () => {
    if (media.paused) media.play().catch(() => {});
    else media.pause();
  };
  play.addEventListener('click', toggle);
  if (isVideo) media.addEventListener('click', toggle);
  const showPlaying = (playing) => {
    play.replaceChildren(icon(playing ? 'pause' : 'play'));
    play.setAttribute('aria-label', playing ? 'Pause' : 'Play');
    box.classList.toggle('playing', playing);
  };
  const paint = () => {
    if (!current()) return;
    cancelAnimationFrame(V.raf);
    V.raf = 0;
    const d = media.duration;
    setVar(track, '--p', Number.isFinite(d) && d > 0 ? (media.currentTime / d) * 100 : 0);
    now.textContent = fmt(media.currentTime);
    track.setAttribute('aria-valuenow', String(Math.floor(media.currentTime)));
    syncActiveSeg(media.currentTime);
    if (!media.paused && !media.ended) V.raf = requestAnimationFrame(paint);
  };
  media.addEventListener('play', () => {
    showPlaying(true);
    paint();
  });
  media.addEventListener('pause', () => showPlaying(false));
  media.addEventListener('ended', () => showPlaying(false));
  media.addEventListener('timeupdate', paint);
  media.addEventListener('seeked', paint);
  mute.addEventListener('click', () => {
    media.muted = !media.muted;
    mute.replaceChildren(icon(media.muted ? 'mute' : 'volume'));
  });
  volume.addEventListener('input', () => {
    media.volume = Number(volume.value);
    media.muted = false;
    mute.replaceChildren(icon('volume'));
  });
  let dragging = false;
  const seekTo = (clientX) => {
    const d = media.duration;
    if (!(Number.isFinite(d) && d > 0)) return;
    const r = track.getBoundingClientRect();
    const share = Math.min(1, Math.max(0, (clientX - r.left) / (r.width || 1)));
    media.currentTime = share * d;
    paint();
  };
  track.addEventListener('pointerdown', (e) => {
    if (e.target.closest('.mk')) return;
    dragging = true;
    try {
      track.setPointerCapture(e.pointerId);
    } catch (_) {
      /* synthetic pointer */
    }
    seekTo(e.clientX);
  });
  track.addEventListener('pointermove', (e) => {
    if (dragging) seekTo(e.clientX);
  });
  const release = (e) => {
    dragging = false;
    try {
      track.releasePointerCapture(e.pointerId);
    } catch (_) {
      /* not captured */
    }
  };
  track.addEventListener('pointerup', release);
  track.addEventListener('pointercancel', release);
  // The document's key handler moves the time; the track only stops the page scrolling.
  track.addEventListener('keydown', (e) => {
    if (e.key === 'ArrowLeft' || e.key === 'ArrowRight') e.preventDefault();
  });
  // A media element reports a stopped engine as it reports a format it cannot
  // play; asking the engine tells the two apart.
  media.addEventListener('error', async () => {
    if (!current() || host.querySelector('.play-note')) return;
    const away = await api('summary').then(() => false, (err) => Boolean(err.unreachable));
    if (!current() || host.querySelector('.play-note')) return;
    const text = away ? UNREACHABLE : 'This format cannot be played here. The transcript on the right still lets you read the matched passage.';
    host.append(el('p', 'a-note play-note', text));
  });
  media.addEventListener('loadedmetadata', () => {
    if (!current()) return;
    total.textContent = fmt(media.duration);
    buildMarkers();
    const match = V.matches[V.cur];
    if (match && match.start != null) {
      media.currentTime = Math.max(0, Math.min(Number(match.start), media.duration - 0.25));
      media.play().catch(() => {});
    }
    paint();
  });
}

function buildMarkers() {
  const media = V.media;
  const track = V.track;
  if (!media || !track || !(Number.isFinite(media.duration) && media.duration > 0)) return;
  track.querySelectorAll('.mk').forEach((m) => m.remove());
  V.matches.forEach((match, i) => {
    if (match.start == null) return;
    const mk = el('button', i === V.cur ? 'mk cur' : 'mk');
    mk.type = 'button';
    mk.setAttribute('aria-label', 'Match ' + (i + 1) + ' at ' + fmt(match.start));
    mk.title = fmt(match.start);
    setVar(mk, '--x', Math.min(100, (Number(match.start) / media.duration) * 100));
    mk.dataset.index = String(i);
    mk.addEventListener('pointerdown', (e) => e.stopPropagation());
    mk.addEventListener('click', (e) => {
      e.stopPropagation();
      activateMatch(i, true);
    });
    track.append(mk);
  });
}

function activateMatch(index, seek) {
  V.cur = index;
  updatePos();
  const match = V.matches[index];
  if (!match) return;
  if (V.filter !== 'all' && V.rows.length && !V.rows.some((r) => r.ev.id === match.id)) {
    V.filter = 'all';
    buildSegFilters();
    renderSegs();
  }
  if (V.track) V.track.querySelectorAll('.mk').forEach((mk) => mk.classList.toggle('cur', Number(mk.dataset.index) === index));
  if (seek && V.media && match.start != null) {
    V.media.currentTime = Number(match.start);
    V.media.play().catch(() => {});
  }
  if (V.frame) {
    const want = pdfSrc(match.page ? match.page : 1);
    if (want !== V.frameSrc) loadFrame(want);
  }
  if (V.passage) showPassage(match);
  let row = null;
  for (const r of V.rows) {
    const on = r.ev.id === match.id;
    r.node.classList.toggle('active', on);
    if (on && !row) row = r.node;
  }
  if (row) {
    scrollRowIntoView(row, false);
    replayClass(row, 'flash');
  }
}

function showPassage(ev) {
  const block = V.passage;
  if (!block) return;
  const head = el('div', 'head');
  const label = ev.page != null && ev.page !== 0 ? 'Page ' + ev.page : anchorLabel(ev) || 'Passage';
  head.append(el('span', 'kind-badge', label), el('span', null, 'Matched passage'));
  const tx = el('div', 'tx');
  tx.append(highlight(ev.text, V.terms));
  block.replaceChildren(head, tx);
  const seq = V.seq;
  const mine = ++V.passageSeq;
  api('evidence/' + encodeURIComponent(ev.id)).then(
    (res) => {
      if (seq !== V.seq || mine !== V.passageSeq) return;
      const current = V.matches[V.cur];
      if (!current || current.id !== ev.id) return;
      const near = (res && Array.isArray(res.neighbors) ? res.neighbors : []).filter((n) => n && n.id !== ev.id);
      if (!near.length) return;
      const nearby = el('div', 'nearby');
      nearby.append(el('div', 'head', 'Nearby'));
      for (const n of near.slice(0, 4)) {
        const b = el('button', 'seg wide');
        b.type = 'button';
        b.append(el('span', 't', n.page != null ? 'p.' + n.page : fmt(n.start)));
        const t = el('span', 'tx');
        t.append(highlight(n.text, V.terms, 170));
        b.append(t);
        b.addEventListener('click', () => {
          if (V.frame) loadFrame(pdfSrc(n.page ? n.page : 1));
          if (V.media && n.start != null) V.media.currentTime = Number(n.start);
        });
        nearby.append(b);
      }
      block.append(nearby);
    },
    () => {},
  );
}

function buildSegFilters() {
  const group = $('seg-filters');
  group.replaceChildren();
  if (V.kind !== 'video' && V.kind !== 'audio') return;
  if (!(V.segs.some(isSpeech) && V.segs.some((e) => !isSpeech(e)))) return;
  for (const [label, filter] of [
    ['Speech', 'speech'],
    ['On screen', 'screen'],
    ['All', 'all'],
  ]) {
    const on = V.filter === filter;
    const b = el('button', on ? 'on' : '', label);
    b.type = 'button';
    b.setAttribute('aria-pressed', on ? 'true' : 'false');
    b.addEventListener('click', () => {
      V.filter = filter;
      buildSegFilters();
      renderSegs();
    });
    group.append(b);
  }
}

function renderSegs() {
  const list = $('v-list');
  const items = V.segs.filter((e) => (V.filter === 'speech' ? isSpeech(e) : V.filter === 'screen' ? isScreen(e) : true));
  const matchIds = new Set(V.matches.map((m) => m.id));
  const current = V.matches[V.cur];
  V.rows = items.map((ev) => {
    const row = el('button', 'seg');
    row.type = 'button';
    if (matchIds.has(ev.id)) row.classList.add('match');
    if (current && current.id === ev.id) row.classList.add('active');
    row.dataset.id = String(ev.id);
    if (ev.start != null) row.dataset.start = String(ev.start);
    row.append(el('span', 't', ev.start != null ? fmt(ev.start) : ev.page != null ? 'p.' + ev.page : ''));
    const tx = el('span', 'tx');
    tx.append(highlight(ev.text, V.terms));
    row.append(tx);
    row.addEventListener('click', () => {
      const at = V.matches.findIndex((m) => m.id === ev.id);
      if (at >= 0) {
        activateMatch(at, true);
        return;
      }
      if (V.media && ev.start != null) {
        V.media.currentTime = Number(ev.start);
        V.media.play().catch(() => {});
      }
      if (V.frame) loadFrame(pdfSrc(ev.page ? ev.page : 1));
    });
    return { ev, node: row };
  });
  V.synced = undefined;
  if (V.rows.length) list.replaceChildren(...V.rows.map((r) => r.node));
  else list.replaceChildren(el('div', 'seg none', 'No extracted text for this file.'));
  const active = V.rows.find((r) => r.node.classList.contains('active'));
  if (active) scrollRowIntoView(active.node, true);
  if (!V.media && !V.matches.length && V.passage && V.segs.length) showPassage(V.segs[0]);
}

function syncActiveSeg(t) {
  if (!V.rows.length || !V.media) return;
  let found = null;
  for (const r of V.rows) {
    if (r.ev.start == null) continue;
    if (Number(r.ev.start) <= t + 0.15) found = r;
    else break;
  }
  if (found === V.synced) return;
  V.synced = found;
  for (const r of V.rows) r.node.classList.toggle('active', r === found);
  if (found) scrollRowIntoView(found.node, false);
}

function scrollRowIntoView(row, instant) {
  const list = $('v-list');
  const lr = list.getBoundingClientRect();
  const rr = row.getBoundingClientRect();
  const top = Math.max(0, list.scrollTop + (rr.top - lr.top) + rr.height / 2 - list.clientHeight / 2);
  list.scrollTo({ top, behavior: instant || reduced() ? 'auto' : 'smooth' });
}

function viewerKeys(e) {
  if ($('viewer').hidden) return;
  const target = e.target;
  if (target && target.closest && target.closest('input, textarea, select, dialog')) return;
  const media = V.media;
  if (e.key === 'Escape') closeViewer();
  else if (e.key === '[') stepMatch(-1);
  else if (e.key === ']') stepMatch(1);
  else if (media && e.key === ' ') {
    e.preventDefault();
    if (media.paused) media.play().catch(() => {});
    else media.pause();
  } else if (media && (e.key === 'ArrowRight' || e.key === 'ArrowLeft')) {
    const d = Number.isFinite(media.duration) ? media.duration : Infinity;
    media.currentTime = Math.max(0, Math.min(d, media.currentTime + (e.key === 'ArrowRight' ? 5 : -5)));
  }
}

/* ------------------------------------------------------------------ */
/* Library                                                              */
/* ------------------------------------------------------------------ */

function renderLibrary() {
  const grid = $('lib-grid');
  const query = state.libQuery;
  const shown = state.sources.filter(
    (s) => (state.filter === 'all' || s.kind === state.filter) && (!query || String(s.title == null ? '' : s.title).toLowerCase().includes(query)),
  );
  $('lib-empty').hidden = shown.length > 0;
  grid.replaceChildren();
  shown.forEach((s, i) => {
    const title = s.title == null ? '' : String(s.title);
    const card = el('div', 'lib-card');
    setVar(card, '--i', Math.min(i, 14));
    const open = el('button', 'lib-open');
    open.type = 'button';
    open.setAttribute('aria-label', 'Open ' + title);
    open.append(makeThumb(s.kind, s.id, undefined, true));
    const meta = el('div', 'lib-meta');
    meta.title = title;
    meta.append(el('strong', null, title));
    const passages = s.segments + (Number(s.segments) === 1 ? ' passage' : ' passages');
    meta.append(el('span', 'lib-line', (KIND_LABEL[s.kind] || 'File') + ' · ' + passages + ' · ' + relTime(s.created)));
    const pills = [];
    if (s.status !== 'ready') {
      const text = s.status === 'processing' ? 'Indexing' : s.status === 'queued' ? 'Queued' : 'Failed';
      pills.push(el('span', 'st-pill ' + (s.status === 'failed' ? 'bad' : 'busy'), text));
    }
    const warnings = coverageWarnings(s);
    if (warnings.length) {
      const partial = el('span', 'st-pill warn', 'Partial');
      partial.title = warnings.join('; ');
      pills.push(partial);
    }
    if (pills.length) {
      const line = el('span', 'pills');
      line.append(...pills);
      meta.append(line);
    }
    open.append(meta);
    open.addEventListener('click', () => {
      if (s.status === 'failed') notice('This file failed to index. Remove it and add it again.');
      else if (s.status !== 'ready') notice('Still indexing. It opens as soon as it is ready.');
      else openViewer(s.id, s.title, s.kind, [], undefined, [], card);
    });
    const del = el('button', 'lib-del');
    del.type = 'button';
    del.setAttribute('aria-label', 'Remove ' + title);
    del.append(icon('trash'));
    del.addEventListener('click', (e) => {
      e.stopPropagation();
      confirmRemove(s);
    });
    card.append(open, del);
    grid.append(card);
  });
}

let confirmPending = null;
function confirmRemove(source) {
  const dialog = $('confirm-dialog');
  const title = Array.from(source.title == null ? '' : String(source.title));
  const short = title.length > 40 ? title.slice(0, 40).join('') + '...' : title.join('');
  $('confirm-title').textContent = 'Remove "' + short + '"?';
  $('confirm-body').textContent = 'It leaves the index and search results. Your original file on disk is not touched.';
  if (confirmPending) confirmPending(false);
  return new Promise((resolve) => {
    let settled = false;
    const answer = (value) => {
      if (settled) return;
      settled = true;
      if (confirmPending === answer) confirmPending = null;
      resolve(value);
    };
    confirmPending = answer;
    $('confirm-no').onclick = () => {
      dialog.close();
      answer(false);
    };
    $('confirm-yes').onclick = async () => {
      if (settled) return;
      settled = true;
      confirmPending = null;
      dialog.close();
      try {
        await api('sources/' + encodeURIComponent(source.id), { method: 'DELETE' });
      } catch (err) {
        notice(err.message);
        resolve(false);
        return;
      }
      notice('Removed from your library.');
      if (!$('viewer').hidden) closeViewer();
      forgetSources([source.id]);
      // Drop it locally too, so the redraw cannot show it while a refresh
      // that started before the removal is still on its way.
      state.sources = state.sources.filter((s) => s.id !== source.id);
      await refresh();
      renderLibrary();
      updateTitle();
      resolve(true);
    };
    // Escape or a click on the backdrop closes the dialog: that answers no.
    dialog.onclose = () => answer(false);
    showDialog(dialog);
  });
}

/* ------------------------------------------------------------------ */
/* Settings, account, connection, limits and welcome                    */
/* ------------------------------------------------------------------ */

function accountOf(value) {
  return value && typeof value === 'object' && !Array.isArray(value) ? value : null;
}

async function accountInfo() {
  try {
    const r = await api('account/status');
    return { configured: !!(r && r.configured === true), account: accountOf(r && r.account) };
  } catch (_) {
    return { configured: false, account: null };
  }
}

function accountName(account) {
  const name = account.name != null && account.name !== '' ? account.name : account.email;
  return name == null ? '' : String(name);
}

function renderStats() {
  const count = (kind) => state.sources.filter((s) => s.kind === kind).length;
  const tiles = [
    ['Files', state.sources.length],
    ['Videos', count('video')],
    ['Audio', count('audio')],
    ['Documents', count('document')],
    ['Images', count('image')],
  ].map(([label, n]) => {
    const tile = el('div', 'stat');
    tile.append(el('strong', null, String(n)), el('span', null, label));
    return tile;
  });
  $('set-stats').replaceChildren(...tiles);
}

async function renderSettings() {
  renderStats();
  const info = await accountInfo();
  const account = info.account;
  const name = account ? accountName(account) : 'Guest on this Mac';
  $('set-name').textContent = name;
  $('set-avatar').textContent = name ? Array.from(name)[0].toUpperCase() : '?';
  $('set-sub').textContent = account
    ? String(account.email == null ? '' : account.email)
    : info.configured
      ? 'Not signed in. Your library works fully without an account.'
      : 'Google sign-in is not configured in this build.';
  $('set-signin').hidden = !!account;
  $('set-signin').disabled = !info.configured;
  $('set-signout').hidden = !account;
  $('nav-account').textContent = account ? name : 'Account & settings';
  renderStats();
}

let accountPollSeq = 0;
function pollAccount() {
  const mine = ++accountPollSeq;
  let reads = 0;
  const tick = async () => {
    if (mine !== accountPollSeq) return;
    reads++;
    const info = await accountInfo();
    if (mine !== accountPollSeq) return;
    if (info.account) {
      renderSettings();
      notice('Signed in as ' + String(info.account.email == null ? '' : info.account.email));
      if (!$('welcome').hidden) wlGo(1);
      return;
    }
    if (reads >= 91) return;
    setTimeout(tick, 2000);
  };
  setTimeout(tick, 2000);
}

async function signIn() {
  try {
    const r = await api('account/login', { method: 'POST' });
    if (r && r.browser_opened === false) openTab(r.authorization_url);
    notice('Finish Google sign-in in your browser, then return here.');
    pollAccount();
  } catch (err) {
    notice(err.message);
  }
}

async function connect() {
  let c;
  try {
    c = await api('connection');
  } catch (err) {
    notice(err.message);
    return;
  }
  state.connection = c;
  $('connection-url').value = c && c.local_url != null ? String(c.local_url) : '';
  $('connection-token').value = c && c.token != null ? String(c.token) : '';
  showDialog($('connection-dialog'));
  if (typeof refreshConnections === 'function') refreshConnections();
}

function localConfig() {
  const c = state.connection || {};
  return JSON.stringify(
    { mcpServers: { tavrinel: { type: 'streamable-http', url: c.local_url, headers: { Authorization: 'Bearer ' + c.token } } } },
    null,
    2,
  );
}

async function copyText(text, button, done) {
  try {
    await navigator.clipboard.writeText(text);
    button.textContent = done;
  } catch (err) {
    notice(err && err.message ? err.message : 'Copy failed');
  }
}

function openLimits() {
  showDialog($('limits-dialog'));
}

function wlGo(step) {
  const s = Math.max(0, Math.min(2, Number(step) || 0));
  wlStep = s;
  for (const block of document.querySelectorAll('#welcome .wl-step')) block.hidden = Number(block.dataset.step) !== s;
  [...$('wl-dots').children].forEach((dot, i) => dot.classList.toggle('on', i <= s));
  $('wl-back').hidden = s === 0;
  $('wl-next').hidden = s === 0 || s === 2;
  $('wl-skip').textContent = s === 2 ? 'Finish' : 'Skip for now';
}
let wlStep = 0;

let welcomeOpener = null;
async function openWelcome() {
  wlGo(0);
  if ($('welcome').hidden) welcomeOpener = openerOf($('welcome'));
  $('welcome').hidden = false;
  syncInert();
  $('wl-local').focus();
  const info = await accountInfo();
  const google = $('wl-google');
  google.disabled = !info.configured;
  google.title = info.configured ? '' : 'Google sign-in is not configured in this build';
}

function closeWelcome() {
  $('welcome').hidden = true;
  syncInert();
  store('tvl-onboarded', '1');
  const opener = welcomeOpener;
  welcomeOpener = null;
  giveFocusBack(opener);
}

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

/* ------------------------------------------------------------------ */
/* Wiring                                                               */
/* ------------------------------------------------------------------ */

function on(id, type, handler) {
  $(id).addEventListener(type, handler);
}

function wire() {
  for (const b of navButtons()) {
    b.addEventListener('click', () => setView(b.dataset.view, b.dataset.filter || undefined));
  }
  on('connect-button', 'click', connect);
  on('show-limitations', 'click', openLimits);

  on('side-toggle', 'click', () => {
    if (window.matchMedia('(max-width: 900px)').matches) document.body.classList.toggle('side-shown');
    else document.body.classList.toggle('side-hidden');
  });
  on('tb-search', 'submit', (e) => {
    e.preventDefault();
    if (state.view === 'library') return;
    const value = $('tb-input').value.trim();
    // A question sent while another runs is dropped; its words stay in the field.
    if (!value || state.busy) return;
    $('tb-input').value = '';
    ask(value);
  });
  on('tb-input', 'input', () => {
    if (state.view !== 'library') return;
    state.libQuery = $('tb-input').value.trim().toLowerCase();
    renderLibrary();
  });

  // Dialogs: close buttons, and a click on the dialog element itself (its backdrop).
  for (const b of document.querySelectorAll('.close-dialog')) {
    b.addEventListener('click', () => {
      const d = b.closest('dialog');
      if (d) d.close();
    });
  }
  for (const d of document.querySelectorAll('dialog')) {
    d.addEventListener('click', (e) => {
      if (e.target === d) d.close();
    });
    // A notice shown inside the dialog goes back to its own place.
    d.addEventListener('close', placeNotice);
  }

  // Add menu and pickers.
  const menu = $('add-menu');
  const setMenu = (open) => {
    menu.hidden = !open;
    $('add-button').setAttribute('aria-expanded', open ? 'true' : 'false');
    if (open) replayClass(menu, 'in');
  };
  on('add-button', 'click', (e) => {
    e.stopPropagation();
    setMenu(menu.hidden);
  });
  document.addEventListener('click', (e) => {
    if (!menu.hidden && !menu.contains(e.target)) setMenu(false);
  });
  const pickFiles = () => $('file-input').click();
  const pickFolder = () => $('folder-input').click();
  on('pick-files', 'click', () => {
    setMenu(false);
    pickFiles();
  });
  on('pick-folder', 'click', () => {
    setMenu(false);
    pickFolder();
  });
  on('empty-files', 'click', pickFiles);
  on('empty-folder', 'click', pickFolder);
  on('empty-add', 'click', pickFiles);
  on('file-input', 'change', () => pickedFiles($('file-input')));
  on('folder-input', 'change', () => pickedFiles($('folder-input')));

  // Drag and drop anywhere on the window.
  let depth = 0;
  const carriesFiles = (e) => !!(e.dataTransfer && [...(e.dataTransfer.types || [])].includes('Files'));
  window.addEventListener('dragenter', (e) => {
    if (!carriesFiles(e)) return;
    e.preventDefault();
    depth++;
    $('drop').classList.add('on');
  });
  window.addEventListener('dragover', (e) => {
    if (!carriesFiles(e)) return;
    e.preventDefault();
    e.dataTransfer.dropEffect = 'copy';
  });
  window.addEventListener('dragleave', (e) => {
    if (!carriesFiles(e)) return;
    depth = Math.max(0, depth - 1);
    if (depth === 0) $('drop').classList.remove('on');
  });
  window.addEventListener('drop', (e) => {
    if (!carriesFiles(e)) return;
    e.preventDefault();
    depth = 0;
    $('drop').classList.remove('on');
    const origin = { x: e.clientX, y: e.clientY };
    collectDrop(e.dataTransfer).then((files) => ingest(files, origin));
  });

  // Import panel.
  on('ingest-button', 'click', () => {
    if (!$('ingest').hidden) closeIngest();
    else if (!state.queue.length && !state.skipped.length) notice('No imports yet. Drop files or a folder to begin.');
    else openIngest();
  });
  on('ingest-close', 'click', closeIngest);
  on('clear-queue', 'click', () => {
    state.queue = state.queue.filter((q) => {
      const done = q.status === 'ready' || q.status === 'failed';
      if (done && q.node) q.node.remove();
      return !done;
    });
    state.skipped = [];
    renderQueue();
    if (!state.queue.length) closeIngest();
  });

  // Composer and suggestions.
  const input = $('composer-input');
  input.addEventListener('input', autosize);
  input.addEventListener('keydown', (e) => {
    if (e.key === 'Enter' && !e.shiftKey && !e.isComposing) {
      e.preventDefault();
      $('composer').requestSubmit();
    }
  });
  on('composer', 'submit', (e) => {
    e.preventDefault();
    const q = input.value.trim();
    // A question sent while another runs is dropped, not queued: its words stay
    // in the composer so it can be sent once the answer is in.
    if (!q || state.busy) return;
    input.value = '';
    autosize();
    ask(q);
  });
  $('suggest').replaceChildren(
    ...SUGGESTIONS.map((text, i) => {
      const b = el('button', 'suggestion', text);
      b.type = 'button';
      setVar(b, '--i', i);
      b.addEventListener('click', () => ask(text));
      return b;
    }),
  );

  // Viewer header.
  on('v-close', 'click', closeViewer);
  on('v-prev', 'click', () => stepMatch(-1));
  on('v-next', 'click', () => stepMatch(1));
  on('v-delete', 'click', () => {
    const s = srcById(V.src);
    if (s) confirmRemove(s);
  });

  // Settings.
  on('set-signin', 'click', signIn);
  on('set-signout', 'click', async () => {
    try {
      await api('account/logout', { method: 'POST' });
    } catch (err) {
      notice(err.message);
    }
    renderSettings();
  });
  on('set-connect', 'click', connect);
  on('set-limits', 'click', openLimits);
  on('set-tour', 'click', openWelcome);

  // Connection dialog: the copy buttons (the live parts are in connections.js).
  on('copy-cloud-url', 'click', (e) => copyText($('cloud-url').value, e.currentTarget, 'Endpoint copied'));
  on('copy-token', 'click', (e) => copyText(String((state.connection || {}).token ?? ''), e.currentTarget, 'Copied'));
  on('copy-config', 'click', (e) => copyText(localConfig(), e.currentTarget, 'Copied. Keep this configuration private'));

  // Welcome tour.
  on('wl-google', 'click', signIn);
  on('wl-local', 'click', () => wlGo(1));
  on('wl-next', 'click', () => wlGo(wlStep + 1));
  on('wl-back', 'click', () => wlGo(wlStep - 1));
  on('wl-skip', 'click', closeWelcome);
  on('wl-files', 'click', () => {
    closeWelcome();
    pickFiles();
  });
  on('wl-folder', 'click', () => {
    closeWelcome();
    pickFolder();
  });
  on('wl-connect', 'click', () => {
    closeWelcome();
    connect();
  });

  // Whatever shows or hides the tour or the viewer, what lies behind follows.
  const follow = new MutationObserver(syncInert);
  follow.observe($('welcome'), { attributes: true, attributeFilter: ['hidden'] });
  follow.observe($('viewer'), { attributes: true, attributeFilter: ['hidden', 'class'] });

  document.addEventListener('keydown', (e) => {
    trapTab(e);
    if ((e.metaKey || e.ctrlKey) && (e.key === 'k' || e.key === 'K')) {
      e.preventDefault();
      $('tb-input').focus();
      return;
    }
    if (e.key === 'Escape' && !$('welcome').hidden) {
      closeWelcome();
      return;
    }
    viewerKeys(e);
  });
}

/* ------------------------------------------------------------------ */
/* Start-up                                                             */
/* ------------------------------------------------------------------ */

async function boot() {
  const started = performance.now();
  const lines = ['Starting your private engine…', 'Checking the local runtime…', 'Opening your library…'];
  let line = 0;
  const ticker = setInterval(() => {
    line = Math.min(line + 1, lines.length - 1);
    $('splash-msg').textContent = lines[line];
  }, 600);
  wire();
  setView('ask');
  const [, info] = await Promise.all([refresh(), accountInfo()]);
  if (info.account) $('nav-account').textContent = accountName(info.account);
  const left = (reduced() ? 150 : 1400) - (performance.now() - started);
  if (left > 0) await sleep(left);
  clearInterval(ticker);
  const splash = $('splash');
  splash.classList.add('out');
  setTimeout(() => splash.remove(), 600);
  if (store('tvl-onboarded') == null && !info.account && state.sources.length === 0) openWelcome();
  schedulePoll();
}

boot();
