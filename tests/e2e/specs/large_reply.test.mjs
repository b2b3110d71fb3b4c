// Large results in the real window: a data preview of a few MiB reaches the page whole and equal
// to the server's reply (rows in order, the record's keys in order), two at once both arrive, and
// a result address that was not handed out is refused.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { launch, stopDisplay, startTestServer } from '../harness.mjs';

const prefix = process.env.ORVANTA_TOKEN_PREFIX || 'orv_';
const token = prefix + '0123456789abcdef0123456789abcdef01234567';
const scratch = mkdtempSync(path.join(tmpdir(), 'orvanta-large-reply-'));
let server;
let serverURL;

before(async () => {
  // Every data preview of this server is a 2 MiB document.
  ({ proc: server, url: serverURL } = await startTestServer(token, [], { env: { ORVANTA_TEST_PREVIEW_MIB: '2' } }));
});

after(() => {
  server?.kill('SIGTERM');
  stopDisplay();
  rmSync(scratch, { recursive: true, force: true });
});

test('a large data preview reaches the page whole; unknown result addresses are refused', async () => {
  const file = path.join(scratch, 'one.geojson');
  writeFileSync(file, JSON.stringify({ type: 'FeatureCollection', features: [{ type: 'Feature', properties: { n: 1 }, geometry: { type: 'Point', coordinates: [8, 47] } }] }));
  const app = await launch();
  try {
    const { page } = app;
    await page.evaluate(([u, t]) => window.bridge.App.Connect(u, t), [serverURL, token]);
    const ws = await page.evaluate((p) => window.bridge.App.UploadWorkspace(p), file);
    const layer = ws.layers[0].name;
    const cfg = path.join(scratch, 'curl.cfg');
    writeFileSync(cfg, `header = "Authorization: Bearer ${token}"\n`, { mode: 0o600 });
    const expected = JSON.parse(execFileSync('curl', ['-sS', '-f', '-K', cfg, `${serverURL}/api/v1/workspaces/${ws.id}/data-preview?layer=${encodeURIComponent(layer)}&limit=100`], { maxBuffer: 1 << 26 }).toString('utf8'));

    // Two at once, beside a small call that still goes through the channel.
    const [a, b, session] = await page.evaluate((name) => Promise.all([window.bridge.App.DataPreview(name), window.bridge.App.DataPreview(name), window.bridge.App.GetSession()]), layer);
    assert.ok(expected.rows.length > 5000, `only ${expected.rows.length} rows`);
    for (const got of [a, b]) {
      assert.deepEqual(got.rows, expected.rows);
      assert.deepEqual(got.fields, expected.fields);
      assert.equal(got.crs, 'EPSG:4326');
      assert.deepEqual(Object.keys(got), ['workspace_id', 'layer', 'fields', 'has_geometry', 'geometry_type', 'crs', 'row_count', 'preview_row_count', 'limit', 'truncated', 'rows']);
    }
    assert.equal(session.workspace.id, ws.id);

    // An address that was never handed out is refused.
    const reads = await page.evaluate(() =>
      Promise.all(['app://orvanta/reply/', 'app://orvanta/reply/00000000-0000-0000-0000-000000000000'].map((u) => new Promise((resolve) => {
        const r = new XMLHttpRequest();
        r.open('GET', u);
        r.onload = () => resolve(`status ${r.status}`);
        r.onerror = () => resolve('failed');
        r.send();
      }))));
    assert.deepEqual(reads, ['failed', 'failed']);
  } finally {
    await app.close();
  }
});
