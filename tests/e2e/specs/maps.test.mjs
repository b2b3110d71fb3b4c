// The two maps against the real window: the Preview dialog's map draws the layer over a basemap
// served from loopback, keeps the data on the plain background when the basemap cannot be had
// (nothing listening, a style of the wrong version), and gives way to the records when the view
// has no WebGL; the synchronization map viewer pages through a job map's rows and drops the
// answer for a Job the user already left; through its own callbacks, a large layer is asked for
// its extent and reloaded after panning, and a summary without layers says so.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import http from 'node:http';
import { mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import zlib from 'node:zlib';
import { freePort, launch, stopDisplay, startTestServer } from '../harness.mjs';
import { startProxy } from '../proxy.mjs';
import { waitVisible, click, typeInto } from '../page.mjs';

const prefix = process.env.ORVANTA_TOKEN_PREFIX || 'orv_';
const token = prefix + '0123456789abcdef0123456789abcdef01234567';
const NO_WEBGL = 'The map cannot be shown on this computer (WebGL is not available).';
const GPU_FLAGS = '--ignore-gpu-blocklist --disable-background-networking --disable-component-update';

let server;
let proxy;
let basemap;
const scratch = mkdtempSync(path.join(tmpdir(), 'orvanta-maps-'));

// ---- a loopback basemap: a style document (version 8, or 7 at /v7/style.json) and PNG tiles ----

function crc32(buf) {
  let c = ~0;
  for (const b of buf) {
    c ^= b;
    for (let k = 0; k < 8; k++) c = c & 1 ? (c >>> 1) ^ 0xedb88320 : c >>> 1;
  }
  return ~c >>> 0;
}

function chunk(type, data) {
  const len = Buffer.alloc(4);
  len.writeUInt32BE(data.length);
  const body = Buffer.concat([Buffer.from(type), data]);
  const crc = Buffer.alloc(4);
  crc.writeUInt32BE(crc32(body));
  return Buffer.concat([len, body, crc]);
}

// A 256×256 tile of one colour.
function solidPNG([r, g, b]) {
  const header = Buffer.alloc(13);
  header.writeUInt32BE(256, 0);
  header.writeUInt32BE(256, 4);
  header.set([8, 2, 0, 0, 0], 8);
  const row = Buffer.alloc(1 + 256 * 3);
  for (let x = 0; x < 256; x++) row.set([r, g, b], 1 + x * 3);
  const raw = Buffer.concat(Array.from({ length: 256 }, () => row));
  return Buffer.concat([Buffer.from([137, 80, 78, 71, 13, 10, 26, 10]), chunk('IHDR', header), chunk('IDAT', zlib.deflateSync(raw)), chunk('IEND', Buffer.alloc(0))]);
}

async function startBasemap() {
  const tile = solidPNG([250, 240, 200]);
  const requests = [];
  const style = (version) => ({
    version,
    name: 'loopback',
    // Relative on purpose: the page resolves them against the style's address.
    sources: { land: { type: 'raster', tiles: ['../tiles/{z}/{x}/{y}.png'], tileSize: 256, maxzoom: 19 } },
    layers: [
      { id: 'bg', type: 'background', paint: { 'background-color': '#fdf6e3' } },
      { id: 'land', type: 'raster', source: 'land' },
    ],
  });
  const srv = http.createServer((req, res) => {
    requests.push(req.url);
    const cors = { 'Access-Control-Allow-Origin': '*' };
    if (req.url === '/styles/style.json') {
      res.writeHead(200, { ...cors, 'Content-Type': 'application/json' });
      return res.end(JSON.stringify(style(8)));
    }
    if (req.url === '/v7/style.json') {
      res.writeHead(200, { ...cors, 'Content-Type': 'application/json' });
      return res.end(JSON.stringify(style(7)));
    }
    if (/\.png$|\/tile\//.test(req.url)) {
      res.writeHead(200, { ...cors, 'Content-Type': 'image/png' });
      return res.end(tile);
    }
    res.writeHead(404, cors);
    res.end();
  });
  await new Promise((resolve) => srv.listen(0, '127.0.0.1', resolve));
  const origin = `http://127.0.0.1:${srv.address().port}`;
  return { origin, requests, close: () => new Promise((resolve) => srv.close(resolve)) };
}

before(async () => {
  let url;
  ({ proc: server, url } = await startTestServer(token));
  proxy = await startProxy(url);
  basemap = await startBasemap();
});

after(async () => {
  await proxy?.close();
  await basemap?.close();
  server?.kill('SIGTERM');
  stopDisplay();
  rmSync(scratch, { recursive: true, force: true });
});

// ---- page helpers ----

async function connect(page, serverURL = proxy.url) {
  await waitVisible(page, '#screen-connect');
  await typeInto(page, '#connect-url', serverURL);
  await typeInto(page, '#connect-token', token);
  await page.keyboard.press('Enter');
  await waitVisible(page, '#screen-app');
}

const points = [
  [8.54, 47.37],
  [8.56, 47.39],
  [8.5, 47.35],
];
const sites = JSON.stringify({
  type: 'FeatureCollection',
  features: [
    ...points.map((c, i) => ({ type: 'Feature', properties: { name: `Site ${i + 1}`, visits: i * 3, note: null }, geometry: { type: 'Point', coordinates: c } })),
    {
      type: 'Feature',
      properties: { name: 'Park', visits: 12, note: 'fenced' },
      geometry: { type: 'Polygon', coordinates: [[[8.51, 47.36], [8.53, 47.36], [8.53, 47.375], [8.51, 47.375], [8.51, 47.36]]] },
    },
  ],
});

// Uploads the sites file and opens the Preview dialog on the map.
async function openPreviewMap(page) {
  await click(page, '[data-create-mode="pipeline"]');
  await waitVisible(page, '#pd-empty');
  const file = path.join(scratch, 'sites.geojson');
  writeFileSync(file, sites);
  await page.evaluate((p) => window.bridge.test.drop([p]), file);
  await page.waitForFunction(() => document.querySelector('.pd-card[data-kind="source"] .pd-card-title')?.textContent === 'sites.geojson', null, { timeout: 60000 });
  await page.waitForFunction(() => document.getElementById('pd-progress').hidden, null, { timeout: 60000 });
  await click(page, '#pd-preview-button');
  await waitVisible(page, '#pd-preview');
  await click(page, '#pd-preview-kind-map');
}

const basemapState = (page) => page.evaluate(() => document.getElementById('pd-map-wrap')?.dataset.basemap ?? null);
const badgeShown = (page) => page.evaluate(() => !document.getElementById('pd-basemap-badge').hidden);

// The features the map library itself reports as drawn at each site and inside the park.
async function drawnAtSites(page) {
  await page.waitForFunction(() => {
    const map = document.getElementById('pd-map')?.orvantaMap;
    return !!map && !!map.getSource('orvanta-preview') && map.loaded();
  }, null, { timeout: 30000 });
  return page.evaluate((coords) => {
    const map = document.getElementById('pd-map').orvantaMap;
    const at = (c, layers) => map.queryRenderedFeatures(map.project(c), { layers }).map((f) => f.properties.name);
    return {
      sites: coords.map((c) => at(c, ['orvanta-preview-circle'])[0] ?? null),
      park: at([8.52, 47.3675], ['orvanta-preview-fill'])[0] ?? null,
    };
  }, points);
}

test('the preview map draws the layer over a loopback basemap and shows a feature on click', async () => {
  const app = await launch({
    allowOrigins: [basemap.origin],
    env: { ORVANTA_BASEMAP_STYLE_URL: `${basemap.origin}/styles/style.json`, ORVANTA_BASEMAP_TILE_URLS: basemap.origin },
  });
  try {
    const { page } = app;
    await connect(page);
    await openPreviewMap(page);
    await page.waitForFunction(() => document.getElementById('pd-map-wrap')?.dataset.basemap === 'ready', null, { timeout: 30000 });
    assert.deepEqual(await drawnAtSites(page), { sites: ['Site 1', 'Site 2', 'Site 3'], park: 'Park' });
    assert.equal(await badgeShown(page), false);
    assert.ok(basemap.requests.some((u) => /^\/tiles\/\d+\/\d+\/\d+\.png$/.test(u)), 'the relative tile address was resolved against the style');
    // Fitted to the data: every site inside the view.
    const inView = await page.evaluate((coords) => {
      const b = document.getElementById('pd-map').orvantaMap.getBounds();
      return coords.every((c) => b.contains(c));
    }, points);
    assert.ok(inView);

    // A click on a site shows its properties; a click on nothing hides them.
    const pixel = await page.evaluate((c) => {
      const map = document.getElementById('pd-map').orvantaMap;
      const p = map.project(c);
      const r = map.getCanvas().getBoundingClientRect();
      return { x: r.x + p.x, y: r.y + p.y };
    }, points[1]);
    await page.mouse.click(pixel.x, pixel.y);
    await waitVisible(page, '#pd-map-inspector');
    const shown = await page.evaluate(() => [...document.querySelectorAll('#pd-map-inspector dd')].map((d) => d.textContent));
    assert.ok(shown.includes('Site 2'), shown.join(' | '));
    await app.screenshot('maps-preview-ready');
    await app.checkAccessibility('the preview map');

    // Panned away: the reload for the visible area finds nothing there.
    await page.evaluate(() => document.getElementById('pd-map').orvantaMap.jumpTo({ center: [-40, -30], zoom: 6 }));
    await waitVisible(page, '#pd-map-empty');
    assert.equal(await page.evaluate(() => document.getElementById('pd-map-empty').textContent), 'No features in this view');
    assert.equal(await page.evaluate(() => document.getElementById('pd-preview-fit').disabled), true);
    // Back over the data: the reload draws it again.
    await page.evaluate(() => document.getElementById('pd-map').orvantaMap.jumpTo({ center: [8.53, 47.37], zoom: 11 }));
    await page.waitForFunction(() => document.getElementById('pd-map-empty').hidden && !document.getElementById('pd-preview-fit').disabled);
  } finally {
    await app.close();
  }
});

test('without a reachable basemap, or with a version 7 style, the data stays on the plain background', async () => {
  const closed = `http://127.0.0.1:${await freePort()}`;
  for (const [name, style, origins] of [
    ['no-network', `${closed}/styles/style.json`, [closed]],
    ['version-7', `${basemap.origin}/v7/style.json`, [basemap.origin]],
  ]) {
    const app = await launch({ allowOrigins: origins, env: { ORVANTA_BASEMAP_STYLE_URL: style, ORVANTA_BASEMAP_TILE_URLS: origins[0] } });
    try {
      const { page } = app;
      await connect(page);
      await openPreviewMap(page);
      await page.waitForFunction(() => document.getElementById('pd-map-wrap')?.dataset.basemap === 'unavailable', null, { timeout: 30000 });
      assert.equal(await badgeShown(page), true, name);
      assert.equal(await page.evaluate(() => document.getElementById('pd-basemap-badge').textContent), 'Basemap unavailable');
      assert.deepEqual(await drawnAtSites(page), { sites: ['Site 1', 'Site 2', 'Site 3'], park: 'Park' }, name);
      assert.equal(await page.evaluate(() => document.getElementById('pd-map').orvantaMap.getStyle().name), 'orvanta-plain', name);
      await app.screenshot(`maps-preview-${name}`);
    } finally {
      await app.close();
    }
  }
});

test('without WebGL the preview shows the records and says why', async () => {
  const app = await launch({
    allowOrigins: [basemap.origin],
    env: {
      ORVANTA_BASEMAP_STYLE_URL: `${basemap.origin}/styles/style.json`,
      ORVANTA_BASEMAP_TILE_URLS: basemap.origin,
      QTWEBENGINE_CHROMIUM_FLAGS: `${GPU_FLAGS} --disable-gpu --disable-software-rasterizer --disable-webgl`,
    },
  });
  try {
    const { page } = app;
    await connect(page);
    await openPreviewMap(page);
    await waitVisible(page, '#pd-no-webgl');
    assert.equal(await page.evaluate(() => document.getElementById('pd-no-webgl').textContent), NO_WEBGL);
    await waitVisible(page, '#pd-preview-table');
    assert.equal(await page.evaluate(() => document.querySelectorAll('#pd-preview-table tbody tr').length), 4);
    await app.screenshot('maps-preview-no-webgl');
    // The rest of the dialog still works.
    await click(page, '#pd-preview-kind-data');
    await page.waitForFunction(() => !document.getElementById('pd-no-webgl') && !!document.getElementById('pd-preview-table'));
  } finally {
    await app.close();
  }
});

test('the synchronization map viewer pages through every row once and drops a late answer', async () => {
  const app = await launch({
    allowOrigins: [basemap.origin],
    env: { ORVANTA_BASEMAP_STYLE_URL: `${basemap.origin}/styles/style.json`, ORVANTA_BASEMAP_TILE_URLS: basemap.origin },
  });
  try {
    const { page } = app;
    await connect(page);
    const jobs = await page.evaluate(async () => {
      const A = window.bridge.App;
      const first = (await A.ListJobs()).find((j) => j.kind === 'sync');
      const second = await A.CreateJob({
        name: 'Hedge survey sync',
        kind: 'sync',
        source_id: first.source_id,
        source_resource: { project_id: 'b2c3d4e5' },
        destination_id: first.destination_id,
        schedule: { kind: 'interval', timezone: 'UTC', interval: 30 },
      });
      return { first: { id: first.id, name: first.name }, second: { id: second.id, name: second.name } };
    });
    await page.evaluate((job) => window.OrvantaSyncMap.open(job), jobs.first);
    await page.waitForFunction(() => document.getElementById('sync-layers-title').textContent === 'Layers (3)', null, { timeout: 30000 });
    assert.equal(await page.evaluate(() => document.getElementById('sync-title').textContent), 'Tree survey sync');
    const features = () =>
      page.evaluate(() =>
        Object.fromEntries(
          document.getElementById('sync-canvas').orvantaMap.getLayers().getArray()
            .filter((l) => typeof l.getSource?.()?.getFeatures === 'function')
            .map((l) => [l.getSource().getFeatures()[0]?.get('__orvanta_layer') ?? '', l.getSource().getFeatures().length]),
        ),
      );
    await page.waitForFunction(() => document.getElementById('sync-canvas').orvantaMap.getLayers().getArray().some((l) => l.getSource?.()?.getFeatures?.().length === 237), null, { timeout: 30000 });
    assert.deepEqual(await features(page), { 'survey points': 237, parcels: 6, '': 0 });
    // Tiles come from the configured root.
    assert.ok(basemap.requests.some((u) => u.startsWith('/ArcGIS/rest/services/World_Street_Map/MapServer/tile/')));
    await app.screenshot('maps-sync-viewer');
    await app.checkAccessibility('the synchronization map viewer');

    // Every row of the survey points, page by page, exactly once.
    await click(page, '#sync-show-data');
    await waitVisible(page, '#sync-rows tbody tr');
    const seen = [];
    for (let i = 0; i < 10; i++) {
      await page.waitForFunction(() => document.querySelectorAll('#sync-rows tbody tr[data-id]').length > 0);
      const ids = await page.evaluate(() => [...document.querySelectorAll('#sync-rows tbody tr[data-id]')].map((r) => r.dataset.id));
      seen.push(...ids);
      const label = await page.evaluate(() => document.getElementById('sync-page').textContent);
      if (await page.evaluate(() => document.getElementById('sync-next').disabled)) {
        assert.equal(label, `${seen.length - ids.length + 1}–${seen.length} of 237`);
        break;
      }
      await click(page, '#sync-next');
      await page.waitForFunction((before) => document.getElementById('sync-page').textContent !== before, label);
    }
    assert.equal(seen.length, 237);
    assert.equal(new Set(seen).size, 237);
    await app.screenshot('maps-sync-table');
    await app.checkAccessibility('the synchronization map data table');
    // A row of a loaded feature selects it.
    await click(page, '#sync-rows tbody tr[data-id]');
    await page.keyboard.press('Escape');
    await page.waitForFunction(() => document.getElementById('sync-table').hidden);
    await waitVisible(page, '#sync-popup');
    const popup = await page.evaluate(() => [...document.querySelectorAll('#sync-popup-rows th')].map((t) => t.textContent));
    assert.deepEqual(popup, ['Layer', 'Feature ID', 'height_m', 'species', 'surveyor']);
    // The map has moved to the chosen feature: its popup lies inside the map.
    const inside = await page.evaluate(() => {
      const p = document.getElementById('sync-popup').getBoundingClientRect();
      const m = document.getElementById('sync-canvas').getBoundingClientRect();
      return p.width > 0 && p.left >= m.left && p.right <= m.right && p.top >= m.top && p.bottom <= m.bottom;
    });
    assert.ok(inside, 'the popup of a feature chosen in the table lies inside the map');
    await app.screenshot('maps-sync-popup');

    // The first Job's summary is slow; the user opens the second meanwhile. The late answer is dropped.
    proxy.delayNext(new RegExp(`/jobs/${jobs.first.id}/map$`), 2500);
    const late = page.evaluate((job) => window.OrvantaSyncMap.open(job), jobs.first);
    await new Promise((r) => setTimeout(r, 300));
    await page.evaluate((job) => window.OrvantaSyncMap.open(job), jobs.second);
    await page.waitForFunction((id) => document.getElementById('sync-schema').textContent === `fieldloop_${id}`, jobs.second.id, { timeout: 30000 });
    await late;
    await new Promise((r) => setTimeout(r, 500));
    assert.equal(await page.evaluate(() => document.getElementById('sync-schema').textContent), `fieldloop_${jobs.second.id}`);
    assert.equal(await page.evaluate(() => document.getElementById('sync-title').textContent), 'Hedge survey sync');

    // Through the viewer's own callbacks: a layer above 2000 features is asked for its extent
    // and again for the view after panning; one of 2000 is asked once without a bbox.
    await page.evaluate(() => {
      window.__asked = [];
      const layer = (name, n, extent) => ({ name, geometry_type: 'Point', feature_count: n, spatial_count: n, extent });
      return window.OrvantaSyncMap.open(
        { id: 'cb-1', name: 'Callbacks' },
        {
          summary: async () => ({ name: 'Callbacks', schema: 'cb', spatial_count: 4001, layers: [layer('big', 2001, [10, 59, 11, 60]), layer('full', 2000, [10, 59, 11, 60])] }),
          geojson: async (id, name, bbox) => {
            window.__asked.push([name, bbox]);
            return { type: 'FeatureCollection', features: [], truncated: false };
          },
          rows: async () => ({ columns: [], rows: [], total: 0 }),
          csv: async () => '',
        },
      );
    });
    await page.waitForFunction(() => window.__asked.length === 2);
    assert.deepEqual(await page.evaluate(() => window.__asked), [['big', '10.000000,59.000000,11.000000,60.000000'], ['full', '']]);
    await page.evaluate(() => {
      const view = document.getElementById('sync-canvas').orvantaMap.getView();
      view.setCenter([view.getCenter()[0] + 5000, view.getCenter()[1]]);
    });
    await page.waitForFunction(() => window.__asked.length === 3, null, { timeout: 10000 });
    const [name, bbox] = await page.evaluate(() => window.__asked[2]);
    assert.equal(name, 'big');
    assert.match(bbox, /^-?\d+\.\d{6},-?\d+\.\d{6},-?\d+\.\d{6},-?\d+\.\d{6}$/);
    await page.waitForTimeout(600);
    assert.equal(await page.evaluate(() => window.__asked.length), 3);

    // A summary without layers.
    await page.evaluate(() => window.OrvantaSyncMap.open({ id: 'cb-2' }, { summary: async () => ({ name: 'Empty', schema: 'e', spatial_count: 0, layers: [] }) }));
    await page.waitForFunction(() => document.getElementById('sync-error').textContent === 'This project has no spatial tables.');

    // Back to Project closes the viewer.
    await click(page, '#sync-back');
    await page.waitForFunction(() => document.getElementById('sync-map').hidden);
  } finally {
    await app.close();
  }
});

test('a large point layer is drawn with WebGL, loaded for the view, and its features open their popup', async () => {
  // Over 2,000 points: the viewer loads the layer for the view's extent and draws it with WebGL.
  const large = await startTestServer(token, [], { env: { ORVANTA_TEST_SYNC_MAP_POINTS: '2500' } });
  const app = await launch({
    allowOrigins: [basemap.origin],
    env: { ORVANTA_BASEMAP_STYLE_URL: `${basemap.origin}/styles/style.json`, ORVANTA_BASEMAP_TILE_URLS: basemap.origin },
  });
  try {
    const { page } = app;
    const errors = [];
    page.on('pageerror', (e) => errors.push(String(e)));
    await connect(page, large.url);
    const job = await page.evaluate(async () => {
      const j = (await window.bridge.App.ListJobs()).find((x) => x.kind === 'sync');
      return { id: j.id, name: j.name };
    });
    await page.evaluate((j) => window.OrvantaSyncMap.open(j), job);
    // The page's policy allows no code from strings, so the test's finder is installed as a function.
    await page.evaluate(() => {
      window.testPointLayer = () =>
        document.getElementById('sync-canvas').orvantaMap.getLayers().getArray()
          .find((l) => l.getSource?.()?.getFeatures?.()[0]?.get('__orvanta_layer') === 'survey points');
    });
    // Drawn by a WebGL renderer (it has a WebGL helper; the canvas renderer has none).
    await page.waitForFunction(() => window.testPointLayer()?.getRenderer?.()?.helper !== undefined, null, { timeout: 30000 });
    const loaded = await page.evaluate(() => window.testPointLayer().getSource().getFeatures().length);
    assert.ok(loaded > 0 && loaded <= 2500, `features loaded for the view: ${loaded}`);
    assert.match(await page.evaluate(() => document.querySelector('#sync-layers [data-layer="survey points"]').textContent), /survey points \(2500\)/);
    await new Promise((r) => setTimeout(r, 500));
    await app.screenshot('maps-sync-webgl-layer');

    // A real click on a point drawn by WebGL finds that point. The view first closes in on one
    // point, so that no other lies under the pointer; the layer is then loaded for the new view.
    const id = await page.evaluate(() => {
      const map = document.getElementById('sync-canvas').orvantaMap;
      const f = window.testPointLayer().getSource().getFeatures()[0];
      map.getView().setCenter(f.getGeometry().getCoordinates());
      map.getView().setZoom(19);
      return String(f.getId());
    });
    await page.waitForFunction((fid) => {
      const map = document.getElementById('sync-canvas').orvantaMap;
      const f = window.testPointLayer()?.getSource().getFeatureById(fid);
      return !!f && map.getView().getZoom() === 19 && window.testPointLayer().getSource().getFeatures().length < 50;
    }, id, { timeout: 30000 });
    await new Promise((r) => setTimeout(r, 500)); // drawn after the reload
    const target = await page.evaluate((fid) => {
      const map = document.getElementById('sync-canvas').orvantaMap;
      const box = document.getElementById('sync-canvas').getBoundingClientRect();
      const f = window.testPointLayer().getSource().getFeatureById(fid);
      const [x, y] = map.getPixelFromCoordinate(f.getGeometry().getCoordinates());
      return { id: fid, x: box.left + x, y: box.top + y };
    }, id);
    assert.ok(target, 'a point lies inside the map');
    await page.mouse.click(target.x, target.y);
    await waitVisible(page, '#sync-popup');
    const shown = await page.evaluate(() => [...document.querySelectorAll('#sync-popup-rows tr')].map((r) => [r.querySelector('th').textContent, r.querySelector('td').textContent]));
    assert.deepEqual(shown.slice(0, 2), [['Layer', 'survey points'], ['Feature ID', target.id]]);
    assert.ok(!shown.some(([name]) => /orvanta/i.test(name)), 'no internal mark among the properties');
    assert.deepEqual(errors, []);
    await app.screenshot('maps-sync-webgl');
  } finally {
    await app.close();
    large.proc.kill('SIGTERM');
  }
});
