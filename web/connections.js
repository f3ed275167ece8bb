// Tavrinel connection dialog: cloud relay state and assistant approvals,
// Google sign-in, the local runtime and its media tools. Uses $, el, api,
// notice and openTab from app.js. Every text from the engine or the gateway
// (codes, client names, redirect addresses, notes) is shown as plain text.
'use strict';

let connectionsTimer = 0;

function approvalCard(item) {
  const card = el('div', 'approval-card');
  card.append(
    el('div', 'approval-code', item.code),
    el('div', 'approval-client', item.client_name),
    el('small', 'approval-uri', item.redirect_uri),
    el('p', 'small-note', 'Approve only if this code matches the connection you just started in your assistant.'),
  );
  const actions = el('div', 'approval-actions');
  for (const [label, allow] of [
    ['Approve this connection', true],
    ['Deny', false],
  ]) {
    const button = el('button', 'secondary-button', label);
    button.type = 'button';
    button.addEventListener('click', async () => {
      button.disabled = true;
      try {
        await api('cloud/approve', {
          method: 'POST',
          headers: { 'Content-Type': 'application/json' },
          body: JSON.stringify({ uid: item.uid, allow }),
        });
        card.replaceChildren(
          el('p', 'approval-done', allow ? 'Approved. Return to the browser and choose Continue after approval.' : 'Connection denied.'),
        );
      } catch (err) {
        notice(err.message);
        button.disabled = false;
      }
    });
    actions.append(button);
  }
  card.append(actions);
  return card;
}

function renderApprovals(approvals) {
  const host = $('pending-approvals');
  host.replaceChildren();
  // Only a list draws cards: a string, null or any other value draws none.
  if (!Array.isArray(approvals)) return;
  for (const item of approvals) {
    if (item && typeof item === 'object') host.append(approvalCard(item));
  }
}

function renderRuntime(runtime) {
  const setup = runtime && runtime.setup && typeof runtime.setup === 'object' ? runtime.setup : {};
  $('runtime-badge').textContent = setup.status == null ? '' : String(setup.status);
  $('runtime-status').textContent =
    setup.note != null && setup.note !== ''
      ? String(setup.note)
      : 'The app runs inference locally. Use setup when the runtime or models are not installed.';
  $('runtime-setup').disabled = setup.running === true;
  const tools = runtime && runtime.tools && typeof runtime.tools === 'object' ? runtime.tools : {};
  $('runtime-tools').replaceChildren(
    ...Object.keys(tools).map((name) =>
      tools[name] ? el('span', 'available', '✓ ' + name) : el('span', 'missing', '○ ' + name),
    ),
  );
}

function renderAccountCard(status) {
  const account = status && status.account && typeof status.account === 'object' && !Array.isArray(status.account) ? status.account : null;
  const configured = !!(status && status.configured === true);
  $('account-status').textContent = account
    ? 'Signed in as ' + String(account.email == null ? '' : account.email)
    : configured
      ? 'Google desktop client configured. Sign in to identify this app.'
      : 'No Google desktop client is configured in this build.';
  $('google-signin').disabled = !configured;
  $('google-signin').hidden = !!account;
  $('google-signout').hidden = !account;
}

async function refreshConnections() {
  try {
    const [cloud, account, runtime] = await Promise.all([api('cloud/status'), api('account/status'), api('runtime/status')]);
    const relay = cloud && cloud.relay && typeof cloud.relay === 'object' ? cloud.relay : {};
    const online = relay.connected === true;
    const badge = $('cloud-badge');
    badge.textContent = online ? 'Computer connected' : cloud && cloud.configured === true ? 'Gateway unreachable' : 'Device not paired';
    badge.classList.toggle('offline', !online);
    renderApprovals(relay.approvals);
    renderAccountCard(account);
    renderRuntime(runtime);
  } catch (err) {
    $('cloud-badge').textContent = 'Check connection';
    notice(err.message);
  } finally {
    clearTimeout(connectionsTimer);
    connectionsTimer = 0;
    if ($('connection-dialog').open) connectionsTimer = setTimeout(refreshConnections, 5000);
  }
}

function wireConnections() {
  $('google-signin').addEventListener('click', async () => {
    try {
      const r = await api('account/login', { method: 'POST' });
      if (r && r.browser_opened === false) openTab(r.authorization_url);
      notice('Complete Google sign-in in your system browser, then return to Tavrinel.');
    } catch (err) {
      notice(err.message);
    }
  });
  $('google-signout').addEventListener('click', async () => {
    try {
      await api('account/logout', { method: 'POST' });
    } catch (err) {
      notice(err.message);
    }
    refreshConnections();
  });
  $('runtime-setup').addEventListener('click', async () => {
    try {
      await api('runtime/setup', { method: 'POST' });
    } catch (err) {
      notice(err.message);
    }
    refreshConnections();
  });
  $('revoke-assistants').addEventListener('click', async () => {
    if (!window.confirm('Revoke all assistant connections to this personal library? You can reconnect later.')) return;
    try {
      await api('cloud/revoke', { method: 'POST' });
      notice('Assistant grants revoked. Local files and search are unchanged.');
    } catch (err) {
      notice(err.message);
    }
    refreshConnections();
  });
}

wireConnections();
