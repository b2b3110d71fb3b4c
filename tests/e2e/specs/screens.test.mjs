// The first screens against the real window: connecting, the app shell's routes, a restart that
// restores the session, and Simple Conversion from a dropped file to the saved result.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { launch, stopDisplay, startTestServer } from '../harness.mjs';
import { startProxy } from '../proxy.mjs';

// The server's token: the vendor prefix and 40 hex digits.
const prefix = process.env.ORVANTA_TOKEN_PREFIX || 'orv_';
const token = prefix + '0123456789abcdef0123456789abcdef01234567';
const wrongToken = prefix + 'f'.repeat(40);

let server;
let serverURL;
const scratch = mkdtempSync(path.join(tmpdir(), 'orvanta-screens-'));

before(async () => {
  ({ proc: server, url: serverURL } = await startTestServer(token));
});

after(() => {
  server?.kill('SIGTERM');
  stopDisplay();
  rmSync(scratch, { recursive: true, force: true });
});

const visible = (page, id) => page.evaluate((i) => {
  const el = document.getElementById(i);
  return !!el && !el.hidden && el.getClientRects().length > 0;
}, id);

const text = (page, id) => page.evaluate((i) => document.getElementById(i)?.textContent ?? null, id);

async function waitVisible(page, id, timeout = 20000) {
  await page.waitForFunction((i) => {
    const el = document.getElementById(i);
    return !!el && !el.hidden && el.getClientRects().length > 0;
  }, id, { timeout });
}

// Clicks at the element's box, as a person would (Chromium 102 lacks what actionability checks use).
async function click(page, selector) {
  const box = await page.evaluate((s) => {
    const r = document.querySelector(s).getBoundingClientRect();
    return { x: r.x + r.width / 2, y: r.y + r.height / 2 };
  }, selector);
  await page.mouse.click(box.x, box.y);
}

async function typeInto(page, id, value) {
  await click(page, '#' + id);
  await page.keyboard.press('Control+A');
  await page.keyboard.press('Backspace');
  await page.keyboard.type(value);
}

const route = (page) =>
  page.evaluate(() => ({
    hash: location.hash,
    nav: document.querySelector('[data-nav][aria-current="page"]')?.dataset.nav ?? null,
    tab: document.querySelector('[data-create-mode][aria-selected="true"]')?.dataset.createMode ?? null,
    views: ['view-create', 'view-sources', 'view-destinations', 'view-jobs', 'view-settings',
      'create-simple', 'pipeline-designer', 'view-field-sync', 'create-assistant']
      .filter((id) => document.getElementById(id).getClientRects().length > 0),
  }));

async function connectThroughScreen(page) {
  await waitVisible(page, 'screen-connect');
  await typeInto(page, 'connect-url', serverURL);
  await typeInto(page, 'connect-token', token);
  await page.keyboard.press('Enter');
  await waitVisible(page, 'screen-app');
}

