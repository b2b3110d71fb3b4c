// A loopback proxy in front of the test server that a test can turn against the program: refuse
// every call as the server does for a revoked token, fail the next call to a path, or hold the
// next answer for a path back for a while.
import http from 'node:http';

export async function startProxy(targetURL) {
  const target = new URL(targetURL);
  const state = { refuse: false, failNext: null, failMessage: '', delayNext: null, delayMs: 0, seen: [] };

  const reply = (res, status, code, message) => {
    res.writeHead(status, { 'Content-Type': 'application/json' });
    res.end(JSON.stringify({ error: { code, message } }));
  };

  const server = http.createServer((req, res) => {
    state.seen.push(`${req.method} ${req.url}`);
    if (state.refuse && req.url.startsWith('/api/')) {
      req.resume();
      return reply(res, 401, 'unauthorized', 'The token is not valid.');
    }
    if (state.failNext && state.failNext.test(req.url)) {
      state.failNext = null;
      req.resume();
      return reply(res, 500, 'internal_error', state.failMessage || 'The conversion failed on the server.');
    }
    let delay = 0;
    if (state.delayNext && state.delayNext.test(req.url)) {
      state.delayNext = null;
      delay = state.delayMs;
    }
    const forward = () => {
      const upstream = http.request(
        { host: target.hostname, port: target.port, path: req.url, method: req.method, headers: req.headers },
        (answer) => {
          res.writeHead(answer.statusCode, answer.headers);
          answer.pipe(res);
        },
      );
      upstream.on('error', () => reply(res, 502, 'bad_gateway', 'The test server did not answer.'));
      req.pipe(upstream);
    };
    if (delay > 0) {
      req.pause();
      setTimeout(forward, delay);
    } else forward();
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  return {
    url: `http://127.0.0.1:${server.address().port}`,
    refuseAll(on) {
      state.refuse = on;
    },
    failNext(pathPattern, message = '') {
      state.failNext = pathPattern;
      state.failMessage = message;
    },
    delayNext(pathPattern, ms) {
      state.delayNext = pathPattern;
      state.delayMs = ms;
    },
    // Every request so far, as "METHOD path".
    requests: () => [...state.seen],
    close: () => new Promise((resolve) => server.close(resolve)),
  };
}
