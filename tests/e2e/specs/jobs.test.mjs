// The Jobs screens against the real window: a canvas pipeline saved as a scheduled Job with its
// next runs, then run, its run in the history, the failed demo run retried, clone, disable and
// delete; Edit Job for a synchronization Job; Reinitialize refused for a schema typed in another
// letter case; and a token without jobs:write.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { launch, stopDisplay, startTestServer } from '../harness.mjs';
import { startProxy } from '../proxy.mjs';
import { waitVisible, click, typeInto, choose, text } from '../page.mjs';

const prefix = process.env.ORVANTA_TOKEN_PREFIX || 'orv_';
const token = prefix + '0123456789abcdef0123456789abcdef01234567';
const WRITE_DENIED = 'Your token does not have permission to change Jobs. Add the jobs:write scope.';

let server;
let serverURL;
let proxy;

before(async () => {
  ({ proc: server, url: serverURL } = await startTestServer(token));
  proxy = await startProxy(serverURL);
});

after(async () => {
  await proxy?.close();
  server?.kill('SIGTERM');
  stopDisplay();
});

// Clicks the button `label` of the Jobs row named `name` once it is enabled. The list redraws
// after every call, so the button is found and measured in one step and clicked at once.
async function clickRowButton(page, name, label) {
  const handle = await page.waitForFunction(([n, l]) => {
    const row = [...document.querySelectorAll('#jobs-list tbody tr')].find((r) => r.querySelector('strong')?.textContent === n);
    const b = row && [...row.querySelectorAll('button')].find((x) => x.textContent === l);
    if (!b || b.disabled || b.closest('[hidden]')) return false;
    b.scrollIntoView({ block: 'nearest', inline: 'nearest' });
    const r = b.getBoundingClientRect();
    return r.width > 0 ? { x: r.x + r.width / 2, y: r.y + r.height / 2 } : false;
  }, [name, label], { timeout: 30000 });
  const box = await handle.jsonValue();
  await page.mouse.click(box.x, box.y);
}

async function dialogButton(page, label) {
  await page.waitForFunction((l) => {
    const b = [...document.querySelectorAll('[role="dialog"] .dialog-actions button')].find((x) => x.textContent === l);
    if (!b || b.disabled) return false;
    document.querySelectorAll('[data-e2e]').forEach((x) => x.removeAttribute('data-e2e'));
    b.dataset.e2e = 'target';
    return true;
  }, label, { timeout: 30000 });
  return '[data-e2e="target"]';
}

const rowCells = (page, name) =>
  page.evaluate((n) => {
    const row = [...document.querySelectorAll('#jobs-list tbody tr')].find((r) => r.querySelector('strong')?.textContent === n);
    return row ? [...row.querySelectorAll(':scope > td')].map((c) => c.textContent) : null;
  }, name);

const waitText = (page, selector, wanted, timeout = 30000) =>
  page.waitForFunction(([s, w]) => document.querySelector(s)?.textContent === w, [selector, wanted], { timeout });

async function connect(page, url) {
  await waitVisible(page, '#screen-connect');
  await typeInto(page, '#connect-url', url);
  await typeInto(page, '#connect-token', token);
  await page.keyboard.press('Enter');
  await waitVisible(page, '#screen-app');
}

