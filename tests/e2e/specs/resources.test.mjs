// Saved Sources and Destinations against the real window: create, test, edit, discover and delete
// a PostGIS Source and an S3 Destination; a masked URL that is never written back; and a token
// without the sources:write scope.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { rmSync, mkdtempSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { buildDir, launch, startFixture, startTestServer, stopDisplay } from '../harness.mjs';
import { waitVisible, click, typeInto, choose, text } from '../page.mjs';

const prefix = process.env.ORVANTA_TOKEN_PREFIX || 'orv_';
const token = prefix + '0123456789abcdef0123456789abcdef01234567';
// A token-looking value inside a stored address: the program shows it masked.
const feedToken = prefix + 'a1b2c3d4e5f60718293a4b5c6d7e8f9012345678';

const ALL_BUT_SOURCES_WRITE = [
  'workspaces:read', 'workspaces:write', 'sources:read', 'destinations:read', 'destinations:write', 'jobs:read',
  'jobs:write', 'jobs:run', 'pipelines:compose', 'account:read',
];

let server;
let serverURL;
let limited;
let limitedURL;
const scratch = mkdtempSync(path.join(tmpdir(), 'orvanta-resources-'));

before(async () => {
  ({ proc: server, url: serverURL } = await startTestServer(token));
  const started = startFixture(path.join(buildDir, 'tests/fixtures/orvanta-test-server'),
    ['--address', '127.0.0.1', '--port', '0', '--token', token, '--scopes', ALL_BUT_SOURCES_WRITE.join(',')],
    /listening on (http:\/\/127\.0\.0\.1:\d+)/);
  limited = started.proc;
  limitedURL = (await started.found)[1];
});

after(() => {
  server?.kill('SIGTERM');
  limited?.kill('SIGTERM');
  stopDisplay();
  rmSync(scratch, { recursive: true, force: true });
});

const rows = (page, prefix) => page.evaluate((p) => [...document.querySelectorAll(`#${p}-table tbody tr`)].map((tr) => [...tr.querySelectorAll('td')].slice(0, 2).map((td) => td.textContent)), prefix);
const dialogButton = (page, label) => page.evaluate((l) => [...document.querySelectorAll('#pd-resource-modal .dialog-actions button, [role="dialog"] .dialog-actions button')].find((b) => b.textContent === l).click(), label);
const rowButton = (label, name) => `button[aria-label="${label} ${name}"]`;
const lineIs = (page, selector, expected) => page.waitForFunction(([s, e]) => document.querySelector(s)?.textContent === e, [selector, expected], { timeout: 30000 });

async function connect(page, url) {
  await waitVisible(page, '#screen-connect');
  await typeInto(page, '#connect-url', url);
  await typeInto(page, '#connect-token', token);
  await page.keyboard.press('Enter');
  await waitVisible(page, '#screen-app');
}

async function serverGet(url, pathname) {
  const res = await fetch(url + pathname, { headers: { Authorization: `Bearer ${token}`, Accept: 'application/json' } });
  assert.equal(res.status, 200, pathname);
  return res.json();
}

