/* ------------------------------------------------------------------ */
/* Settings, account, connection, limits and welcome                    */
/* ------------------------------------------------------------------ */

function accountOf(value) {
  return value && typeof value === 'object' && !Array.isArray(value) ? value : null;
}

// A status that cannot be read counts as not configured and signed out;
// `error` keeps why, so the settings do not blame the build for it.
async function accountInfo() {
  try {
    const r = await api('account/status');
    return { configured: !!(r && r.configured === true), account: accountOf(r && r.account), error: null };
  } catch (err) {
    return { configured: false, account: null, error: err.message };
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
  const name = account ? accountName(account) : 'Guest on this computer';
  $('set-name').textContent = name;
  $('set-avatar').textContent = name ? Array.from(name)[0].toUpperCase() : '?';
  $('set-sub').textContent = account
    ? String(account.email == null ? '' : account.email)
    : info.error
      ? info.error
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

// The control that each step of the tour offers first.
const WL_FIRST = ['wl-local', 'wl-files', 'wl-connect'];

function wlGo(step) {
  const s = Math.max(0, Math.min(2, Number(step) || 0));
  wlStep = s;
  for (const block of document.querySelectorAll('#welcome .wl-step')) block.hidden = Number(block.dataset.step) !== s;
  [...$('wl-dots').children].forEach((dot, i) => dot.classList.toggle('on', i <= s));
  $('wl-back').hidden = s === 0;
  $('wl-next').hidden = s === 0 || s === 2;
  $('wl-skip').textContent = s === 2 ? 'Finish' : 'Skip for now';
  // A step hides controls of the one before ("Continue without an account",
  // "Next"): a focus left on one of them moves to this step's first control.
  const tour = $('welcome');
  if (!tour.hidden && !(tour.contains(document.activeElement) && canFocus(document.activeElement))) $(WL_FIRST[s]).focus();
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
