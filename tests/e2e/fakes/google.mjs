// A stand-in for Google's OAuth 2.0 token endpoint and OpenID Connect userinfo
// on loopback. The authorization step is only a URL: a test "approves" a
// challenge with authorize(), which returns the code Google would have put in
// the redirect. The token endpoint checks the form fields, their order, the
// client and that S256(code_verifier) equals the approved challenge; userinfo
// checks the bearer access token it handed out.
import { createHash, randomBytes } from 'node:crypto';

import { sendEndless, sendSized } from './answers.mjs';
import { send, startLoopbackServer } from './loopback_server.mjs';

export const CLIENT_ID = '123456-test.apps.googleusercontent.com';
export const CLIENT_SECRET = 'test-client-secret';

const TOKEN_FIELDS = ['client_id', 'client_secret', 'code', 'code_verifier', 'grant_type', 'redirect_uri'];

export function s256(verifier) {
  return createHash('sha256').update(verifier, 'ascii').digest('base64url');
}

export async function startFakeGoogle({ clientId = CLIENT_ID, clientSecret = CLIENT_SECRET } = {}) {
  const google = {
    codes: new Map(), // code -> { challenge, redirectUri }
    tokens: new Set(),
    log: [], // { method, path, authorization, contentType, body, at, problem }
    userinfo: { sub: '1098765', email: 'ada@example.com', email_verified: true, name: 'Ada Lovelace' },
    // Replace the token answer: { status, body } (body a string), or
    // { size } (a JSON body of that many bytes) or { endless: true }.
    tokenAnswer: null,
    // Replace the userinfo answer, the same way.
    userinfoAnswer: null,
  };

  const answerWith = (res, answer) => {
    if (answer.size !== undefined) return sendSized(res, answer.status ?? 200, answer.size);
    if (answer.endless) return sendEndless(res, answer.status ?? 200);
    return send(res, answer.status ?? 200, answer.body ?? '');
  };

  const checkTokenForm = (body, contentType) => {
    if (contentType !== 'application/x-www-form-urlencoded') return `content type ${contentType}`;
    const pairs = body.split('&').map((p) => p.split('=')[0]);
    if (pairs.join(',') !== TOKEN_FIELDS.join(',')) return `fields ${pairs.join(',')}`;
    const form = new URLSearchParams(body);
    if (form.get('client_id') !== clientId || form.get('client_secret') !== clientSecret) return 'client';
    if (form.get('grant_type') !== 'authorization_code') return 'grant_type';
    const issued = google.codes.get(form.get('code'));
    if (!issued) return 'unknown code';
    if (issued.redirectUri !== form.get('redirect_uri')) return 'redirect_uri';
    if (s256(form.get('code_verifier')) !== issued.challenge) return 'code_verifier';
    google.codes.delete(form.get('code'));
    return null;
  };

  const server = await startLoopbackServer(google.log, async (req, res, entry) => {
    const { body, path } = entry;
    entry.problem = null;

    if (req.method === 'POST' && path === '/token') {
      entry.problem = checkTokenForm(body, entry.contentType);
      if (entry.problem) return send(res, 400, { error: 'invalid_grant', error_description: entry.problem });
      if (google.tokenAnswer) return answerWith(res, google.tokenAnswer);
      const accessToken = `ya29.${randomBytes(12).toString('hex')}`;
      google.tokens.add(accessToken);
      return send(res, 200, { access_token: accessToken, expires_in: 3599, token_type: 'Bearer', id_token: 'x.y.z' });
    }
    if (req.method === 'GET' && path === '/v1/userinfo') {
      const bearer = (entry.authorization ?? '').replace(/^Bearer /, '');
      if (!google.tokens.has(bearer)) {
        entry.problem = 'bearer';
        return send(res, 401, { error: 'invalid_token' });
      }
      if (google.userinfoAnswer) return answerWith(res, google.userinfoAnswer);
      return send(res, 200, google.userinfo);
    }
    return send(res, 404, { error: 'not found' });
  });
  const { port } = server;

  return Object.assign(google, {
    port,
    baseUrl: server.baseUrl,
    // The engine's environment that sends its token and userinfo requests here.
    env() {
      return {
        TAVRINEL_GOOGLE_AUTH_BASE: `http://127.0.0.1:${port}`,
        TAVRINEL_GOOGLE_TOKEN_BASE: `http://127.0.0.1:${port}`,
        TAVRINEL_GOOGLE_USERINFO_BASE: `http://127.0.0.1:${port}`,
      };
    },
    clientFileText() {
      return JSON.stringify({ installed: { client_id: clientId, client_secret: clientSecret, project_id: 'p' } });
    },
    // What the consent page does: approves the authorization URL's challenge
    // and returns the code and state the redirect would carry.
    authorize(authorizationUrl) {
      const url = new URL(authorizationUrl);
      const code = `4/0A${randomBytes(8).toString('hex')}`;
      google.codes.set(code, {
        challenge: url.searchParams.get('code_challenge'),
        redirectUri: url.searchParams.get('redirect_uri'),
      });
      return { code, state: url.searchParams.get('state') };
    },
    close() {
      return server.close();
    },
  });
}
