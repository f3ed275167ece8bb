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
    card.dataset.source = String(s.id);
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
      openWhenReady = null;
      if (s.status === 'failed') notice('This file failed to index. Remove it and add it again.');
      else if (s.status !== 'ready') {
        openWhenReady = s.id;
        notice('Still indexing. It opens as soon as it is ready.');
      } else openViewer(s.id, s.title, s.kind, [], undefined, [], card);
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

// The source last clicked while it was still being indexed. The notice then
// promises that it opens as soon as it is ready, and so it does, unless the
// person has since opened something else, left the library or removed it.
let openWhenReady = null;

// Keeps that promise once a refresh finds the source ready; one that failed or
// left the library drops it. While a dialog or the tour lies above the
// library, the viewer waits for the next refresh.
function openIfReady() {
  if (!openWhenReady) return;
  const s = srcById(openWhenReady);
  if (state.view !== 'library' || !s || s.status === 'failed' || s.status === 'deleted' || state.gone.has(s.id)) {
    openWhenReady = null;
    return;
  }
  if (s.status !== 'ready' || document.querySelector('dialog:modal') || !$('welcome').hidden) return;
  const card = [...$('lib-grid').children].find((c) => c.dataset.source === String(s.id)) || null;
  openViewer(s.id, s.title, s.kind, [], undefined, [], card);
}

let confirmPending = null;
let confirmSource = null;
function confirmRemove(source) {
  const dialog = $('confirm-dialog');
  confirmSource = source.id;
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

// Closes the removal dialog when the source it asks about has left the
// library (removed in another tab or client); answers whether it did.
function closeConfirmOnGone() {
  const dialog = $('confirm-dialog');
  if (!dialog.open || !state.gone.has(confirmSource)) return false;
  dialog.close();
  return true;
}
