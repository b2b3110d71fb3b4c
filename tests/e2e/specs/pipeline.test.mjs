// The Pipeline designer against the real window: a dropped file builds the four cards and
// uploads, two transformations through their forms, data previews, a run, saving the result,
// delivery to a saved destination (and a delivery the server fails), a late preview answer, and
// the keyboard alone, and paced transfers with their progress and Cancel.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { mkdtempSync, readdirSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { launch, stopDisplay, startTestServer } from '../harness.mjs';
import { startProxy } from '../proxy.mjs';
import { waitVisible, click, typeInto, choose, text } from '../page.mjs';

const prefix = process.env.ORVANTA_TOKEN_PREFIX || 'orv_';
const token = prefix + '0123456789abcdef0123456789abcdef01234567';

let server;
let serverURL;
let proxy;
const scratch = mkdtempSync(path.join(tmpdir(), 'orvanta-pipeline-'));

before(async () => {
  ({ proc: server, url: serverURL } = await startTestServer(token));
  proxy = await startProxy(serverURL);
});

after(async () => {
  await proxy?.close();
  server?.kill('SIGTERM');
  stopDisplay();
  rmSync(scratch, { recursive: true, force: true });
});

const roads = JSON.stringify({
  type: 'FeatureCollection',
  features: [
    { type: 'Feature', properties: { name: 'Main Street', lanes: 2 }, geometry: { type: 'LineString', coordinates: [[8.54, 47.37], [8.55, 47.38]] } },
    { type: 'Feature', properties: { name: 'Station Road', lanes: 1 }, geometry: { type: 'LineString', coordinates: [[8.53, 47.36], [8.54, 47.36]] } },
    { type: 'Feature', properties: { name: 'Lake Lane', lanes: 3 }, geometry: { type: 'LineString', coordinates: [[8.52, 47.35], [8.53, 47.35]] } },
  ],
});

const words = (page) => page.evaluate(() => [...document.querySelectorAll('.pd-card')].map((c) => `${c.dataset.kind}:${c.querySelector('.pd-card-word').textContent}`));
const idle = (page) => page.waitForFunction(() => document.getElementById('pd-progress').hidden, null, { timeout: 60000 });

async function connect(page) {
  await waitVisible(page, '#screen-connect');
  await typeInto(page, '#connect-url', proxy.url);
  await typeInto(page, '#connect-token', token);
  await page.keyboard.press('Enter');
  await waitVisible(page, '#screen-app');
  await click(page, '[data-create-mode="pipeline"]');
  await waitVisible(page, '#pd-empty');
}

async function addTransformation(page, op, fill) {
  await click(page, '#pd-add-transformation');
  await waitVisible(page, `.pd-pick[data-op="${op}"]`);
  await click(page, `.pd-pick[data-op="${op}"]`);
  await fill();
  await page.evaluate(() => [...document.querySelectorAll('#pd-add-dialog .dialog-actions button')].find((b) => b.textContent === 'Save').click());
  await page.waitForFunction(() => !document.getElementById('pd-add-dialog'));
}