test('a PostGIS Source and an S3 Destination from creation to deletion, and a masked URL kept', async () => {
  const app = await launch({ allowOrigins: [] });
  try {
    const { page } = app;
    await connect(page, serverURL);
    await click(page, '[data-nav="sources"]');
    await page.waitForFunction(() => [...document.querySelectorAll('#src-table td')].some((td) => td.textContent === 'City parcels'));
    assert.deepEqual((await rows(page, 'src')).slice(0, 3), [['City parcels', 'PostGIS'], ['Survey bucket', 'S3'], ['Tree survey (QFieldCloud)', 'QFieldCloud']]);
    await app.screenshot('sources-list');
    await app.checkAccessibility('the Sources page');

    // The HTTP form shows the body fields of the chosen method and body type.
    await choose(page, '#src-type', 'http');
    await click(page, '#src-add');
    await waitVisible(page, '#rs-method');
    assert.equal(await page.evaluate(() => !!document.getElementById('rs-form').closest('[hidden]')), true);
    await choose(page, '#rs-method', 'POST');
    await choose(page, '#rs-body-type', 'form');
    await waitVisible(page, '#rs-form');
    await app.screenshot('source-dialog-http-post-form');
    await app.checkAccessibility('the HTTP/API source form');
    await dialogButton(page, 'Cancel');
    await page.waitForFunction(() => !document.getElementById('pd-resource-modal'));

    // Create a PostGIS Source, testing the form first.
    await choose(page, '#src-type', 'postgis');
    await click(page, '#src-add');
    await waitVisible(page, '#pd-resource-modal');
    assert.equal(await text(page, '#pd-resource-modal h2'), 'Add Source');
    await typeInto(page, '#rs-name', 'Field parcels');
    await typeInto(page, '#rs-host', 'db.field.example');
    await typeInto(page, '#rs-database', 'gis');
    await typeInto(page, '#rs-username', 'reader');
    await typeInto(page, '#rs-password', 'pw-field-1');
    await app.screenshot('source-dialog-postgis');
    await app.checkAccessibility('the Add Source dialog');
    await click(page, '#rs-test');
    await lineIs(page, '#rs-line', 'Reached the source.');
    await click(page, '#rs-save');
    await page.waitForFunction(() => !document.getElementById('pd-resource-modal'));
    await page.waitForFunction(() => [...document.querySelectorAll('#src-table td')].some((td) => td.textContent === 'Field parcels'));

    // Edit without retyping the password: the test is of the saved record, not of the form.
    await click(page, rowButton('Edit', 'Field parcels'));
    await waitVisible(page, '#pd-resource-modal');
    assert.equal(await page.evaluate(() => document.getElementById('rs-password').value), '');
    assert.equal(await page.evaluate(() => document.getElementById('rs-host').value), 'db.field.example');
    await typeInto(page, '#rs-host', 'unreachable.invalid');
    await click(page, '#rs-test');
    await lineIs(page, '#rs-line', 'Reached the source.');
    await typeInto(page, '#rs-host', 'db.field.example');
    await typeInto(page, '#rs-name', 'Field parcels 2024');
    await app.screenshot('source-dialog-edit');
    await click(page, '#rs-save');
    await page.waitForFunction(() => [...document.querySelectorAll('#src-table td')].some((td) => td.textContent === 'Field parcels 2024'));
    const stored = (await serverGet(serverURL, '/api/v1/sources')).sources.find((s) => s.name === 'Field parcels 2024');
    assert.equal(stored.configuration.password, 'pw-field-1');

    // A row's Test.
    await click(page, rowButton('Test', 'Field parcels 2024'));
    await lineIs(page, '#src-status', 'Reached the source.');

    // A URL whose query holds a token-looking value reaches the page masked and is never written back.
    await choose(page, '#src-type', 'url');
    await click(page, '#src-add');
    await waitVisible(page, '#rs-url');
    await typeInto(page, '#rs-name', 'Feed');
    const feedURL = `https://feeds.example.org/parcels.geojson?key=${feedToken}`;
    await typeInto(page, '#rs-url', feedURL);
    await click(page, '#rs-save');
    await page.waitForFunction(() => [...document.querySelectorAll('#src-table td')].some((td) => td.textContent === 'Feed'));
    await click(page, rowButton('Edit', 'Feed'));
    await waitVisible(page, '#rs-url');
    assert.ok((await page.evaluate(() => document.getElementById('rs-url').value)).includes('•'));
    await app.screenshot('source-dialog-masked-url');
    await typeInto(page, '#rs-name', 'Feed renamed');
    await click(page, '#rs-save');
    await page.waitForFunction(() => [...document.querySelectorAll('#src-table td')].some((td) => td.textContent === 'Feed renamed'));
    const { updates } = await serverGet(serverURL, '/_test/updates');
    const last = updates.at(-1);
    assert.equal(last.body.name, 'Feed renamed');
    assert.ok(!JSON.stringify(last.body).includes('•'), JSON.stringify(last.body));
    const feed = (await serverGet(serverURL, '/api/v1/sources')).sources.find((s) => s.name === 'Feed renamed');
    assert.equal(feed.configuration.url, feedURL);

    // Discovery of the new Source's schemas and tables from a designer card.
    await click(page, '[data-nav="create"]');
    await click(page, '[data-create-mode="pipeline"]');
    await waitVisible(page, '#pd-components');
    if (await page.evaluate(() => document.getElementById('pd-palette').hidden)) await click(page, '#pd-components');
    await page.evaluate(() => document.querySelectorAll('#pd-palette details').forEach((d) => (d.open = true)));
    await click(page, '.pd-item[data-kind="source"][data-subtype="postgis"]');
    await waitVisible(page, '#pd-saved-source');
    await page.waitForFunction(() => [...document.getElementById('pd-saved-source').options].some((o) => o.text === 'Field parcels 2024'));
    const chosen = await page.evaluate(() => [...document.getElementById('pd-saved-source').options].find((o) => o.text === 'Field parcels 2024').value);
    await choose(page, '#pd-saved-source', chosen);
    await page.waitForFunction(() => [...(document.getElementById('pd-disc-table')?.options ?? [])].some((o) => o.value === 'parcels'), null, { timeout: 30000 });
    assert.equal(await page.evaluate(() => document.getElementById('pd-disc-schema').value), 'public');
    await choose(page, '#pd-disc-schema', 'field');
    await page.waitForFunction(() => [...(document.getElementById('pd-disc-table')?.options ?? [])].map((o) => o.textContent).includes('observations · Point'), null, { timeout: 30000 });
    await choose(page, '#pd-disc-table', 'observations');
    await page.waitForFunction(() => document.getElementById('pd-disc-table').value === 'observations');
    await app.screenshot('designer-postgis-discovery');
    await app.checkAccessibility('the PostGIS source panel with discovery');

    // A PostGIS Destination takes free text with the discovered names as suggestions; a schema
    // typed in capitals still finds its tables.
    await click(page, '.pd-item[data-kind="destination"][data-subtype="postgis"]');
    await waitVisible(page, '#pd-saved-destination');
    const warehouse = await page.evaluate(() => [...document.getElementById('pd-saved-destination').options].find((o) => o.text === 'Warehouse').value);
    await choose(page, '#pd-saved-destination', warehouse);
    await page.waitForFunction(() => document.getElementById('pd-disc-schema')?.value === 'public', null, { timeout: 30000 });
    await typeInto(page, '#pd-disc-schema', 'FIELD');
    await click(page, '#pd-disc-table');
    await page.waitForFunction(() => [...document.querySelectorAll('#pd-disc-table-list [role="option"]')].some((o) => o.dataset.value === 'observations'), null, { timeout: 30000 });
    await app.screenshot('designer-postgis-destination-suggestions');
    await app.checkAccessibility('the PostGIS destination panel with suggestions');
    await page.keyboard.press('ArrowDown');
    await page.keyboard.press('Enter');
    await page.waitForFunction(() => document.getElementById('pd-disc-table')?.value === 'observations');

    // Delete the Source with the page's confirmation.
    await click(page, '[data-nav="sources"]');
    await click(page, rowButton('Delete', 'Field parcels 2024'));
    await page.waitForFunction(() => document.querySelector('[role="dialog"] h2')?.textContent === 'Delete source?');
    assert.equal(await text(page, '[role="dialog"] p'), 'Delete “Field parcels 2024”? Jobs that use it will need another connection.');
    await app.screenshot('source-delete-confirm');
    await dialogButton(page, 'Delete');
    await lineIs(page, '#src-status', 'Deleted.');
    assert.ok(!(await rows(page, 'src')).some(([n]) => n === 'Field parcels 2024'));

    // An S3 Destination: create, test, edit, delete.
    await click(page, '[data-nav="destinations"]');
    await page.waitForFunction(() => [...document.querySelectorAll('#dst-table td')].some((td) => td.textContent === 'Warehouse'));
    const destinationsBefore = (await rows(page, 'dst')).length;
    await choose(page, '#dst-type', 'webhook');
    await click(page, '#dst-add');
    await waitVisible(page, '#rs-headers');
    await app.screenshot('destination-dialog-webhook');
    await dialogButton(page, 'Cancel');
    await page.waitForFunction(() => !document.getElementById('pd-resource-modal'));
    await choose(page, '#dst-type', 's3');
    await click(page, '#dst-add');
    await waitVisible(page, '#rs-bucket');
    assert.equal(await text(page, '#pd-resource-modal h2'), 'Add Destination');
    await typeInto(page, '#rs-name', 'Exports bucket');
    await typeInto(page, '#rs-bucket', 'exports-2024');
    await typeInto(page, '#rs-access-key', 'AKIAE2E');
    await typeInto(page, '#rs-secret-key', 'e2e-secret-key');
    await app.screenshot('destination-dialog-s3');
    await app.checkAccessibility('the Add Destination dialog');
    await click(page, '#rs-test');
    await lineIs(page, '#rs-line', 'Connected.');
    await click(page, '#rs-save');
    await page.waitForFunction(() => [...document.querySelectorAll('#dst-table td')].some((td) => td.textContent === 'Exports bucket'));
    await click(page, rowButton('Edit', 'Exports bucket'));
    await waitVisible(page, '#rs-bucket');
    assert.equal(await page.evaluate(() => document.getElementById('rs-secret-key').value), '');
    await typeInto(page, '#rs-name', 'Exports bucket (EU)');
    await click(page, '#rs-save');
    await page.waitForFunction(() => [...document.querySelectorAll('#dst-table td')].some((td) => td.textContent === 'Exports bucket (EU)'));
    const dst = (await serverGet(serverURL, '/api/v1/destinations')).destinations.find((d) => d.name === 'Exports bucket (EU)');
    assert.equal(dst.configuration.secret_key, 'e2e-secret-key');
    assert.equal(dst.configuration.bucket, 'exports-2024');
    await click(page, rowButton('Test', 'Exports bucket (EU)'));
    await lineIs(page, '#dst-status', 'Connected.');
    await app.screenshot('destinations-list');
    await app.checkAccessibility('the Destinations page');
    await click(page, rowButton('Delete', 'Exports bucket (EU)'));
    await page.waitForFunction(() => document.querySelector('[role="dialog"] h2')?.textContent === 'Delete destination?');
    await dialogButton(page, 'Delete');
    await lineIs(page, '#dst-status', 'Deleted.');
    assert.equal((await rows(page, 'dst')).length, destinationsBefore);
  } finally {
    await app.close();
  }
});

