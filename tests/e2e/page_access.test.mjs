// The index page carries the connection token, so the engine serves it only to
// connections whose socket belongs to the engine's own user (or root). Another
// local account gets a plain-text 403 and so has no way to the token: the
// token-guarded routes stay closed to it.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { execFile, execFileSync } from 'node:child_process';
import { promisify } from 'node:util';
import path from 'node:path';
import { startEngine } from './helpers/engine.mjs';

const run = promisify(execFile);
const OWNER_ONLY = 'This page is served only to the account that runs Tavrinel';
const OTHER_USER = 'nobody';

// Why the other-user test cannot run here, or null when it can.
function cannotSwitchUser() {
  if (typeof process.getuid !== 'function' || process.getuid() !== 0) {
    return `the tests do not run as root, so they cannot act as the OS user "${OTHER_USER}" (runuser)`;
  }
  try {
    execFileSync('runuser', ['-u', OTHER_USER, '--', 'curl', '--version'], { stdio: 'ignore' });
  } catch (e) {
    return `runuser -u ${OTHER_USER} -- curl does not run here: ${e.message}`;
  }
  return null;
}

// curl as another OS user: status, lower-case headers and body of one request.
async function curlAs(user, url, { host, method = 'GET', headers = [] } = {}) {
  const args = ['-u', user, '--', 'curl', '-s', '-i', '--max-time', '30', '-H', `Host: ${host}`];
  if (method === 'HEAD') args.push('-I');
  else args.push('-X', method);
  for (const h of headers) args.push('-H', h);
  args.push(url);
  const { stdout } = await run('runuser', args, { encoding: 'latin1', maxBuffer: 4 * 1024 * 1024 });
  const split = stdout.indexOf('\r\n\r\n');
  const head = split < 0 ? stdout : stdout.slice(0, split);
  const [statusLine, ...lines] = head.split('\r\n');
  const fields = Object.fromEntries(lines.map((l) => {
    const colon = l.indexOf(':');
    return [l.slice(0, colon).trim().toLowerCase(), l.slice(colon + 1).trim()];
  }));
  return { status: Number(statusLine.split(' ')[1]), headers: fields, body: split < 0 ? '' : stdout.slice(split + 4) };
}

describe('the page that carries the token', () => {
  let engine;
  before(async () => { engine = await startEngine(); });
  after(async () => { await engine?.stop(); });

  test('the engine\'s own user gets the page with the token, GET and HEAD alike', async () => {
    const page = await engine.request('/', { auth: false });
    assert.equal(page.status, 200);
    assert.equal(page.headers['content-type'], 'text/html; charset=utf-8');
    assert.ok(page.text.includes(`<meta name="tavrinel-token" content="${engine.token}">`));
    assert.equal(page.headers['cache-control'], 'no-store');
    const head = await engine.request('/', { method: 'HEAD', auth: false });
    assert.equal(head.status, 200);
    assert.equal(head.headers['content-length'], String(page.body.length));
    assert.equal(head.body.length, 0);
  });

  const reason = cannotSwitchUser();
  if (reason) console.log(`# skipping the other-user test: ${reason}`);

  test(`another OS user (${OTHER_USER}) is refused the page and so every token-guarded route`, { skip: reason ?? false }, async () => {
    const host = `127.0.0.1:${engine.uiPort}`;
    const page = await curlAs(OTHER_USER, `${engine.uiUrl}/`, { host });
    assert.equal(page.status, 403);
    assert.equal(page.headers['content-type'], 'text/plain; charset=utf-8');
    assert.equal(page.body, OWNER_ONLY);
    assert.ok(!page.body.includes(engine.token));
    const head = await curlAs(OTHER_USER, `${engine.uiUrl}/`, { host, method: 'HEAD' });
    assert.equal(head.status, 403);
    assert.equal(head.body, '');

    // Nothing else of the page is given, and without the token the API and MCP stay shut.
    const connection = await curlAs(OTHER_USER, `${engine.uiUrl}/api/connection`, { host });
    assert.equal(connection.status, 401);
    const mcp = await curlAs(OTHER_USER, engine.mcpUrl, {
      host: `127.0.0.1:${engine.mcpPort}`, method: 'POST', headers: ['Content-Type: application/json'],
    });
    assert.equal(mcp.status, 401);
    await assert.rejects(
      run('runuser', ['-u', OTHER_USER, '--', 'cat', path.join(engine.dataDir, 'connection-token')]),
      /Permission denied/);

    // The fixed assets carry no secret and are still served to anyone who passes the Host check.
    const script = await curlAs(OTHER_USER, `${engine.uiUrl}/app.js`, { host });
    assert.equal(script.status, 200);

    // The engine's own user still gets the page afterwards.
    const again = await engine.request('/', { auth: false });
    assert.equal(again.status, 200);
  });
});