test('build, preview, run, save and deliver a pipeline with two transformations', async () => {
  const app = await launch({ allowOrigins: [] });
  try {
    const { page } = app;
    await connect(page);
    await app.screenshot('pipeline-empty');
    await app.checkAccessibility('the empty Pipeline canvas');

    const source = path.join(scratch, 'roads.geojson');
    writeFileSync(source, roads);
    await page.evaluate((p) => window.bridge.test.drop([p]), source);
    await page.waitForFunction(() => document.querySelector('.pd-card[data-kind="source"] .pd-card-title')?.textContent === 'roads.geojson', null, { timeout: 60000 });
    await idle(page);
    assert.deepEqual(await words(page), ['source:Configured', 'transform:Configured', 'convert:Configured', 'destination:Not configured']);
    assert.equal((await page.evaluate(() => window.bridge.App.GetSession())).workspace.filename, 'roads.geojson');
    await app.screenshot('pipeline-uploaded');
    await app.checkAccessibility('the canvas after an upload');

    // Two transformations through their forms; the second sees the renamed column.
    await click(page, '.pd-card[data-kind="transform"]');
    await addTransformation(page, 'rename_column', async () => {
      await choose(page, '#pd-add-form select[id^="pd-f-from"]', 'name');
      await typeInto(page, '#pd-add-form input[type="text"]', 'title');
    });
    await addTransformation(page, 'filter_rows', async () => {
      const offered = await page.evaluate(() => [...document.querySelector('#pd-add-form select[id^="pd-f-column"]').options].map((o) => o.value));
      assert.ok(offered.includes('title') && !offered.includes('name'), `columns offered: ${offered}`);
      await choose(page, '#pd-add-form select[id^="pd-f-column"]', 'lanes');
      await choose(page, '#pd-add-form select[id^="pd-f-operator"]', '>=');
      await typeInto(page, '#pd-add-form input[id^="pd-f-value"]', '2');
    });
    assert.equal(await text(page, '.pd-card[data-kind="transform"] .pd-card-title'), '2 operations');
    await app.screenshot('pipeline-transformations');
    await app.checkAccessibility('the Transform panel with two operations');

    // Preview: transformed first, then the raw data of the same layer.
    await click(page, '#pd-preview-button');
    await waitVisible(page, '#pd-preview');
    await click(page, '#pd-preview-kind-data');
    await waitVisible(page, '#pd-preview-table');
    const transformedRows = await page.evaluate(() => document.querySelectorAll('#pd-preview-table tbody tr').length);
    const headers = await page.evaluate(() => [...document.querySelectorAll('#pd-preview-table .pd-col-name')].map((e) => e.textContent));
    // The server applied both: the renamed column, and only the roads with two lanes or more.
    assert.equal(transformedRows, 2);
    assert.ok(headers.includes('title') && !headers.includes('name'), `transformed columns ${headers}`);
    await app.screenshot('pipeline-preview-transformed');
    await app.checkAccessibility('the Preview dialog with transformed data');
    await click(page, '#pd-preview-source');
    await page.waitForFunction(() => document.getElementById('pd-preview-source').getAttribute('aria-pressed') === 'true' && !!document.querySelector('#pd-preview-table'));
    const rawHeaders = await page.evaluate(() => [...document.querySelectorAll('#pd-preview-table .pd-col-name')].map((e) => e.textContent));
    assert.ok(rawHeaders.includes('name'), `raw columns ${rawHeaders}`);
    assert.equal(await page.evaluate(() => document.querySelectorAll('#pd-preview-table tbody tr').length), 3);
    await app.screenshot('pipeline-preview-source');
    await page.keyboard.press('Escape');
    await page.waitForFunction(() => !document.getElementById('pd-preview'));

    // Run to GeoPackage and save with the dialog.
    await click(page, '.pd-card[data-kind="convert"]');
    await waitVisible(page, '#pd-format');
    await page.waitForFunction(() => [...document.getElementById('pd-format').options].some((o) => o.value === 'gpkg'));
    await choose(page, '#pd-format', 'gpkg');
    await click(page, '#pd-run');
    await page.waitForFunction(() => document.querySelector('.pd-card[data-kind="destination"] .pd-card-word')?.textContent === 'Configured', null, { timeout: 60000 });
    await idle(page);
    assert.deepEqual(await words(page), ['source:Configured', 'transform:Configured', 'convert:Configured', 'destination:Configured']);
    assert.equal(await page.evaluate(() => document.getElementById('pd-error').hidden), true);
    await app.screenshot('pipeline-run-finished');
    await app.checkAccessibility('the canvas after a run');
    const target = path.join(scratch, 'roads-out.gpkg');
    await page.evaluate((p) => window.bridge.test.answerDialogs([p]), target);
    await click(page, '#pd-save-as');
    await page.waitForFunction(() => document.getElementById('pd-error').textContent.startsWith('Saved '), null, { timeout: 30000 });
    const { workspace } = await page.evaluate(() => window.bridge.App.GetSession());
    const res = await fetch(`${serverURL}/api/v1/workspaces/${encodeURIComponent(workspace.id)}/download`, {
      headers: { Authorization: `Bearer ${token}`, Accept: 'application/octet-stream' },
    });
    assert.equal(res.status, 200);
    assert.deepEqual(readFileSync(target), Buffer.from(await res.arrayBuffer()));

    // A saved S3 destination: the first delivery fails on the server, the second goes through.
    await click(page, '#pd-components');
    if (await page.evaluate(() => document.getElementById('pd-palette').hidden)) await click(page, '#pd-components');
    await page.evaluate(() => document.querySelectorAll('#pd-palette details').forEach((d) => (d.open = true)));
    await click(page, '.pd-item[data-kind="destination"][data-subtype="s3"]');
    // Replacing a Download that holds a result asks first.
    await page.waitForFunction(() => document.querySelector('.dialog')?.textContent.includes('Replace Download with S3?'));
    await page.evaluate(() => [...document.querySelectorAll('.dialog-actions button')].find((b) => b.textContent === 'Replace').click());
    await waitVisible(page, '#pd-saved-destination');
    await page.waitForFunction(() => document.getElementById('pd-saved-destination').options.length > 1);
    const dest = await page.evaluate(() => [...document.getElementById('pd-saved-destination').options].find((o) => o.text === 'Shared drive').value);
    await choose(page, '#pd-saved-destination', dest);
    await typeInto(page, '#pd-panel-body input[placeholder="Object key"]', 'exports/roads.gpkg');
    proxy.failNext(/\/deliver$/, 'The bucket refused the object.');
    await click(page, '#pd-run');
    await page.waitForFunction(() => document.getElementById('pd-error').textContent.startsWith('Conversion finished.'), null, { timeout: 60000 });
    await idle(page);
    const failed = await text(page, '#pd-error');
    assert.ok(failed.startsWith('Conversion finished. Delivery did not complete. ') && failed.includes('The bucket refused the object.'), failed);
    assert.deepEqual(await words(page), ['source:Configured', 'transform:Configured', 'convert:Configured', 'destination:Error']);
    await app.screenshot('pipeline-delivery-failed');
    await app.checkAccessibility('the canvas after a failed delivery');

    await click(page, '#pd-run');
    await page.waitForFunction(() => document.querySelector('#pd-panel-body')?.textContent.includes('Delivered to the saved destination.'), null, { timeout: 60000 });
    await idle(page);
    assert.deepEqual(await words(page), ['source:Configured', 'transform:Configured', 'convert:Configured', 'destination:Configured']);
    const delivered = (await page.evaluate(() => window.bridge.App.GetSession())).workspace;
    assert.equal(delivered.status, 'completed');
    await app.screenshot('pipeline-delivered');
    await app.checkAccessibility('the canvas after a delivery');
  } finally {
    await app.close();
  }
});