test('a token without sources:write sees the scope hint and disabled writes', async () => {
  const app = await launch({ allowOrigins: [] });
  try {
    const { page } = app;
    await connect(page, limitedURL);
    await click(page, '[data-nav="sources"]');
    await lineIs(page, '#src-table tbody td', 'No sources yet.');
    await waitVisible(page, '#src-scope');
    assert.equal(await text(page, '#src-scope'), 'Your token does not have permission to save Sources. Add the sources:write scope.');
    assert.equal(await page.evaluate(() => document.getElementById('src-add').disabled), true);
    await app.screenshot('sources-scope-hint');
    await app.checkAccessibility('the Sources page without the write scope');

    // Forcing the call anyway gets the server's refusal as the scope sentence.
    const refused = await page.evaluate(() => window.bridge.App.CreateSource('Forced', 'url', { url: 'https://example.org/a.geojson' }).then(() => 'resolved', (e) => String(e?.message ?? e)));
    assert.ok(refused.startsWith('Your token does not have permission to create saved Sources. Add the sources:write scope.'), refused);

    // Destinations may still be written with this token.
    await click(page, '[data-nav="destinations"]');
    await lineIs(page, '#dst-table tbody td', 'No destinations yet.');
    assert.equal(await page.evaluate(() => document.getElementById('dst-scope').hidden), true);
    assert.equal(await page.evaluate(() => document.getElementById('dst-add').disabled), false);
    await app.screenshot('destinations-empty');
  } finally {
    await app.close();
  }
});
