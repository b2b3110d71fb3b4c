// The AI Assistant and the Synchronization tab against the real window: a draft generated, one
// generation cancelled while the server holds it (the page is free again at once and nothing
// arrives later), a clarification answered and the draft opened on the canvas, replacing what was
// there; a token without pipelines:compose; then a Fieldloop Job created in its six steps (with a
// slow project inspection overtaken by a quick one), its map paged and a layer exported as CSV.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { mkdtempSync, readFileSync } from 'node:fs';
import http from 'node:http';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { launch, stopDisplay, startTestServer } from '../harness.mjs';
import { waitVisible, click, typeInto, choose, text } from '../page.mjs';

const prefix = process.env.ORVANTA_TOKEN_PREFIX || 'orv_';
const token = prefix + '0123456789abcdef0123456789abcdef01234567';
const scratch = mkdtempSync(path.join(tmpdir(), 'orvanta-fieldloop-'));

let server;
let serverURL;
let narrow;
let narrowURL;
let tiles;

// The synchronization map's raster tiles, from loopback: one small beige square for every tile.
const TILE = Buffer.from('iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAIAAACQd1PeAAAADElEQVR4nGP48/8/AAX+Av4N70a4AAAAAElFTkSuQmCC', 'base64');
async function startTiles() {
  const srv = http.createServer((req, res) => {
    res.writeHead(200, { 'Access-Control-Allow-Origin': '*', 'Content-Type': 'image/png' });
    res.end(TILE);
  });
  await new Promise((resolve) => srv.listen(0, '127.0.0.1', resolve));
  return { origin: `http://127.0.0.1:${srv.address().port}`, close: () => new Promise((resolve) => srv.close(resolve)) };
}

before(async () => {
  ({ proc: server, url: serverURL } = await startTestServer(token));
  tiles = await startTiles();
  ({ proc: narrow, url: narrowURL } = await startTestServer(token, ['--scopes', 'workspaces:read,workspaces:write,sources:read,sources:write,destinations:read,destinations:write,jobs:read,jobs:write,jobs:run,account:read']));
});

after(async () => {
  await tiles?.close();
  server?.kill('SIGTERM');
  narrow?.kill('SIGTERM');
  stopDisplay();
});

const waitText = (page, selector, wanted, timeout = 30000) =>
  page.waitForFunction(([s, w]) => document.querySelector(s)?.textContent === w, [selector, wanted], { timeout });
const optionValue = (page, selector, label) =>
  page.evaluate(([s, l]) => [...document.querySelector(s).options].find((o) => o.text === l)?.value ?? null, [selector, label]);

async function connect(page, url) {
  await waitVisible(page, '#screen-connect');
  await typeInto(page, '#connect-url', url);
  await typeInto(page, '#connect-token', token);
  await page.keyboard.press('Enter');
  await waitVisible(page, '#screen-app');
}

const reviewRows = (page) =>
  page.evaluate(() => [...document.querySelectorAll('#as-review-rows dt')].map((dt) => [dt.textContent, dt.nextElementSibling.textContent]));