test('first start, a refused token, connecting, the routes and a restart that restores', async () => {
  const home = mkdtempSync(path.join(scratch, 'home-'));
  let app = await launch({ home });
  try {
    const { page } = app;
    await waitVisible(page, 'screen-connect');
    const defaultURL = await page.evaluate(() => window.bridge.App.DefaultServerURL());
    await page.waitForFunction((u) => document.getElementById('connect-url').value === u, defaultURL);
    assert.equal(await page.evaluate(() => document.getElementById('connect-token').value), '');
    assert.equal(await visible(page, 'screen-app'), false);
    assert.equal(await visible(page, 'connect-error'), false);
    // The fonts come from the program itself: each face loads without any network.
    const fonts = await page.evaluate(async () => {
      await document.fonts.ready;
      return [...document.fonts].map((f) => `${f.family}:${f.status}`).sort();
    });
    assert.deepEqual(fonts, ['Inter:loaded', 'Material Icons:loaded', 'Plus Jakarta Sans:loaded']);
    await app.screenshot('connect-first-start');
    await app.checkAccessibility('the connect screen');

    // A wrong token: the diagnostic line, and what was typed stays.
    await typeInto(page, 'connect-url', serverURL);
    await typeInto(page, 'connect-token', wrongToken);
    await click(page, '#connect-btn');
    await waitVisible(page, 'connect-error');
    assert.equal(await text(page, 'connect-error'),
      'Authentication failed. Check your Personal Access Token. (unauthorized, HTTP 401)');
    assert.deepEqual(await page.evaluate(() => [document.getElementById('connect-url').value,
      document.getElementById('connect-token').value, document.getElementById('connect-btn').disabled]),
    [serverURL, wrongToken, false]);
    await app.screenshot('connect-wrong-token');
    await app.checkAccessibility('the connect screen with an error');

    // Testing a good token says so and keeps the connect screen.
    await typeInto(page, 'connect-token', token);
    await click(page, '#test-btn');
    await waitVisible(page, 'connect-ok');
    assert.match(await text(page, 'connect-ok'), /^Connection succeeded for 127\.0\.0\.1.*\. The current session was not changed\.$/);
    assert.equal(await visible(page, 'connect-error'), false);
    assert.equal(await visible(page, 'screen-connect'), true);

    // Enter in the token field connects; the token field is emptied.
    await click(page, '#connect-token');
    await page.keyboard.press('Enter');
    await waitVisible(page, 'screen-app');
    assert.equal(await visible(page, 'screen-connect'), false);
    assert.match(await text(page, 'header-host'), /^127\.0\.0\.1/);
    assert.equal(await page.evaluate(() => document.getElementById('connect-token').value), '');
    assert.deepEqual(await route(page), { hash: '#create', nav: 'create', tab: 'simple', views: ['view-create', 'create-simple'] });
    await app.screenshot('app-create-simple');
    await app.checkAccessibility('Simple Conversion');

    // Status texts go to the designer's progress strip, which stays hidden while nothing is busy.
    await page.evaluate(() => window.bridge.test.emitStatus('Inspecting…'));
    await page.waitForFunction(() => document.getElementById('pd-progress-label').textContent === 'Inspecting…');
    assert.equal(await page.evaluate(() => document.getElementById('pd-progress').hidden), true);

    const session = await page.evaluate(([u, t]) => window.bridge.App.Connect(u, t), [serverURL, token]);
    assert.equal(session.connected, true);
    assert.equal(session.connection_mode, 'direct');
    assert.equal(session.auth_method, 'pat');
    assert.match(session.server_url, /^http:\/\/127\.0\.0\.1:\d+/);

    // Sidebar and tabs push history entries; back and forward walk them.
    const historyStart = await page.evaluate(() => history.length);
    await click(page, '[data-nav="jobs"]');
    assert.deepEqual(await route(page), { hash: '#jobs', nav: 'jobs', tab: 'simple', views: ['view-jobs'] });
    await app.screenshot('app-jobs');
    await app.checkAccessibility('the Jobs page');
    await click(page, '[data-nav="create"]');
    await click(page, '[data-create-mode="pipeline"]');
    assert.deepEqual(await route(page), { hash: '#create/pipeline', nav: 'create', tab: 'pipeline', views: ['view-create', 'pipeline-designer'] });
    // Other pages keep the create mode; "Create" in the sidebar goes back to Simple Conversion.
    await click(page, '[data-nav="settings"]');
    assert.equal((await route(page)).tab, 'pipeline');
    await click(page, '[data-nav="create"]');
    assert.deepEqual((await route(page)).views, ['view-create', 'create-simple']);
    assert.equal(await page.evaluate(() => history.length), historyStart + 5);
    await page.evaluate(() => history.back());
    await page.waitForFunction(() => location.hash === '#settings' && !document.getElementById('view-settings').hidden);
    await page.evaluate(() => history.back());
    await page.waitForFunction(() => location.hash === '#create/pipeline' && !document.getElementById('pipeline-designer').hidden);
    await page.evaluate(() => history.forward());
    await page.waitForFunction(() => location.hash === '#settings' && !document.getElementById('view-settings').hidden);

    // Fragments typed into the location route as they say.
    const cases = [
      ['JOBS', { nav: 'jobs', views: ['view-jobs'] }],
      ['field-sync/abc', { nav: 'create', tab: 'synchronization', views: ['view-create', 'view-field-sync'] }],
      ['nowhere', { nav: 'create', tab: 'simple', views: ['view-create', 'create-simple'] }],
    ];
    for (const [fragment, want] of cases) {
      await page.evaluate((f) => (location.hash = f), fragment);
      await page.waitForFunction((f) => location.hash === '#' + f, fragment);
      await page.waitForFunction((nav) => document.querySelector('[data-nav][aria-current="page"]')?.dataset.nav === nav, want.nav);
      const got = await route(page);
      assert.deepEqual(got.views, want.views, fragment);
      if (want.tab) assert.equal(got.tab, want.tab, fragment);
    }

    // Every other page and create mode, as it stands today, passes the accessibility check.
    for (const fragment of ['sources', 'destinations', 'settings', 'create/pipeline', 'create/assistant']) {
      await page.evaluate((f) => (location.hash = f), fragment);
      await page.waitForFunction((f) => location.hash === '#' + f, fragment);
      const view = { 'create/pipeline': 'pipeline-designer', 'create/assistant': 'create-assistant' }[fragment] ?? 'view-' + fragment;
      await waitVisible(page, view);
      await app.screenshot('app-' + fragment.replace('/', '-'));
      await app.checkAccessibility('the ' + fragment + ' view');
    }

    // A reload starts the page again on the fragment's route, replacing its history entry.
    await page.evaluate(() => {
      location.hash = 'field-sync/abc';
    });
    const before = await page.evaluate(() => history.length);
    await page.evaluate(() => location.reload());
    await page.waitForFunction(() => document.readyState === 'complete' && !!window.bridge);
    await waitVisible(page, 'view-field-sync');
    assert.deepEqual(await route(page), { hash: '#create/synchronization', nav: 'create', tab: 'synchronization', views: ['view-create', 'view-field-sync'] });
    assert.equal(await page.evaluate(() => history.length), before);
    await app.screenshot('app-synchronization');
    await app.checkAccessibility('the Synchronization tab');
  } finally {
    await app.close();
  }

  // A restart with the same configuration and keyring comes back connected.
  app = await launch({ home });
  try {
    const { page } = app;
    await waitVisible(page, 'screen-app');
    assert.match(await text(page, 'header-host'), /^127\.0\.0\.1/);
    assert.equal(await visible(page, 'screen-connect'), false);
    await app.screenshot('app-restored');
    // The restored session may come written into the page, never the token.
    assert.equal((await page.evaluate(() => document.documentElement.outerHTML)).includes(token), false);
    // A reload restores again, over the bridge: the session was handed to the first page only.
    await page.reload();
    await waitVisible(page, 'screen-app');
    assert.equal(await page.evaluate(() => document.querySelector('meta[name="orvanta-session"]').content), '');
    assert.match(await text(page, 'header-host'), /^127\.0\.0\.1/);
  } finally {
    await app.close();
    rmSync(home, { recursive: true, force: true });
  }
});

