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
  // Leaving the library drops the promise to open a source once it is ready.
  if (view !== 'library') openWhenReady = null;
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
    sub = n + (n === 1 ? ' item' : ' items') + ' on this computer';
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
    engineBack();
    const listed = summary && Array.isArray(summary.sources_detail);
    const before = state.sources;
    state.sources = listed ? summary.sources_detail : [];
    state.jobs = Array.isArray(jobs) ? jobs : [];
    // A source whose status or passage count changed (indexed meanwhile) has
    // other evidence now: what is cached of it goes before the redraw.
    const was = new Map(before.map((s) => [s.id, s]));
    for (const s of state.sources) {
      const old = was.get(s.id);
      if (old && (old.status !== s.status || old.segments !== s.segments)) forgetEvidence(s.id);
    }
    renderCounts(summary);
    const sig = state.sources.map((s) => String(s.id) + s.status + s.segments).join(',');
    if (sig !== state.sig) {
      state.sig = sig;
      if (state.view === 'library') renderLibrary();
      updateTitle();
    }
    syncQueue();
    openIfReady();
    // A source that the last list had and this one lacks was removed elsewhere
    // (another tab, another client): say so where it is still shown.
    if (listed) {
      const ids = new Set(state.sources.map((s) => s.id));
      const gone = before.filter((s) => !ids.has(s.id)).map((s) => s.id);
      if (gone.length && forgetSources(gone)) notice('Removed from your library.');
    }
  } catch (err) {
    // The next poll tries again. Meanwhile the library, the counts and the
    // sidebar show what the engine last said, so a stopped engine is said
    // over them; a refusal is not that, and changes nothing.
    if (err && err.unreachable) engineAway();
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
  $('foot-counts').textContent = (summary && summary.evidence != null ? summary.evidence : 0) + ' passages indexed on this computer';
}

function clientBusy() {
  return (
    state.queue.some((q) => !isDone(q)) ||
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
