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
  on('add-button', 'click', (e) => {
    e.stopPropagation();
    setMenu(menu.hidden, 'first');
  });
  on('add-button', 'keydown', menuButtonKeys);
  on('add-menu', 'keydown', menuKeys);
  document.addEventListener('click', (e) => {
    if (!menu.hidden && !menu.contains(e.target)) setMenu(false);
  });
  const pickFiles = () => $('file-input').click();
  const pickFolder = () => $('folder-input').click();
  // Choosing an item closes the menu and gives the focus back to its button.
  for (const [id, pick] of [['pick-files', pickFiles], ['pick-folder', pickFolder]]) {
    on(id, 'click', () => {
      setMenu(false);
      $('add-button').focus();
      pick();
    });
  }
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
  document.addEventListener('click', dismissIngest);
  on('clear-queue', 'click', () => {
    state.queue = state.queue.filter((q) => {
      const done = isDone(q);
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

  // A row brought into the window stays there while the media above it
  // settles, until the person scrolls, points or presses a key in the viewer.
  new ResizeObserver(keepShownRow).observe($('v-media'));
  for (const type of ['wheel', 'touchstart', 'pointerdown', 'keydown']) {
    $('viewer').addEventListener(type, () => { V.shown = null; }, { passive: true });
  }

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
    if (e.key === 'Escape') escapeTopmost(e);
    else viewerKeys(e);
  });
}
