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
  removed: 'Removed',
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
  const keys = new Set(state.queue.filter((q) => !isLost(q)).map((q) => q.key));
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

// A job is cancelled only when its source is removed from the library.
const JOB_STAGE = { processing: 'indexing', queued: 'queued', ready: 'ready', cancelled: 'removed', failed: 'failed' };

// An item the engine is done with: ready, failed, or removed from the library
// before it was.
function isDone(item) {
  return item.status === 'ready' || isLost(item);
}

// An item whose file did not stay in the library: it can be taken in again.
function isLost(item) {
  return item.status === 'failed' || item.status === 'removed';
}

function syncQueue() {
  let changed = false;
  for (const item of state.queue) {
    if (!item.sourceId || isLost(item)) continue;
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

let ingestOpener = null;
function openIngest() {
  const panel = $('ingest');
  if (panel.hidden) {
    ingestOpener = openerOf(panel);
    panel.hidden = false;
    replayClass(panel, 'in');
  }
  $('ingest-button').setAttribute('aria-expanded', 'true');
}

// Closes the panel. When the focus was inside it, it goes back to what had it
// when the panel opened (else to the panel's own button); a focus elsewhere,
// where the person clicked, stays there.
function closeIngest() {
  const panel = $('ingest');
  const active = document.activeElement;
  const inside = !panel.hidden && (panel.contains(active) || active === document.body);
  panel.hidden = true;
  panel.classList.remove('in');
  $('ingest-button').setAttribute('aria-expanded', 'false');
  const opener = ingestOpener;
  ingestOpener = null;
  if (inside) giveFocusBack(opener, $('ingest-button'));
}

// A click of the person's outside the panel closes it, as it closes a
// popover (the clicks the client makes itself, such as the one that opens a
// file picker, do not). The toolbar's controls that belong with it count as
// inside: its own button, which opens and closes it, and the add menu, whose
// files it shows. So do dialogs and the tour, which lie above it.
function dismissIngest(e) {
  const panel = $('ingest');
  if (panel.hidden || !e.isTrusted) return;
  const keep = [panel, $('ingest-button'), $('add-button'), $('add-menu'), $('welcome')];
  if (e.composedPath().some((n) => keep.includes(n) || n instanceof HTMLDialogElement)) return;
  closeIngest();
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
  const weights = { waiting: 0, queued: 0.55, indexing: 0.75, ready: 1, failed: 1, removed: 1 };
  const q = state.queue;
  let sum = 0;
  for (const item of q) sum += item.status === 'uploading' ? (item.progress / 100) * 0.5 : weights[item.status] || 0;
  const percent = q.length ? (sum / q.length) * 100 : 0;
  const finished = q.length > 0 && q.every(isDone);
  const failed = q.filter((i) => i.status === 'failed').length;
  const ready = q.filter((i) => i.status === 'ready').length;
  ringSet($('ingest-ring').ownerSVGElement, percent, 'pct');
  $('ingest-button').classList.toggle('active', q.length > 0 && !finished);
  ringSet($('tray-ring'), percent, finished && !failed ? 'done' : 'pct');
  let title;
  if (!q.length) title = 'Imports';
  // Removed items count as neither ready nor failed; a run of them alone has the plain title.
  else if (finished) title = failed ? 'Finished with ' + failed + ' failed' : ready ? 'All ' + ready + ' ready' : 'Imports';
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
