/* ------------------------------------------------------------------ */
/* Thumbnails and evidence lists                                        */
/* ------------------------------------------------------------------ */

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
