/* ------------------------------------------------------------------ */
/* Thumbnails and evidence lists                                        */
/* ------------------------------------------------------------------ */

// The items whose artifact is a picture, which a video's thumbnail is taken
// from: its audio clips (WAV files) and text items are not.
function isPicture(ev) {
  return isScreen(ev) || /page/i.test(String((ev && ev.kind) || ''));
}

// A source's evidence list, one request shared by every card and the viewer
// while it is on its way. It is kept only when the source was ready when it
// was asked for: before that the engine shows none of its items, and a failed
// request says nothing of the source. A refresh that sees the source's status
// or passage count change forgets it too (forgetEvidence).
function evidenceFor(sourceId) {
  if (state.ev.has(sourceId)) return state.ev.get(sourceId);
  const ready = (srcById(sourceId) || {}).status === 'ready';
  const promise = api('sources/' + encodeURIComponent(sourceId) + '/evidence').then((list) => (Array.isArray(list) ? list : []));
  state.ev.set(sourceId, promise);
  const drop = () => dropEntry(state.ev, sourceId, promise);
  promise.then(ready ? null : drop, drop);
  return promise;
}

// Removes a cache entry, unless another has taken its place meanwhile.
function dropEntry(cache, key, promise) {
  if (cache.get(key) === promise) cache.delete(key);
}

// Forgets what is cached of a source's evidence: its list and its thumbnail.
function forgetEvidence(sourceId) {
  state.ev.delete(sourceId);
  state.thumbs.delete(sourceId);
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

// `evidenceId` names the item the thumbnail is for (its cache key). A picture
// item's own artifact is tried first; for an item without a picture, `at` is
// its time, and the source's frames nearest that time are tried instead.
function thumbFor(sourceId, kind, evidenceId, at) {
  const key = evidenceId || sourceId;
  if (state.thumbs.has(key)) return state.thumbs.get(key);
  // The engine serves a source's media only once it is ready (a match is):
  // until then an image's card keeps its icon, and asks again when a refresh
  // finds the source ready and redraws it.
  if (kind === 'image' && !evidenceId && (srcById(sourceId) || {}).status !== 'ready') return Promise.resolve(null);
  let promise;
  if (kind === 'image') promise = Promise.resolve(mediaUrl(sourceId));
  else if (kind !== 'video') promise = Promise.resolve(null);
  else {
    promise = videoThumb(sourceId, at == null ? evidenceId : undefined, at).catch(() => null);
    // Without a picture the source was still being indexed, a request failed
    // or it has none: the next card asks again, from the evidence list that
    // is kept once the source is ready.
    promise.then((url) => {
      if (!url) dropEntry(state.thumbs, key, promise);
    });
  }
  state.thumbs.set(key, promise);
  return promise;
}

// The first picture of a video that can be fetched: the given item's own,
// then at most three of the source's, nearest `at` first when it is given.
async function videoThumb(sourceId, pictureId, at) {
  await acquireThumbSlot();
  try {
    if (pictureId) {
      try {
        return await blobFor(artifactPath(pictureId));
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
    for (const item of nearestFirst(list.filter(isPicture), at).slice(0, 3)) {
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
}

// Items by their distance from the time `at` (equally near ones, and all of
// them when no time is given, in list order; items without a time last).
function nearestFirst(items, at) {
  if (at == null) return items;
  const distance = (ev) => (ev.start == null ? Infinity : Math.abs(Number(ev.start) - at));
  return items
    .map((ev, i) => [ev, i])
    .sort((a, b) => distance(a[0]) - distance(b[0]) || a[1] - b[1])
    .map(([ev]) => ev);
}

function kindIcon(kind) {
  return icon(Object.prototype.hasOwnProperty.call(KIND_LABEL, kind) ? kind : 'document');
}

function makeThumb(kind, sourceId, evidenceId, playBadge, at) {
  const thumb = el('div', 'thumb');
  const glyph = kindIcon(kind);
  thumb.append(glyph);
  if (kind === 'video' || kind === 'image') {
    thumbFor(sourceId, kind, evidenceId, at).then((url) => {
      if (!url) return;
      const img = el('img');
      img.alt = '';
      img.addEventListener('load', () => img.classList.add('in'));
      img.addEventListener('error', () => img.remove());
      img.src = url;
      // Over the icon and under the play badge, which is drawn after it.
      glyph.after(img);
    });
  }
  if (playBadge && (kind === 'video' || kind === 'audio')) {
    const badge = el('span', 'play');
    badge.append(icon('play'));
    thumb.append(badge);
  }
  return thumb;
}
