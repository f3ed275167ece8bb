// What the fake remote services share: an HTTP server on a free loopback port
// that reads each request whole, logs it, and answers JSON.
import http from 'node:http';

export function readBody(req) {
  return new Promise((resolve, reject) => {
    const chunks = [];
    req.on('data', (c) => chunks.push(c));
    req.on('end', () => resolve(Buffer.concat(chunks).toString('utf8')));
    req.on('error', reject);
  });
}

// A JSON answer: `body` as it is when a string, else its JSON text; no body
// and no content type when it is empty.
export function send(res, status, body, headers = {}) {
  const text = body === undefined ? '' : typeof body === 'string' ? body : JSON.stringify(body);
  const h = { ...headers };
  if (text !== '' && !Object.keys(h).some((k) => k.toLowerCase() === 'content-type')) {
    h['Content-Type'] = 'application/json';
  }
  res.writeHead(status, h);
  res.end(text);
}

// Starts a server whose `answer(req, res, entry)` runs once the body is in;
// `entry` ({ method, path, authorization, contentType, body, at }) has been
// pushed onto `log` already. Resolves with its port, base URL and close().
export async function startLoopbackServer(log, answer) {
  const server = http.createServer(async (req, res) => {
    const body = await readBody(req);
    const entry = {
      method: req.method,
      path: req.url.split('?')[0],
      authorization: req.headers.authorization ?? null,
      contentType: req.headers['content-type'] ?? null,
      body,
      at: Date.now(),
    };
    log.push(entry);
    await answer(req, res, entry);
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  const { port } = server.address();
  return {
    port,
    baseUrl: `http://127.0.0.1:${port}`,
    close() {
      server.closeAllConnections?.();
      return new Promise((resolve) => server.close(resolve));
    },
  };
}