test('the keyboard alone moves, removes, restores and runs; a late preview answer is dropped', async () => {
  const app = await launch();
  try {
    const { page } = app;
    await connect(page);
    const source = path.join(scratch, 'roads2.geojson');
    writeFileSync(source, roads);
    await page.evaluate((p) => window.bridge.test.drop([p]), source);
    await page.waitForFunction(() => document.querySelector('.pd-card[data-kind="source"] .pd-card-title')?.textContent === 'roads2.geojson', null, { timeout: 60000 });
    await idle(page);

    // Keyboard: Tab to the Transform card, Enter selects it, Delete removes it; arrows move.
    await page.evaluate(() => document.querySelector('.pd-card[data-kind="source"]').focus());
    await page.keyboard.press('Tab');
    for (let i = 0; i < 6 && !(await page.evaluate(() => document.activeElement.dataset.kind === 'transform')); i++) await page.keyboard.press('Tab');
    const ring = await page.evaluate(() => getComputedStyle(document.activeElement).outlineStyle);
    assert.equal(ring, 'solid');
    await page.keyboard.press('Enter');
    assert.equal(await page.evaluate(() => document.querySelector('.pd-card[data-kind="transform"]').classList.contains('is-selected')), true);
    const before = await page.evaluate(() => parseInt(document.querySelector('.pd-card[data-kind="transform"]').style.left));
    await page.keyboard.press('ArrowDown');
    await page.keyboard.press('ArrowRight');
    assert.equal(await page.evaluate(() => parseInt(document.querySelector('.pd-card[data-kind="transform"]').style.left)), before + 8);
    await app.screenshot('pipeline-keyboard-moved');
    await app.checkAccessibility('a card moved with the keyboard');
    await page.keyboard.press('Delete');
    assert.deepEqual((await words(page)).map((w) => w.split(':')[0]), ['source', 'convert', 'destination']);
    await page.keyboard.press('Control+z');
    assert.deepEqual((await words(page)).map((w) => w.split(':')[0]), ['source', 'transform', 'convert', 'destination']);

    // Run from the keyboard: Shift+Tab from the first card reaches Run (the palette is closed).
    await page.evaluate(() => document.querySelector('.pd-card[data-kind="source"]').focus());
    await page.keyboard.press('Shift+Tab');
    assert.equal(await page.evaluate(() => document.activeElement.id), 'pd-run');
    await page.keyboard.press('Enter');
    await page.waitForFunction(() => document.querySelector('.pd-card[data-kind="destination"] .pd-card-word')?.textContent === 'Configured', null, { timeout: 60000 })
      .catch(async (e) => {
        await app.screenshot('pipeline-keyboard-run-failed');
        throw new Error(`${e.message}: ${await text(page, '#pd-error')} ${JSON.stringify(await words(page))}`);
      });
    await idle(page);

    // A slow raw preview: switching to Transformed while it is on its way drops it.
    proxy.delayNext(/\/data-preview/, 2500);
    // After the run the focus is back on Run; Shift+Tab reaches Preview.
    assert.equal(await page.evaluate(() => document.activeElement.id), 'pd-run');
    await page.keyboard.press('Shift+Tab');
    assert.equal(await page.evaluate(() => document.activeElement.id), 'pd-preview-button');
    await page.keyboard.press('Enter');
    await waitVisible(page, '#pd-preview');
    await page.waitForFunction(() => document.getElementById('pd-preview-data').textContent === 'Loading preview…');
    await click(page, '#pd-preview-transformed');
    await waitVisible(page, '#pd-preview-table');
    const drawn = await page.evaluate(() => document.getElementById('pd-preview-data').innerHTML);
    await new Promise((r) => setTimeout(r, 3500));
    assert.equal(await page.evaluate(() => document.getElementById('pd-preview-transformed').getAttribute('aria-pressed')), 'true');
    assert.equal(await page.evaluate(() => document.getElementById('pd-preview-data').innerHTML), drawn);
    assert.equal(await page.evaluate(() => document.getElementById('pd-preview-error').hidden), true);
    await app.screenshot('pipeline-preview-late-dropped');
    await app.checkAccessibility('the Preview dialog after a dropped answer');
  } finally {
    await app.close();
  }
});