const roadsGeoJSON = JSON.stringify({
  type: 'FeatureCollection',
  features: [
    { type: 'Feature', properties: { name: 'Main Street', lanes: 2 }, geometry: { type: 'LineString', coordinates: [[8.54, 47.37], [8.55, 47.38]] } },
    { type: 'Feature', properties: { name: 'Station Road', lanes: 1 }, geometry: { type: 'LineString', coordinates: [[8.53, 47.36], [8.54, 47.36]] } },
  ],
});

test('a dropped file is uploaded, converted and saved where the user chose', async () => {
  const app = await launch();
  try {
    const { page } = app;
    await connectThroughScreen(page);

    // Shapefile parts are refused on the spot, without an upload.
    const shp = path.join(scratch, 'roads.shp');
    writeFileSync(shp, 'not really');
    await page.evaluate((p) => window.bridge.test.drop([p]), shp);
    await page.waitForFunction(() => document.getElementById('sc-error').textContent.startsWith('Zip the Shapefile'));
    assert.equal(await page.evaluate(() => document.getElementById('sc-convert').disabled), true);
    assert.equal((await page.evaluate(() => window.bridge.App.GetSession())).workspace, undefined);
    await app.screenshot('convert-refused');
    await app.checkAccessibility('Simple Conversion with a refused file');

    // A table without geometry is never offered the formats that need geometry.
    const table = path.join(scratch, 'owners.csv');
    writeFileSync(table, 'name,parcels\nAda,3\nGrace,5\n');
    await page.evaluate((p) => window.bridge.test.drop([p]), table);
    await page.waitForFunction(() => document.getElementById('sc-file-name').textContent.startsWith('owners.csv'), null, { timeout: 60000 });
    const tableFormats = await page.evaluate(() => [...document.getElementById('sc-format').options].map((o) => o.value));
    assert.ok(tableFormats.includes('gpkg'), `GeoPackage offered in ${tableFormats}`);
    for (const id of ['esri shapefile', 'kml', 'gpx', 'flatgeobuf', 'csv']) assert.ok(!tableFormats.includes(id), `${id} offered for a table`);

    const source = path.join(scratch, 'roads.geojson');
    writeFileSync(source, roadsGeoJSON);
    const other = path.join(scratch, 'ignored.geojson');
    await page.evaluate(([a, b]) => window.bridge.test.drop([a, b]), [source, other]);
    await waitVisible(page, 'sc-fields', 60000);
    await page.waitForFunction(() => document.getElementById('sc-format').options.length > 0);
    assert.match(await text(page, 'sc-file-name'), /^roads\.geojson · /);
    assert.equal(await visible(page, 'sc-waiting'), false);
    const offered = await page.evaluate(() => [...document.getElementById('sc-format').options].map((o) => o.value));
    assert.ok(offered.includes('gpkg'), `GeoPackage offered in ${offered}`);
    assert.ok(!offered.includes('geojson'), 'a file is not converted to its own format');
    await page.evaluate(() => {
      const select = document.getElementById('sc-format');
      select.value = 'gpkg';
      select.dispatchEvent(new Event('change'));
    });
    assert.equal(await page.evaluate(() => document.getElementById('sc-convert').disabled), false);
    await app.screenshot('convert-ready');
    await app.checkAccessibility('Simple Conversion ready to convert');

    const target = path.join(scratch, 'roads-out.gpkg');
    await page.evaluate((p) => window.bridge.test.answerDialogs([p]), target);
    await click(page, '#sc-convert');
    await waitVisible(page, 'sc-result', 60000);
    assert.equal(await visible(page, 'sc-error'), false);
    await app.screenshot('convert-saved');
    await app.checkAccessibility('Simple Conversion after saving');

    const dialogs = await page.evaluate(() => window.bridge.test.dialogLog());
    const saveDialog = dialogs.at(-1);
    assert.equal(saveDialog.title, 'Save converted file');
    assert.match(saveDialog.defaultFilename, /\.gpkg$/);

    // The saved file holds exactly what the server offers for download.
    const { workspace } = await page.evaluate(() => window.bridge.App.GetSession());
    const res = await fetch(`${serverURL}/api/v1/workspaces/${encodeURIComponent(workspace.id)}/download`, {
      headers: { Authorization: `Bearer ${token}`, Accept: 'application/octet-stream' },
    });
    assert.equal(res.status, 200);
    const expected = Buffer.from(await res.arrayBuffer());
    assert.ok(expected.length > 0);
    assert.deepEqual(readFileSync(target), expected);
  } finally {
    await app.close();
  }
});

