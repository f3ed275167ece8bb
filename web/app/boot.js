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
