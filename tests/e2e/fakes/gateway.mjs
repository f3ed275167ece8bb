// A stand-in for the cloud gateway's device protocol on loopback:
//   GET  /device/poll     -> the next queued poll answer, or
//                            {"approvals": [...], "request": <next queued request>}
//   POST /device/result   -> logged; 204
//   POST /device/approve  -> logged; the approval leaves the list; JSON answer
//   POST /device/revoke   -> logged; 200 {"revoked": n}
// Every request must carry "Authorization: Bearer <deviceToken>" (401 otherwise).
// Fault switches per route replace the normal answer: a status, a body (or an
// empty one), a redirect, a delay before answering, a body of a given size,
// one without end, or an answer held back until the test lets it go.
import { sendEndless, sendSized } from './answers.mjs';
import { send, startLoopbackServer } from './loopback_server.mjs';

export const DEFAULT_DEVICE_TOKEN = 'device-token-0123456789abcdefghijklmnopqrstuvwxyz';

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

export async function startFakeGateway({ deviceToken = DEFAULT_DEVICE_TOKEN, approvals = [] } = {}) {
  const gateway = {
    deviceToken,
    approvals: [...approvals],
    // Every request as received: { method, path, authorization, contentType, body, at }.
    log: [],
    // Relayed requests waiting for a poll: { id, body }.
    queue: [],
    // Whole poll answers (any JSON value) used before the normal one.
    pollAnswers: [],
    // route name ('poll', 'result', 'approve', 'revoke') -> fault
    //   { status, body (string; '' for none), redirect (Location), delayMs, times,
    //     size (a JSON body of that many bytes), chunked (with size: no length),
    //     endless (a body without end), hold (answer only at releaseHeld(), or
    //     after holdMs, 20 s by default) }
    faults: {},
    // Requests held back now, and the most ever held at once.
    holding: 0,
    mostHeld: 0,
    releases: [],
    results: [],
    approved: [],
    revocations: 0,
    waiters: [],
  };

  const notify = () => {
    for (const w of [...gateway.waiters]) {
      if (w.check()) {
        gateway.waiters.splice(gateway.waiters.indexOf(w), 1);
        w.resolve();
      }
    }
  };

  // A fault applies `times` times (forever when absent).
  const takeFault = (route) => {
    const fault = gateway.faults[route];
    if (!fault) return null;
    if (fault.times !== undefined) {
      fault.times -= 1;
      if (fault.times <= 0) delete gateway.faults[route];
    }
    return fault;
  };

  const routes = {
    'GET /device/poll': 'poll',
    'POST /device/result': 'result',
    'POST /device/approve': 'approve',
    'POST /device/revoke': 'revoke',
  };

  const server = await startLoopbackServer(gateway.log, async (req, res, entry) => {
    const { body, path } = entry;
    notify();

    const route = routes[`${req.method} ${path}`];
    if (!route) return send(res, 404, { error: 'no such route' });
    if (entry.authorization !== `Bearer ${gateway.deviceToken}`) return send(res, 401, { error: 'unknown device' });

    const fault = takeFault(route);
    if (fault?.delayMs) await sleep(fault.delayMs);
    if (fault?.hold) {
      gateway.holding += 1;
      gateway.mostHeld = Math.max(gateway.mostHeld, gateway.holding);
      notify();
      await new Promise((resolve) => {
        const timer = setTimeout(resolve, fault.holdMs ?? 20000);
        gateway.releases.push(() => { clearTimeout(timer); resolve(); });
      });
      gateway.holding -= 1;
      notify();
    }
    if (fault?.size !== undefined) return sendSized(res, fault.status ?? 200, fault.size, fault);
    if (fault?.endless) return sendEndless(res, fault.status ?? 200);
    if (fault && (fault.status !== undefined || fault.body !== undefined || fault.redirect !== undefined)) {
      const headers = fault.redirect ? { Location: fault.redirect } : {};
      return send(res, fault.status ?? (fault.redirect ? 302 : 200), fault.body ?? '', headers);
    }

    switch (route) {
      case 'poll': {
        if (gateway.pollAnswers.length) return send(res, 200, JSON.stringify(gateway.pollAnswers.shift()));
        const answer = { approvals: gateway.approvals };
        if (gateway.queue.length) answer.request = gateway.queue.shift();
        return send(res, 200, answer);
      }
      case 'result':
        gateway.results.push(JSON.parse(body));
        notify();
        return send(res, 204);
      case 'approve': {
        const decision = JSON.parse(body);
        gateway.approved.push(decision);
        gateway.approvals = gateway.approvals.filter((a) => a.uid !== decision.uid);
        return send(res, 200, { uid: decision.uid, status: decision.allow ? 'approved' : 'denied' });
      }
      case 'revoke':
        gateway.revocations += 1;
        return send(res, 200, { revoked: gateway.revocations });
      default:
        return send(res, 404);
    }
  });
  const { port } = server;

  return Object.assign(gateway, {
    port,
    baseUrl: server.baseUrl,
    // The cloud-device.json text that points the engine here.
    configText(base = `http://127.0.0.1:${port}`, token = deviceToken) {
      return JSON.stringify({ base_url: base, device_token: token });
    },
    // Queues one relayed MCP message under the gateway's request id.
    relay(id, rpcBody) {
      const request = { id };
      if (rpcBody !== undefined) request.body = rpcBody;
      gateway.queue.push(request);
    },
    // Lets every held request go.
    releaseHeld() {
      for (const release of gateway.releases.splice(0)) release();
    },
    setFault(route, fault) {
      if (fault) gateway.faults[route] = { ...fault };
      else delete gateway.faults[route];
    },
    requests(path) {
      return gateway.log.filter((e) => e.path === path);
    },
    // Resolves once `check()` holds (checked at every request and result).
    waitFor(check, timeoutMs = 10000, what = 'gateway condition') {
      if (check()) return Promise.resolve();
      return new Promise((resolve, reject) => {
        const waiter = { check, resolve };
        gateway.waiters.push(waiter);
        setTimeout(() => {
          const i = gateway.waiters.indexOf(waiter);
          if (i >= 0) {
            gateway.waiters.splice(i, 1);
            reject(new Error(`timed out waiting for ${what}`));
          }
        }, timeoutMs);
      });
    },
    // Resolves with the result posted for gateway request id `id`.
    async resultFor(id, timeoutMs = 10000) {
      await gateway.waitFor(() => gateway.results.some((r) => r.id === id), timeoutMs, `result ${id}`);
      return gateway.results.find((r) => r.id === id);
    },
    close() {
      gateway.releaseHeld();
      return server.close();
    },
  });
}
