// A loopback proxy in front of the test server that a test can turn against the program: refuse
// every call as the server does for a revoked token, fail the next call to a path, hold the next
// answer for a path back for a while, or pace the bodies of calls to a path.
import http from 'node:http';
import { Transform } from 'node:stream';

// Lets about `bytesPerSecond` through, a tenth of a second's worth at a time.
function paced(bytesPerSecond) {
  const slice = Math.max(1, Math.floor(bytesPerSecond / 10));
  const stream = new Transform({
    transform(chunk, _encoding, done) {
      const parts = [];
      for (let i = 0; i < chunk.length; i += slice) parts.push(chunk.subarray(i, i + slice));
      const next = () => {
        const part = parts.shift();
        if (!part) return done();
        this.push(part);
        setTimeout(next, (part.length / bytesPerSecond) * 1000);
      };
      next();
    },
  });
  // A side that hangs up ends the pacing; that is no failure of the proxy.
  stream.on('error', () => {});
  return stream;
}

export async function startProxy(targetURL) {
  const target = new URL(targetURL);
  const state = { refuse: false, failNext: null, failMessage: '', delayNext: null, delayMs: 0, pace: null, paceRate: 0, seen: [], answered: [] };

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
    const rate = state.pace && state.pace.test(req.url) ? state.paceRate : 0;
    const forward = () => {
      const upstream = http.request(
        { host: target.hostname, port: target.port, path: req.url, method: req.method, headers: req.headers },
        (answer) => {
          state.answered.push(`${req.method} ${req.url} ${answer.statusCode}`);
          res.writeHead(answer.statusCode, answer.headers);
          (rate ? answer.pipe(paced(rate)) : answer).pipe(res);
        },
      );
      upstream.on('error', () => {
        if (!res.headersSent) reply(res, 502, 'bad_gateway', 'The test server did not answer.');
      });
      // A program that hangs up mid-way hangs up on the server too.
      res.on('close', () => {
        if (!res.writableFinished) upstream.destroy();
      });
      (rate ? req.pipe(paced(rate)) : req).pipe(upstream);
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
    // Paces the request and reply bodies of every later call to a matching path (null: none).
    pace(pathPattern, bytesPerSecond) {
      state.pace = pathPattern;
      state.paceRate = bytesPerSecond;
    },
    // Every request so far, as "METHOD path".
    requests: () => [...state.seen],
    // Every answer of the test server so far, as "METHOD path status".
    answers: () => [...state.answered],
    close: () => new Promise((resolve) => server.close(resolve)),
  };
}
