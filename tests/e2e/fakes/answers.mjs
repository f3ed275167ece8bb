// Answers a hostile remote gives, for the fakes: a JSON body of a chosen size
// (declared, or chunked without a length), and a body that never ends.

// {"pad":"xxx…"}, `size` bytes in all, so that only its size is wrong.
export function paddedJson(size) {
  const frame = '{"pad":""}';
  return `{"pad":"${'x'.repeat(Math.max(0, size - frame.length))}"}`;
}

export function sendSized(res, status, size, { chunked = false } = {}) {
  const body = Buffer.from(paddedJson(size));
  const headers = { 'Content-Type': 'application/json' };
  if (!chunked) headers['Content-Length'] = String(body.length);
  res.writeHead(status, headers);
  // In pieces, so a chunked answer is really sent as many chunks.
  const piece = 64 * 1024;
  for (let at = 0; at < body.length; at += piece) res.write(body.subarray(at, at + piece));
  res.end();
}

// Chunks of JSON-looking bytes until the client goes away.
export function sendEndless(res, status = 200) {
  res.writeHead(status, { 'Content-Type': 'application/json' });
  const piece = Buffer.from('[' + '0,'.repeat(32 * 1024));
  const more = () => {
    while (!res.destroyed && res.write(piece)) { /* until the socket pushes back */ }
    if (!res.destroyed) res.once('drain', more);
  };
  res.on('close', () => res.removeAllListeners('drain'));
  more();
}