test('the assistant drafts, cancels at once, asks back and opens its draft on the canvas', async () => {
  const app = await launch();
  try {
    const { page } = app;
    await connect(page, serverURL);
    await click(page, '[data-create-mode="assistant"]');
    await waitText(page, '#as-model', 'Model: gpt-4o-mini');
    assert.equal(await page.evaluate(() => document.getElementById('as-provider').selectedOptions[0].text), 'OpenAI (default)');
    // The provider without a key keeps Generate off.
    await choose(page, '#as-provider', 'local-llm');
    assert.equal(await page.evaluate(() => document.getElementById('as-generate').disabled), true);
    await choose(page, '#as-provider', 'openai-main');
    await typeInto(page, '#as-instructions', 'Buffer the parcels and reproject to EPSG:3857');
    await app.screenshot('assistant-idle');
    await app.checkAccessibility('the assistant panel');

    // The server holds this one for a minute; Cancel frees the page at once.
    await typeInto(page, '#as-instructions', 'Hold on, then buffer the parcels');
    await click(page, '#as-generate');
    await waitText(page, '#as-status', 'Generating pipeline…');
    await page.waitForFunction(() => !document.getElementById('as-cancel').disabled);
    await app.screenshot('assistant-generating');
    const started = Date.now();
    await click(page, '#as-cancel');
    await page.waitForFunction(() => !document.getElementById('as-generate').disabled && document.getElementById('as-status').textContent === 'Generation canceled.', null, { timeout: 1000 });
    assert.ok(Date.now() - started < 1000);
    // The program's own call ends at once too: a direct generation cancelled from the page
    // settles within a second although the server still holds it.
    const direct = await page.evaluate(async () => {
      const A = window.bridge.App;
      const t0 = performance.now();
      const call = A.GenerateAssistant({ provider_id: 'openai-main', instructions: 'hold this one', timezone: 'UTC', answers: [] }).then(
        () => 'answered',
        (e) => String(e?.message ?? e),
      );
      await new Promise((r) => setTimeout(r, 300));
      await A.CancelAssistant();
      const outcome = await call;
      return { outcome, ms: performance.now() - t0 };
    });
    assert.match(direct.outcome, /Generation was canceled\./);
    assert.ok(direct.ms < 1300, `the cancelled call took ${direct.ms} ms`);
    await new Promise((r) => setTimeout(r, 1500));
    assert.equal(await page.evaluate(() => document.getElementById('as-review').hidden), true);
    assert.equal(await text(page, '#as-status'), 'Generation canceled.');

    // A question back, answered from its options.
    await typeInto(page, '#as-instructions', 'Clarify: buffer the parcels');
    await click(page, '#as-generate');
    await waitText(page, '#as-status', 'Review the result.');
    assert.equal(await text(page, '#as-clarify h3'), 'Clarification');
    await choose(page, '#as-question-0', 'Shared drive');
    await click(page, '#as-generate');
    await waitText(page, '#as-status', 'Review the pipeline, then open it in the editor.');
    assert.deepEqual(await reviewRows(page), [
      ['Name', 'City parcels to Shared drive'],
      ['Source', 'City parcels · parcels'],
      ['Destination', 'Shared drive · public.parcels_clean'],
      ['Transform', 'Apply buffer'],
      ['Conversion', 'PostGIS'],
      ['Write mode', 'Replace'],
      ['Schedule', 'Daily at 06:00'],
    ]);
    assert.equal(await text(page, '#as-schedule-note'), 'Daily at 06:00 was requested; set it when saving this pipeline as a job.');
    assert.equal(await text(page, '#as-usage'), 'OpenAI · gpt-4o-mini · Input tokens: 812 · Output tokens: 164');
    await app.screenshot('assistant-review');
    await app.checkAccessibility('the assistant review');

    // An empty canvas takes the draft at once.
    await click(page, '#as-open');
    await waitVisible(page, '#pipeline-designer');
    await waitText(page, '#pd-error', 'Unsaved draft. Run applies it once. The schedule stays off until you save it as a Job.');
    await page.waitForFunction(() => document.querySelectorAll('#pd-canvas [data-node], #pd-canvas .pd-node').length >= 2, null, { timeout: 10000 }).catch(() => undefined);
    await app.screenshot('assistant-draft-on-canvas');

    // With a pipeline on the canvas it asks first.
    await click(page, '[data-create-mode="assistant"]');
    await click(page, '#as-open');
    await waitVisible(page, '#as-replace');
    await app.screenshot('assistant-replace');
    await click(page, '#as-replace-confirm');
    await waitVisible(page, '#pipeline-designer');
  } finally {
    await app.close();
  }
});

test('a token without pipelines:compose sees the permission placeholder', async () => {
  const app = await launch();
  try {
    const { page } = app;
    await connect(page, narrowURL);
    await click(page, '[data-create-mode="assistant"]');
    await waitText(page, '#as-provider option', 'Permission required');
    assert.equal(await text(page, '#as-error'), 'Your token does not have permission to generate a pipeline. Add the pipelines:compose scope.');
    assert.equal(await page.evaluate(() => document.getElementById('as-generate').disabled), true);
    await app.screenshot('assistant-scope');
  } finally {
    await app.close();
  }
});