// A GeoJSON file of about `bytes`: the roads again and again.
function bigRoads(bytes) {
  const one = JSON.parse(roads).features[0];
  const count = Math.ceil(bytes / JSON.stringify(one).length);
  return JSON.stringify({ type: 'FeatureCollection', features: Array.from({ length: count }, (_, i) => ({ ...one, properties: { ...one.properties, lanes: i } })) });
}

// The transfer events the page received since the last call, kept in the page.
const transfers = (page) => page.evaluate(() => window.__transfers.splice(0));
const underWay = (page) => page.waitForFunction(() => window.__transfers.some((e) => e.state === 'running' && e.done > 0), null, { timeout: 30000 });

function checkRising(events, end) {
  assert.ok(events.length >= 3, `${events.length} events`);
  assert.ok(events.every((e) => e.id === events[0].id && !e.name.includes('/')), JSON.stringify(events[0]));
  for (let i = 1; i < events.length; i++) assert.ok(events[i].done >= events[i - 1].done, `bytes went back at event ${i}`);
  const last = events.at(-1);
  assert.equal(last.state, end);
  if (end === 'done') assert.equal(last.done, last.total);
}

test('a paced upload and save show their progress, and Cancel stops them', async () => {
  const app = await launch();
  // The 3 MB file takes about two and a half seconds each way (the sockets' buffers take some of
  // an upload at once).
  const rate = 1024 * 1024;
  try {
    const { page } = app;
    await connect(page);
    await page.evaluate(() => {
      window.__transfers = [];
      window.bridge.on('transfer', (e) => window.__transfers.push(e));
    });
    const content = bigRoads(3 * 1024 * 1024);
    const first = path.join(scratch, 'big-roads.geojson');
    writeFileSync(first, content);

    // Progress rises to the total, in the strip and on the source card.
    proxy.pace(/\/api\/v1\/workspaces(\/[^/]+\/download)?$/, rate);
    await page.evaluate((p) => window.bridge.test.drop([p]), first);
    await underWay(page);
    await waitVisible(page, '#pd-transfer-bar');
    await waitVisible(page, '#pd-card-source-transfer-bar');
    assert.match(await text(page, '#pd-transfer-text'), /^[\d.]+ [KM]B of [\d.]+ MB( · [\d.]+ [KM]B\/s)?/);
    await app.screenshot('pipeline-upload-progress');
    await app.checkAccessibility('the canvas during an upload');
    await idle(page);
    const up = await transfers(page);
    checkRising(up, 'done');
    assert.equal(up[0].operation, 'UploadWorkspace');
    assert.equal(up[0].name, 'big-roads.geojson');
    assert.ok(up.at(-1).total > content.length);
    const kept = (await page.evaluate(() => window.bridge.App.GetSession())).workspace.id;

    // Cancel from the keyboard mid-way: the session keeps its workspace, and the server kept none.
    const second = path.join(scratch, 'big-roads-2.geojson');
    writeFileSync(second, content);
    await page.evaluate((p) => window.bridge.test.drop([p]), second);
    await underWay(page);
    await page.focus('#pd-transfer-cancel');
    await page.keyboard.press('Enter');
    await page.waitForFunction(() => document.getElementById('pd-error').textContent === 'Upload canceled', null, { timeout: 30000 });
    await idle(page);
    checkRising(await transfers(page), 'canceled');
    assert.equal((await page.evaluate(() => window.bridge.App.GetSession())).workspace.id, kept);
    const uploads = proxy.requests().filter((r) => r === 'POST /api/v1/workspaces').length;
    const created = proxy.answers().filter((r) => r === 'POST /api/v1/workspaces 201').length;
    assert.equal(uploads - created, 1, proxy.answers().join('\n'));

    // Run, then save: progress to the total; a second save cancelled mid-way leaves the file as it was.
    await click(page, '#pd-run');
    await page.waitForFunction(() => document.querySelector('.pd-card[data-kind="destination"] .pd-card-word')?.textContent === 'Configured', null, { timeout: 60000 });
    await idle(page);
    const folder = mkdtempSync(path.join(scratch, 'out-'));
    const target = path.join(folder, 'roads-out.geojson');
    await page.evaluate((p) => window.bridge.test.answerDialogs([p]), target);
    await click(page, '#pd-save-as');
    await underWay(page);
    await waitVisible(page, '#pd-card-destination-transfer-bar');
    await page.waitForFunction(() => document.getElementById('pd-error').textContent.startsWith('Saved '), null, { timeout: 30000 });
    const down = await transfers(page);
    checkRising(down, 'done');
    assert.equal(down[0].operation, 'SaveConvertedFile');
    assert.equal(down.at(-1).total, readFileSync(target).length);
    writeFileSync(target, 'previous');
    await page.evaluate((p) => window.bridge.test.answerDialogs([p]), target);
    await click(page, '#pd-save-as');
    await underWay(page);
    await click(page, '#pd-transfer-cancel');
    await page.waitForFunction(() => document.getElementById('pd-error').textContent.includes('Download canceled'), null, { timeout: 30000 });
    await idle(page);
    checkRising(await transfers(page), 'canceled');
    assert.equal(readFileSync(target, 'utf8'), 'previous');
    assert.deepEqual(readdirSync(folder), ['roads-out.geojson']);

    // A new connection while an upload runs stops it with the usual message.
    await page.evaluate((p) => window.bridge.test.drop([p]), second);
    await underWay(page);
    await page.evaluate(([u, t]) => window.bridge.App.Connect(u, t), [proxy.url, token]);
    await page.waitForFunction(() => document.getElementById('pd-error').textContent === 'The connection changed before the workspace was ready. Try again.', null, { timeout: 30000 });
    checkRising(await transfers(page), 'canceled');
    await app.screenshot('pipeline-upload-connection-changed');
  } finally {
    proxy.pace(null, 0);
    await app.close();
  }
});
