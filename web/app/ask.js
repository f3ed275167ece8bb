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
      // A match on speech or sound has no picture of its own (a transcript has
      // no artifact, an audio clip is a WAV): its card shows the frame nearest
      // its time. One on text, without a time, shows the source's first frames.
      const at = isPicture(m) || m.start == null ? undefined : Number(m.start);
      card.append(makeThumb(kind, m.source_id, isPicture(m) || at !== undefined ? m.id : undefined, true, at));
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
// thumbnail, their answer cards, and a viewer or a removal dialog shown on one
// of them. Answers whether it closed either.
function forgetSources(ids) {
  for (const id of ids) {
    state.gone.add(id);
    forgetEvidence(id);
  }
  for (const card of document.querySelectorAll('#thread .card')) {
    if (state.gone.has(card.dataset.source)) markRemoved(card);
  }
  const closedDialog = closeConfirmOnGone();
  const viewer = $('viewer');
  if (viewer.hidden || viewer.classList.contains('closing') || !state.gone.has(V.src)) return closedDialog;
  closeViewer();
  return true;
}

function autosize() {
  const input = $('composer-input');
  input.style.height = 'auto';
  input.style.height = Math.min(160, input.scrollHeight) + 'px';
  $('composer').classList.toggle('ready', input.value.trim() !== '');
}