test('a Fieldloop Job created in six steps, its map paged and a layer exported as CSV', async () => {
  const app = await launch({ allowOrigins: [tiles.origin], env: { ORVANTA_BASEMAP_TILE_URLS: tiles.origin } });
  try {
    const { page } = app;
    await connect(page, serverURL);
    await click(page, '[data-create-mode="synchronization"]');
    await waitVisible(page, '#fs-list table');
    await app.screenshot('fieldloop-list');
    await click(page, '#fs-new');
    await waitVisible(page, '.fs-card[data-provider="qfieldcloud"]');
    await click(page, '.fs-card[data-provider="qfieldcloud"]');
    await app.screenshot('fieldloop-step-provider');
    await click(page, '#fs-next');
    const source = await page.waitForFunction(() => [...document.getElementById('fs-source')?.options ?? []].find((o) => o.text === 'Tree survey (QFieldCloud)')?.value, null, { timeout: 30000 });
    await choose(page, '#fs-source', await source.jsonValue());
    await click(page, '#fs-next');
    await waitText(page, '#fs-project-status', '2 projects');

    // The tree survey is slow to inspect; the hydrants answer first and theirs is the GeoPackage.
    await choose(page, '#fs-project', '7d1c5e2a');
    await choose(page, '#fs-project', 'b40f9a11');
    await waitText(page, '#fs-resource-status', 'GeoPackage selected');
    assert.equal(await page.evaluate(() => document.getElementById('fs-resource').value), 'utilities/hydrants.gpkg');
    await new Promise((r) => setTimeout(r, 2500));
    assert.equal(await page.evaluate(() => document.getElementById('fs-resource').value), 'utilities/hydrants.gpkg');
    assert.deepEqual(await page.evaluate(() => [...document.getElementById('fs-resource').options].map((o) => o.text)), ['Choose GeoPackage', 'hydrants.gpkg']);
    await app.screenshot('fieldloop-step-project');

    await click(page, '#fs-next');
    await choose(page, '#fs-dest', await page.waitForFunction(() => [...document.getElementById('fs-dest')?.options ?? []].find((o) => o.text === 'Warehouse')?.value, null, { timeout: 30000 }).then((h) => h.jsonValue()));
    await page.waitForFunction(() => / schemas$|No schemas/.test(document.getElementById('fs-schema-status')?.textContent ?? ''), null, { timeout: 30000 });
    await typeInto(page, '#fs-schema', 'hydrant_sync');
    await waitText(page, '#fs-schema-hint', 'New schema — will be created on first synchronization');
    await app.screenshot('fieldloop-step-destination');
    await click(page, '#fs-next');
    await typeInto(page, '#fs-interval', '10');
    await page.keyboard.press('Tab');
    await app.screenshot('fieldloop-step-sync');
    await click(page, '#fs-next');
    assert.equal(await page.evaluate(() => document.getElementById('fs-name').value), 'QFieldCloud · Hydrants');
    await app.screenshot('fieldloop-step-review');
    await app.checkAccessibility('the Fieldloop wizard');
    await click(page, '#fs-create');
    await waitVisible(page, '#fs-detail-pane');
    assert.equal(await text(page, '#fs-detail-title'), 'QFieldCloud · Hydrants');
    const jobId = await page.evaluate(async () => (await window.bridge.App.ListJobs()).find((j) => j.name === 'QFieldCloud · Hydrants')?.id);
    assert.ok(jobId);
    const stored = await (await fetch(`${serverURL}/api/v1/jobs/${encodeURIComponent(jobId)}`, { headers: { Authorization: `Bearer ${token}` } })).json();
    assert.equal(stored.kind, 'sync');
    assert.equal(stored.schedule.interval, 10);
    await app.screenshot('fieldloop-detail');

    // The map: every row of the layer once, page by page, then its CSV.
    await click(page, '#fs-view-map');
    await page.waitForFunction(() => document.getElementById('sync-layers-title')?.textContent === 'Layers (3)', null, { timeout: 30000 });
    await app.screenshot('fieldloop-map');
    await click(page, '#sync-show-data');
    await waitVisible(page, '#sync-rows tbody tr');
    const seen = new Set();
    for (let pageNo = 0; pageNo < 20; pageNo++) {
      await page.waitForFunction(() => document.querySelectorAll('#sync-rows tbody tr[data-id]').length > 0);
      for (const id of await page.evaluate(() => [...document.querySelectorAll('#sync-rows tbody tr[data-id]')].map((r) => r.dataset.id))) seen.add(id);
      if (await page.evaluate(() => document.getElementById('sync-next').disabled)) break;
      const label = await text(page, '#sync-page');
      await click(page, '#sync-next');
      await page.waitForFunction((before) => document.getElementById('sync-page').textContent !== before, label);
    }
    assert.equal(seen.size, 237);
    await app.screenshot('fieldloop-map-table');

    const target = path.join(scratch, 'layer.csv');
    await page.evaluate((p) => window.bridge.test.answerDialogs([p]), target);
    await click(page, '#sync-export');
    let dialog;
    for (let i = 0; i < 100 && !dialog; i++) {
      const log = await page.evaluate(() => window.bridge.test.dialogLog());
      dialog = (typeof log === 'string' ? JSON.parse(log) : log).findLast?.((d) => d.kind === 'save');
      if (!dialog) await new Promise((r) => setTimeout(r, 100));
    }
    assert.ok(dialog, 'no save dialog was asked for');
    const layer = dialog.defaultFilename.replace(/\.csv$/, '');
    assert.equal(layer, 'survey points');
    let saved = null;
    for (let i = 0; i < 100 && saved === null; i++) {
      try {
        saved = readFileSync(target);
      } catch {
        await new Promise((r) => setTimeout(r, 100));
      }
    }
    const expected = Buffer.from(await (await fetch(`${serverURL}/api/v1/jobs/${encodeURIComponent(jobId)}/map/layers/${encodeURIComponent(layer)}/export.csv`, { headers: { Authorization: `Bearer ${token}` } })).arrayBuffer());
    assert.ok(saved && saved.equals(expected), 'the saved CSV differs from the server export');

    // Back to Project returns to the detail.
    await click(page, '#sync-back');
    await page.waitForFunction(() => document.getElementById('sync-map').hidden);
    await waitVisible(page, '#fs-detail-pane');
  } finally {
    await app.close();
  }
});
