// Starting the program with a data file, as the file manager does: the file waits for the
// connection and then opens in Simple Conversion; a file that is not there is named with the
// reason. ORVANTA_PROGRAM runs these against another program file (the unpacked package).
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { launch, stopDisplay, startTestServer } from '../harness.mjs';
import { click, typeInto, waitVisible } from '../page.mjs';

const prefix = process.env.ORVANTA_TOKEN_PREFIX || 'orv_';
const token = prefix + '89abcdef0123456789abcdef0123456789abcdef';
const program = process.env.ORVANTA_PROGRAM || undefined;

let server;
let serverURL;
const scratch = mkdtempSync(path.join(tmpdir(), 'orvanta-open-'));

before(async () => {
  ({ proc: server, url: serverURL } = await startTestServer(token));
});

after(() => {
  server?.kill('SIGTERM');
  stopDisplay();
  rmSync(scratch, { recursive: true, force: true });
});

const text = (page, id) => page.evaluate((i) => document.getElementById(i)?.textContent ?? '', id);

async function connect(page) {
  await waitVisible(page, '#screen-connect');
  await typeInto(page, '#connect-url', serverURL);
  await typeInto(page, '#connect-token', token);
  await click(page, '#connect-btn');
  await waitVisible(page, '#screen-app');
}

test('a file given on the command line opens in Simple Conversion once connected', async () => {
  const file = path.join(scratch, 'parks.geojson');
  writeFileSync(file, JSON.stringify({
    type: 'FeatureCollection',
    features: [{ type: 'Feature', properties: { name: 'Rose Garden' }, geometry: { type: 'Point', coordinates: [8.54, 47.37] } }],
  }));
  // Relative to the folder the program starts in, as a shell passes it.
  const app = await launch({ program, args: [path.relative(process.cwd(), file)] });
  try {
    const { page } = app;
    await connect(page);
    await page.waitForFunction(() => document.getElementById('sc-file-name').textContent.startsWith('parks.geojson'), null, { timeout: 60000 });
    await waitVisible(page, '#sc-fields', 60000);
    assert.equal(await page.evaluate(() => location.hash), '#create');
    assert.equal(await text(page, 'sc-error'), '');
    const session = await page.evaluate(() => window.bridge.App.GetSession());
    assert.ok(session.workspace?.id, 'the file was uploaded into a workspace');
    // Taken once: a second look finds nothing waiting.
    assert.equal(await page.evaluate(() => window.bridge.App.TakeOpenedFile()), null);
    await app.screenshot('open-file-argument');
  } finally {
    await app.close();
  }
});

test('a file that is not there is named with the reason, and nothing is uploaded', async () => {
  const missing = path.join(scratch, 'gone.gpkg');
  const app = await launch({ program, args: [missing] });
  try {
    const { page } = app;
    await connect(page);
    await page.waitForFunction(() => document.getElementById('sc-error').textContent !== '', null, { timeout: 30000 });
    assert.equal(await text(page, 'sc-error'), `Could not open ${missing}: the file does not exist.`);
    assert.equal((await page.evaluate(() => window.bridge.App.GetSession())).workspace, undefined);
    await app.screenshot('open-file-missing');
  } finally {
    await app.close();
  }
  // Said on the command line too, for whoever started it there.
  assert.match(app.output(), /Could not open .*gone\.gpkg: the file does not exist\./);
});