test('save a canvas pipeline as a scheduled Job, run it, retry, clone, disable, delete, edit and reinitialize', async () => {
  const app = await launch();
  try {
    const { page } = app;
    await connect(page, proxy.url);

    // A saved PostGIS Source and Destination on the canvas.
    await click(page, '[data-create-mode="pipeline"]');
    await click(page, '.pd-empty-item[data-subtype="postgis"]');
    await waitVisible(page, '#pd-saved-source');
    await page.waitForFunction(() => document.getElementById('pd-saved-source').options.length > 1);
    const source = await page.evaluate(() => [...document.getElementById('pd-saved-source').options].find((o) => o.text === 'City parcels').value);
    await choose(page, '#pd-saved-source', source);
    await page.waitForFunction(() => [...(document.getElementById('pd-disc-table')?.options ?? [])].some((o) => o.value === 'parcels'), null, { timeout: 30000 });
    await choose(page, '#pd-disc-table', 'parcels');
    assert.equal(await page.evaluate(() => document.getElementById('pd-save-job').title), 'Jobs require a saved Source and saved Destination.');
    if (await page.evaluate(() => document.getElementById('pd-palette').hidden)) await click(page, '#pd-components');
    await page.evaluate(() => document.querySelectorAll('#pd-palette details').forEach((d) => (d.open = true)));
    await click(page, '.pd-item[data-kind="destination"][data-subtype="postgis"]');
    await waitVisible(page, '#pd-saved-destination');
    await page.waitForFunction(() => document.getElementById('pd-saved-destination').options.length > 1);
    const dest = await page.evaluate(() => [...document.getElementById('pd-saved-destination').options].find((o) => o.text === 'Warehouse').value);
    await choose(page, '#pd-saved-destination', dest);
    await page.waitForFunction(() => document.getElementById('pd-disc-schema')?.value === 'public', null, { timeout: 30000 });
    await typeInto(page, '#pd-disc-table', 'parcels_copy');
    await page.keyboard.press('Escape');
    await page.waitForFunction(() => !document.getElementById('pd-save-job').disabled);
    assert.equal(await page.evaluate(() => document.getElementById('pd-save-job').title), 'Save this pipeline as a reusable Job.');

    // Save as Job with a daily schedule: the next runs come from the server.
    await click(page, '#pd-save-job');
    await waitVisible(page, '#pd-job-dialog');
    assert.equal(await page.evaluate(() => document.activeElement.id), 'pd-job-name');
    await page.keyboard.type('  Nightly parcels  ');
    await choose(page, '#pd-job-kind', 'daily');
    await choose(page, '#pd-job-timezone', 'Europe/Oslo');
    await click(page, '#pd-job-auto');
    await page.waitForFunction(() => document.querySelectorAll('#pd-job-runs li').length === 3, null, { timeout: 30000 });
    assert.match(await text(page, '#pd-job-summary'), /^Next run at /);
    await app.screenshot('jobs-save-as-job-next-runs');
    await app.checkAccessibility('the Save as Job dialog');
    await click(page, '#pd-job-save');
    await waitText(page, '#pd-error', 'Saved Job “Nightly parcels”.');
    assert.equal(await page.evaluate(() => !!document.getElementById('pd-job-dialog')), false);

    // The Jobs list.
    await click(page, '[data-nav="jobs"]');
    await page.waitForFunction(() => [...document.querySelectorAll('#jobs-list strong')].some((s) => s.textContent === 'Nightly parcels'));
    const row = await rowCells(page, 'Nightly parcels');
    assert.deepEqual(row.slice(0, 6), ['Nightly parcelsCity parcels → Warehouse', 'Enabled', 'City parcels', 'Warehouse', 'Every day at 2:00 AM', 'Europe/Oslo']);
    assert.notEqual(row[6], '—');
    assert.equal(row[7], 'Never');
    assert.equal(await page.evaluate(() => document.querySelector('#jobs-list tr.is-current strong')?.textContent), 'Nightly parcels');
    await app.screenshot('jobs-list');
    await app.checkAccessibility('the Jobs list');

    // Run Now, then its run in the history.
    await clickRowButton(page, 'Nightly parcels', 'Run Now');
    await waitText(page, '#jobs-status', 'Run Now: Succeeded');
    assert.equal((await rowCells(page, 'Nightly parcels'))[8], 'Succeeded');
    await clickRowButton(page, 'Nightly parcels', 'History');
    await waitText(page, '#jobs-detail-title', 'Nightly parcels');
    await page.waitForFunction(() => document.querySelectorAll('#jobs-runs tbody tr:not(.table-empty)').length === 1);
    const run = await page.evaluate(() => [...document.querySelectorAll('#jobs-runs tbody tr td')].map((c) => c.textContent));
    assert.deepEqual(run.slice(1, 4), ['Succeeded', '1s', 'Manual']);
    await click(page, '#jobs-back');
    await waitVisible(page, '#jobs-list-pane');

    // The failed demo run, retried: it fails again, and the password in its message is hidden.
    await clickRowButton(page, 'Legacy import', 'History');
    await waitText(page, '#jobs-detail-title', 'Legacy import');
    await page.waitForFunction(() => [...document.querySelectorAll('#jobs-runs button')].some((b) => b.textContent === 'Retry' && !b.disabled));
    await page.evaluate(() => [...document.querySelectorAll('#jobs-runs button')].find((b) => b.textContent === 'Retry').setAttribute('data-e2e', 'retry'));
    await click(page, '[data-e2e="retry"]');
    await waitText(page, '#jobs-detail-status', 'Retry: Failed');
    await page.waitForFunction(() => document.querySelectorAll('#jobs-runs tbody tr').length === 2);
    const runs = await page.evaluate(() => [...document.querySelectorAll('#jobs-runs tbody tr')].map((r) => [...r.querySelectorAll('td')].map((c) => c.textContent)));
    assert.deepEqual(runs.map((r) => r.slice(1, 4)), [['Failed', '1s', 'Retry'], ['Failed', '1s', 'Manual']]);
    assert.match(runs[0][4], /password=••••/);
    assert.doesNotMatch(runs[0][4], /letmein/);
    await app.screenshot('jobs-detail-run-history');
    await app.checkAccessibility('the Job detail pane');
    await click(page, '#jobs-back');

    // Clone, disable, delete the clone.
    await clickRowButton(page, 'Nightly parcels', 'Clone');
    await waitText(page, '#jobs-status', 'Cloned “Nightly parcels (copy)”.');
    await clickRowButton(page, 'Nightly parcels', 'Disable');
    await waitText(page, '#jobs-status', 'Job disabled.');
    assert.equal((await rowCells(page, 'Nightly parcels'))[1], 'Disabled');
    await clickRowButton(page, 'Nightly parcels (copy)', 'Delete');
    await page.waitForFunction(() => document.querySelector('[role="dialog"] p')?.textContent.startsWith('Delete job “Nightly parcels (copy)”?'));
    await click(page, await dialogButton(page, 'Delete'));
    await waitText(page, '#jobs-status', 'Job deleted.');
    assert.equal(await rowCells(page, 'Nightly parcels (copy)'), null);

    // Edit Job for a synchronization Job: its interval, no schedule editor.
    await clickRowButton(page, 'Tree survey sync', 'Edit');
    await waitVisible(page, '#pd-job-interval');
    assert.equal(await text(page, '#pd-job-dialog h2'), 'Edit Job');
    assert.equal(await page.evaluate(() => document.getElementById('pd-job-interval').value), '15');
    await app.screenshot('jobs-edit-job-sync');
    await app.checkAccessibility('the Edit Job dialog');
    await typeInto(page, '#pd-job-interval', '30');
    await click(page, await dialogButton(page, 'Save changes'));
    await waitText(page, '#jobs-status', 'Job updated.');
    assert.equal((await rowCells(page, 'Tree survey sync'))[4], 'Every 30 minutes');

    // Reinitialize with the schema typed in another letter case: refused, no call.
    const schema = await page.evaluate(() => window.bridge.App.ListJobs().then((jobs) => jobs.find((j) => j.name === 'Tree survey sync').destination_target.schema));
    await clickRowButton(page, 'Tree survey sync', 'Reinitialize');
    await waitVisible(page, '#jobs-schema-confirm');
    assert.equal(await text(page, '#jobs-reinit-dialog p'),
      `Reinitialize PostGIS schema "${schema}"? This replaces destination data in that schema. Local synchronization state will also be cleared.`);
    await page.keyboard.type(schema.toUpperCase());
    await app.screenshot('jobs-reinitialize-confirm');
    await app.checkAccessibility('the Reinitialize dialog');
    await click(page, await dialogButton(page, 'Reinitialize'));
    await waitText(page, '#jobs-status', 'Schema confirmation did not match.');
    assert.equal(proxy.requests().filter((r) => r.includes('/sync/reinitialize')).length, 0);

    // A synchronization Job's pane: its files, reset and reinitialise.
    await clickRowButton(page, 'Tree survey sync', 'History');
    await page.waitForFunction(() => document.getElementById('jobs-files')?.textContent.includes('field_data.gpkg'), null, { timeout: 30000 });
    assert.equal(await text(page, '#jobs-detail-meta'), 'Sync · QFieldCloud → PostGIS');
    await page.waitForFunction(() => !document.getElementById('jobs-reset').disabled);
    await app.screenshot('jobs-detail-sync');
    await app.checkAccessibility('the detail pane of a synchronization Job');
    await click(page, '#jobs-reset');
    await click(page, await dialogButton(page, 'Reset'));
    await waitText(page, '#jobs-detail-status', 'Synchronization state reset.');
    await click(page, '#jobs-back');
    await waitVisible(page, '#jobs-list-pane');

    // Edit opens a canvas Job on the Pipeline canvas.
    await clickRowButton(page, 'Nightly parcels', 'Edit');
    await waitText(page, '#pd-error', 'Editing “Nightly parcels” on the Pipeline canvas.');
    assert.equal(await text(page, '#pd-save-job'), 'Save changes');
  } finally {
    await app.close();
  }
});