test('a saved connection the server now refuses opens the connect screen; Connect with the stored token', async () => {
  const proxy = await startProxy(serverURL);
  const home = mkdtempSync(path.join(scratch, 'home-'));
  let app = await launch({ home });
  try {
    await waitVisible(app.page, 'screen-connect');
    await typeInto(app.page, 'connect-url', proxy.url);
    await typeInto(app.page, 'connect-token', token);
    await app.page.keyboard.press('Enter');
    await waitVisible(app.page, 'screen-app');
  } finally {
    await app.close();
  }

  // The server refuses the token now: the start shows the connect screen with the saved address.
  proxy.refuseAll(true);
  app = await launch({ home });
  try {
    const { page } = app;
    await waitVisible(page, 'screen-connect');
    await page.waitForFunction((u) => document.getElementById('connect-url').value === u, proxy.url);
    assert.equal(await page.evaluate(() => document.getElementById('connect-token').value), '');
    assert.equal(await visible(page, 'screen-app'), false);
    await app.screenshot('connect-restore-refused');
    await app.checkAccessibility('the connect screen after a refused restore');

    // The keyboard reaches the buttons, and the focused one shows it.
    await click(page, '#connect-token');
    await page.keyboard.press('Tab');
    assert.deepEqual(await page.evaluate(() => {
      const el = document.activeElement;
      const style = getComputedStyle(el);
      return [el.id, style.outlineStyle, style.outlineWidth];
    }), ['test-btn', 'solid', '2px']);

    // The server takes the token again; Connect with an empty token uses the stored one.
    proxy.refuseAll(false);
    await click(page, '#connect-btn');
    await waitVisible(page, 'screen-app');
    assert.equal(await page.evaluate(() => document.getElementById('connect-token').value), '');
    assert.equal(await visible(page, 'connect-error'), false);
    await app.screenshot('app-connected-with-stored-token');
  } finally {
    await app.close();
    await proxy.close();
    rmSync(home, { recursive: true, force: true });
  }
});

