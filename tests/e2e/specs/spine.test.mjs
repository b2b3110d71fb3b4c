import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import { mkdtempSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import http from 'node:http';
import { launch, stopDisplay } from '../harness.mjs';

// A loopback server standing in for a basemap host: a style document and a one-pixel tile.
async function basemapHost() {
  const pixel = Buffer.from('iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAQAAAC1HAwCAAAAC0lEQVR42mNk+A8AAQUBAScY42YAAAAASUVORK5CYII=', 'base64');
  const server = http.createServer((req, res) => {
    const headers = { 'Access-Control-Allow-Origin': '*' };
    if (req.url.endsWith('.png')) res.writeHead(200, { ...headers, 'Content-Type': 'image/png' }).end(pixel);
    else res.writeHead(200, { ...headers, 'Content-Type': 'application/json' }).end('{"version":8,"sources":{},"layers":[]}');
  });
  await new Promise((r) => server.listen(0, '127.0.0.1', r));
  return { server, origin: `http://127.0.0.1:${server.address().port}` };
}

after(() => stopDisplay());

test('the window shows the embedded page and the bridge answers', async () => {
  // This test asks for an outside script on purpose: the page's policy, not the harness, blocks it.
  const app = await launch({ allowOrigins: ['https://example.invalid'] });
  try {
    const { page } = app;
    assert.equal(await page.evaluate(() => location.href), 'app://orvanta/index.html');
    assert.equal(await page.evaluate(() => document.title), 'Orvanta Desktop');
    assert.equal(await page.evaluate(() => window.bridge.App.Version()), '0.1.0');
    await page.waitForFunction(() => document.getElementById('app-version')?.textContent === '0.1.0');
    // The page's stylesheet and script came from the program itself.
    const bg = await page.evaluate(() => getComputedStyle(document.body).backgroundColor);
    assert.equal(bg, 'rgb(247, 248, 250)');

    // A bad call rejects with one line of text, and the page keeps working.
    const refused = await page.evaluate(() => window.bridge.App.NoSuchOperation().then(() => 'resolved', (e) => e));
    assert.equal(refused, 'There is no operation named "NoSuchOperation".');
    const wrongArgs = await page.evaluate(() => window.bridge.App.Version(1).then(() => 'resolved', (e) => e));
    assert.equal(wrongArgs, 'Version takes 0 arguments, not 1.');

    // Nothing outside the program's own scheme loads, and the window cannot navigate away.
    const blocked = await page.evaluate(async () => {
      const s = document.createElement('script');
      s.src = 'https://example.invalid/x.js';
      const r = new Promise((res) => {
        s.onload = () => res('loaded');
        s.onerror = () => res('blocked');
      });
      document.head.appendChild(s);
      return r;
    });
    assert.equal(blocked, 'blocked');
    await page.evaluate(() => {
      location.href = 'https://example.invalid/';
    });
    await new Promise((r) => setTimeout(r, 500));
    assert.equal(await page.evaluate(() => location.href), 'app://orvanta/index.html');
    assert.equal(await page.evaluate(() => typeof window.bridge.App.Version), 'function');
    await app.screenshot('spine-window');
  } finally {
    await app.close();
  }
});

test('dropped files arrive as one event with every path', async () => {
  const app = await launch();
  try {
    const { page } = app;
    const dir = mkdtempSync(path.join(tmpdir(), 'orvanta-drop-'));
    const files = ['a.gpkg', 'b c.geojson', 'ü.csv'].map((n) => {
      const p = path.join(dir, n);
      writeFileSync(p, 'x');
      return p;
    });
    await page.evaluate(() => {
      window.__drops = [];
      window.bridge.on('files-dropped', (paths) => window.__drops.push(paths));
    });
    await page.evaluate((paths) => window.bridge.test.drop([]).then(() => window.bridge.test.drop(paths)), files);
    await page.waitForFunction(() => window.__drops.length > 0);
    await new Promise((r) => setTimeout(r, 300));
    assert.deepEqual(await page.evaluate(() => window.__drops), [files]);
  } finally {
    await app.close();
  }
});

test('a status text holding a token arrives masked', async () => {
  const app = await launch();
  try {
    const { page } = app;
    await page.evaluate(() => {
      window.__status = [];
      window.bridge.on('status', (m) => window.__status.push(m));
    });
    const prefix = process.env.ORVANTA_TOKEN_PREFIX || 'orv_';
    const token = prefix + 'a'.repeat(36) + '1234';
    await page.evaluate((t) => window.bridge.test.emitStatus(`Connecting with ${t} and Bearer ${t}`), token);
    await page.waitForFunction(() => window.__status.length > 0);
    const [msg] = await page.evaluate(() => window.__status);
    assert.equal(msg, `Connecting with ${prefix}${'•'.repeat(10)}1234 and Bearer ***`);
    assert.ok(!msg.includes(token));
  } finally {
    await app.close();
  }
});

test('a shell that cannot start logs one record and exits with status 1', async () => {
  const { spawnSync } = await import('node:child_process');
  const { programPath } = await import('../harness.mjs');
  const env = { ...process.env, QT_QPA_PLATFORM: 'xcb' };
  delete env.DISPLAY;
  delete env.WAYLAND_DISPLAY;
  const r = spawnSync(programPath, [], { env, encoding: 'utf8', timeout: 30000 });
  assert.equal(r.status, 1);
  const records = r.stderr.split('\n').filter((l) => l.includes('level=ERROR'));
  assert.equal(records.length, 1);
  assert.match(records[0], /^time=\S+ level=ERROR msg="Orvanta Desktop failed to start" err=".+"$/);
});

test('the policy allows the basemap addresses and workers from blob:, and nothing else', async () => {
  const allowed = await basemapHost();
  const other = await basemapHost();
  const app = await launch({
    allowOrigins: [allowed.origin, other.origin],
    env: {
      ORVANTA_BASEMAP_STYLE_URL: `${allowed.origin}/styles/positron`,
      // Entries that are not plain addresses never widen the policy.
      ORVANTA_BASEMAP_TILE_URLS: `${allowed.origin}/tiles/{z}/{x}/{y}.png * https: 'unsafe-inline'`,
    },
  });
  try {
    const { page } = app;
    const policy = await page.evaluate(() => document.querySelector('meta[http-equiv="Content-Security-Policy"]').content);
    assert.equal(policy,
      `default-src 'none'; script-src app:; style-src app:; font-src app:; img-src app: data: blob: ${allowed.origin}; ` +
      `connect-src app: ${allowed.origin}; worker-src blob:; child-src blob:; frame-src 'none'; object-src 'none'; ` +
      "base-uri 'none'; form-action 'none'");
    assert.equal(await page.evaluate(() => document.querySelector('meta[name="orvanta-basemap-style"]').content),
      `${allowed.origin}/styles/positron`);

    const outcome = await page.evaluate(async ([good, bad]) => {
      const image = (src) => new Promise((resolve) => {
        const img = new Image();
        img.onload = () => resolve('loaded');
        img.onerror = () => resolve('blocked');
        img.src = src;
      });
      const style = (url) => new Promise((resolve) => {
        const xhr = new XMLHttpRequest();
        xhr.open('GET', url);
        xhr.onload = () => resolve(xhr.status === 200 ? JSON.parse(xhr.responseText).version : xhr.status);
        xhr.onerror = () => resolve('blocked');
        try {
          xhr.send();
        } catch {
          resolve('blocked');
        }
      });
      const worker = await new Promise((resolve) => {
        const url = URL.createObjectURL(new Blob(['postMessage(6 * 7)'], { type: 'text/javascript' }));
        const w = new Worker(url);
        w.onmessage = (e) => resolve(e.data);
        w.onerror = () => resolve('blocked');
      });
      return {
        tile: await image(good + '/tiles/1/0/0.png'),
        style: await style(good + '/styles/positron'),
        otherTile: await image(bad + '/tiles/1/0/0.png'),
        otherStyle: await style(bad + '/styles/positron'),
        worker,
      };
    }, [allowed.origin, other.origin]);
    assert.deepEqual(outcome, { tile: 'loaded', style: 8, otherTile: 'blocked', otherStyle: 'blocked', worker: 42 });
  } finally {
    await app.close();
    allowed.server.close();
    other.server.close();
  }
});
