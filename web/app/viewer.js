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
  // Bookkeeping: why the evidence list could not be fetched, which opening
  // the pending answers belong to, the frame's current address, the row that
  // playback marked last.
  listError: null,
  seq: 0,
  frameSrc: '',
  synced: undefined,
  passageSeq: 0,
  // The row last brought into the window, and where the list scrolls to show it.
  shown: null,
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

function pdfFrame() {
  const frame = el('iframe', 'pdf-frame');
  frame.title = 'Original PDF';
  return frame;
}

// Chromium's PDF display does not follow a change of the fragment alone
// (#page=N) once its document is open: the frame would go on showing the old
// page. So another page is shown by a fresh frame that opens the document at
// that page.
function loadFrame(url) {
  const old = V.frame;
  if (!old) return;
  V.frameSrc = url;
  if (!old.hasAttribute('src')) {
    old.src = url;
    return;
  }
  const frame = pdfFrame();
  frame.src = url;
  old.replaceWith(frame);
  V.frame = frame;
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
  // Whatever opens now, a source that was to open once ready no longer does.
  openWhenReady = null;
  const shown = !$('viewer').hidden && !$('viewer').classList.contains('closing');
  // A library card gives the focus back to its open button.
  const back = origin && origin.querySelector ? origin.querySelector('.lib-open') || origin : origin;
  const opener = shown ? V.opener : openerOf($('viewer'), back);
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
    listError: null,
    frameSrc: '',
    synced: undefined,
    shown: null,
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
  let failure = null;
  try {
    list = await evidenceFor(sourceId);
  } catch (err) {
    failure = err;
  }
  if (seq !== V.seq) return;
  if (failure) notice(failure.message);
  V.listError = failure ? failure.message : null;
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
    const frame = pdfFrame();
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
    scrollRowIntoView(row, false, true);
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

// The filters, for a video or recording whose list holds speech and other
// items: each offered only when the list has items for it.
function buildSegFilters() {
  const group = $('seg-filters');
  group.replaceChildren();
  if (V.kind !== 'video' && V.kind !== 'audio') return;
  if (!(V.segs.some(isSpeech) && V.segs.some((e) => !isSpeech(e)))) return;
  const offered = [['Speech', 'speech']];
  if (V.segs.some(isScreen)) offered.push(['On screen', 'screen']);
  offered.push(['All', 'all']);
  for (const [label, filter] of offered) {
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
  else list.replaceChildren(el('div', 'seg none', emptyListText()));
  const active = V.rows.find((r) => r.node.classList.contains('active'));
  if (active) scrollRowIntoView(active.node, true);
  if (!V.media && !V.matches.length && V.passage && V.segs.length) showPassage(V.segs[0]);
}

// What an empty list says: why it could not be fetched, or that the file has
// no text (a filter is offered only for a kind the list holds).
function emptyListText() {
  return V.listError || 'No extracted text for this file.';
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

// While the opening animation scales the panel, every rectangle on screen is
// scaled with it but scroll positions are not: places are measured in the
// element's own pixels.
function scaleOf(node) {
  const r = node.getBoundingClientRect();
  return r.height > 0 && node.offsetHeight > 0 ? r.height / node.offsetHeight : 1;
}

// Scrolls the list so that the row's middle is at the list's middle (never
// above the top). With `reveal` the row is also brought into the window, and
// kept there while the media above it settles (see keepShownRow).
function scrollRowIntoView(row, instant, reveal) {
  const list = $('v-list');
  const rr = row.getBoundingClientRect();
  const middle = (rr.top - list.getBoundingClientRect().top + rr.height / 2) / scaleOf(list);
  const most = Math.max(0, list.scrollHeight - list.clientHeight);
  const top = Math.min(most, Math.max(0, list.scrollTop + middle - list.clientHeight / 2));
  const behavior = instant || reduced() ? 'instant' : 'smooth';
  list.scrollTo({ top, behavior });
  if (!reveal) return;
  V.shown = { row, listTop: top };
  revealInBody(row, top - list.scrollTop, behavior);
}

// In a narrow window the viewer's body scrolls as a whole, the media above
// the evidence column, so a row in the middle of the list can still lie below
// the window's edge: the body is scrolled just enough to show the row, once
// the list has moved it by `listShift` pixels.
function revealInBody(row, listShift, behavior) {
  const body = document.querySelector('#viewer .v-body');
  if (body.scrollHeight <= body.clientHeight) return;
  const scale = scaleOf(body);
  const rr = row.getBoundingClientRect();
  const top = (rr.top - body.getBoundingClientRect().top) / scale - listShift;
  const bottom = top + rr.height / scale;
  const margin = 12;
  let delta = 0;
  if (top < margin) delta = top - margin;
  else if (bottom > body.clientHeight - margin) delta = Math.min(top - margin, bottom - body.clientHeight + margin);
  if (delta) body.scrollTo({ top: body.scrollTop + delta, behavior });
}

// What lies above the list can still grow after a row was brought into view
// (a passage's nearby items arrive, an image loads, a note is added): the row
// is shown again, until the person scrolls or points for themselves.
function keepShownRow() {
  const shown = V.shown;
  if (!shown || !shown.row.isConnected || $('viewer').hidden) return;
  revealInBody(shown.row, shown.listTop - $('v-list').scrollTop, 'instant');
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