test('a token without jobs:write gets the scope hint and the refusal', async () => {
  const scopes = ['workspaces:read', 'workspaces:write', 'sources:read', 'sources:write', 'destinations:read', 'destinations:write',
    'jobs:read', 'jobs:run', 'pipelines:compose', 'account:read'];
  const limited = await startTestServer(token, ['--scopes', scopes.join(',')]);
  const app = await launch();
  try {
    const { page } = app;
    await connect(page, limited.url);
    await click(page, '[data-nav="jobs"]');
    await waitText(page, '#jobs-hint', WRITE_DENIED);
    await clickRowButton(page, 'Parcels to warehouse', 'Disable');
    await waitText(page, '#jobs-error', WRITE_DENIED);
    const disable = await page.evaluate(() => {
      const row = [...document.querySelectorAll('#jobs-list tbody tr')].find((r) => r.querySelector('strong')?.textContent === 'Parcels to warehouse');
      const b = [...row.querySelectorAll('button')].find((x) => x.textContent === 'Disable');
      return { disabled: b.disabled, title: b.title };
    });
    assert.deepEqual(disable, { disabled: true, title: WRITE_DENIED });
    await app.screenshot('jobs-scope-hint');
    await app.checkAccessibility('the Jobs list without jobs:write');

    await click(page, '[data-nav="create"]');
    await click(page, '[data-create-mode="pipeline"]');
    await waitVisible(page, '#pd-save-job');
    assert.equal(await page.evaluate(() => document.getElementById('pd-save-job').title),
      'Your token does not have permission to save Jobs. Add the jobs:write scope.');
  } finally {
    await app.close();
    limited.proc.kill('SIGTERM');
  }
});