test('a conversion the server fails, a cancelled save and Save again', async () => {
  const proxy = await startProxy(serverURL);
  const app = await launch();
  try {
    const { page } = app;
    await waitVisible(page, 'screen-connect');
    await typeInto(page, 'connect-url', proxy.url);
    await typeInto(page, 'connect-token', token);
    await page.keyboard.press('Enter');
    await waitVisible(page, 'screen-app');

    // The step headings read as numbered steps, in the text and to assistive technology.
    assert.deepEqual(await page.evaluate(() => [...document.querySelectorAll('#create-simple .step-title')].map((h) => h.textContent)),
      ['1. Select File', '2. Select Conversion', '3. Download']);

    const source = path.join(scratch, 'parcels.geojson');
    writeFileSync(source, roadsGeoJSON);
    await page.evaluate((p) => window.bridge.test.drop([p]), source);
    await waitVisible(page, 'sc-fields', 60000);
    const formats = await page.evaluate(() => [...document.getElementById('sc-format').options].map((o) => o.value));
    assert.ok(formats.includes('gpkg') && formats.length > 1, `formats offered: ${formats}`);
    const other = formats.find((f) => f !== 'gpkg');
    const select = (id) => page.evaluate((value) => {
      const el = document.getElementById('sc-format');
      el.value = value;
      el.dispatchEvent(new Event('change'));
    }, id);
    await select('gpkg');

    // The server fails the conversion: its message shows, nothing stays busy.
    proxy.failNext(/\/convert$/);
    await click(page, '#sc-convert');
    await waitVisible(page, 'sc-error', 60000);
    assert.equal(await text(page, 'sc-error'),
      'Orvanta Server encountered an error. (internal_error, HTTP 500, The conversion failed on the server.)');
    assert.deepEqual(await page.evaluate(() => ['sc-browse', 'sc-format'].map((id) => document.getElementById(id).disabled)), [false, false]);
    assert.equal(await visible(page, 'sc-progress'), false);
    await app.screenshot('convert-server-failed');
    await app.checkAccessibility('Simple Conversion after a failed conversion');

    // A new choice makes Convert usable again; the save dialog is cancelled: back to ready.
    await select(other);
    await select('gpkg');
    assert.equal(await page.evaluate(() => document.getElementById('sc-convert').disabled), false);
    await page.evaluate(() => window.bridge.test.answerDialogs(['']));
    await click(page, '#sc-convert');
    await page.waitForFunction(() => window.bridge.test.dialogLog().then((log) => log.length === 1));
    await page.waitForFunction(() => !document.getElementById('sc-convert').disabled);
    assert.deepEqual(await page.evaluate(() => ['sc-error', 'sc-result', 'sc-progress'].map((id) => document.getElementById(id).hidden)),
      [true, true, true]);
    await app.screenshot('convert-save-cancelled');

    // Converting again saves; Save again writes the file a second time.
    const first = path.join(scratch, 'parcels-1.gpkg');
    const second = path.join(scratch, 'parcels-2.gpkg');
    await page.evaluate(([a, b]) => window.bridge.test.answerDialogs([a, b]), [first, second]);
    await click(page, '#sc-convert');
    await waitVisible(page, 'sc-result', 60000);
    await click(page, '#sc-download');
    await page.waitForFunction(() => window.bridge.test.dialogLog().then((log) => log.length === 3));
    await waitVisible(page, 'sc-result');
    await app.screenshot('convert-saved-again');
    await app.checkAccessibility('Simple Conversion after Save again');
    assert.ok(readFileSync(first).length > 0);
    assert.deepEqual(readFileSync(second), readFileSync(first));
  } finally {
    await app.close();
    await proxy.close();
  }
});
