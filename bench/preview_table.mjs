// A data preview of a 10,000-row, 20-column layer, from the test server to the table drawn in the
// real window (time from the Preview click to the table's last row in the page), side by side
// with the same preview JSON fetched with curl and parsed by node. Prints the medians and ratio,
// and the longest main-thread task the page's own long-task observer saw from the click until the
// table was drawn and scrolled through (the goal: none over 200 ms).
//
// usage: node bench/preview_table.mjs [BUILD_DIR]      default BUILD_DIR: build/debug
//        RUNS=7 node bench/preview_table.mjs ...
// Run from the repository root after `npm ci` in tests/e2e (playwright-core and the harness).
import { execFileSync } from 'node:child_process';
import { mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';

const root = path.resolve(path.dirname(new URL(import.meta.url).pathname), '..');
process.env.ORVANTA_BUILD_DIR = path.resolve(process.argv[2] || path.join(root, 'build/debug'));
const { launch, stopDisplay, startTestServer } = await import(path.join(root, 'tests/e2e/harness.mjs'));
const { watchLongTasks, takeLongTasks } = await import('./page_tasks.mjs');
const runs = Number(process.env.RUNS || 7);
const token = (process.env.ORVANTA_TOKEN_PREFIX || 'orv_') + '0123456789abcdef0123456789abcdef01234567';
const scratch = mkdtempSync(path.join(tmpdir(), 'orvanta-bench-preview-'));

const features = Array.from({ length: 10000 }, (_, i) => {
  const properties = {};
  for (let c = 0; c < 20; c++) properties[`field_${c}`] = c % 2 ? i * c : `value ${i}-${c}`;
  return { type: 'Feature', properties, geometry: { type: 'Point', coordinates: [8 + (i % 100) / 100, 47 + Math.floor(i / 100) / 100] } };
});
const file = path.join(scratch, 'points.geojson');
writeFileSync(file, JSON.stringify({ type: 'FeatureCollection', features }));

const { proc: server, url } = await startTestServer(token, [], { demo: false });

const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];
const app = await launch();
try {
  const { page } = app;
  // Connect through the program, then start the page again on the Pipeline tab with that session.
  await page.evaluate(([u, t]) => window.bridge.App.Connect(u, t), [url, token]);
  await page.evaluate(() => {
    location.hash = '#create/pipeline';
    location.reload();
  });
  await page.waitForFunction(() => !!window.bridge && document.getElementById('screen-app')?.getClientRects().length > 0, null, { timeout: 30000 });
  await page.waitForFunction(() => document.getElementById('pipeline-designer').getClientRects().length > 0, null, { timeout: 30000 });
  await watchLongTasks(page);
  const longest = [];
  const over200 = [];
  const pageTimes = [];
  const curlTimes = [];
  let rows = 0;
  for (let i = 0; i < runs; i++) {
    // A fresh upload each run, so that no cached preview is reused.
    await page.evaluate((p) => window.bridge.test.drop([p]), file);
    await page.waitForFunction(() => document.getElementById('pd-progress').hidden && !document.getElementById('pd-preview-button').disabled, null, { timeout: 120000 });
    const ms = await page.evaluate(async () => {
      window.__longTasks.length = 0;
      const t0 = performance.now();
      document.getElementById('pd-preview-button').click();
      await new Promise((resolve) => {
        const check = () => (document.querySelector('#pd-preview-table tbody tr:last-child') ? resolve() : requestAnimationFrame(check));
        check();
      });
      return performance.now() - t0;
    });
    // Scroll the table to its end and back, then read the long tasks seen since the click.
    await page.evaluate(async () => {
      const table = document.getElementById('pd-preview-table');
      let box = table.parentElement;
      while (box && box.scrollHeight <= box.clientHeight) box = box.parentElement;
      for (const to of [0.25, 0.5, 0.75, 1, 0]) {
        if (box) box.scrollTop = to * (box.scrollHeight - box.clientHeight);
        await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
      }
    });
    await page.waitForTimeout(300);
    const tasks = await takeLongTasks(page);
    longest.push(tasks.length ? Math.max(...tasks) : 0);
    over200.push(tasks.filter((d) => d > 200).length);
    rows = await page.evaluate(() => document.querySelectorAll('#pd-preview-table tbody tr').length);
    pageTimes.push(ms);
    await page.keyboard.press('Escape');
    const { workspace } = await page.evaluate(() => window.bridge.App.GetSession());
    // The same preview (the rows the program asks for) with curl, parsed by node.
    const t0 = process.hrtime.bigint();
    const body = execFileSync('curl', ['-sS', '-f', '-H', `Authorization: Bearer ${token}`, `${url}/api/v1/workspaces/${workspace.id}/data-preview?layer=${encodeURIComponent(workspace.layers[0].name)}&limit=100`], { maxBuffer: 1 << 28 });
    JSON.parse(body.toString('utf8'));
    curlTimes.push(Number(process.hrtime.bigint() - t0) / 1e6);
  }
  const p = median(pageTimes);
  const c = median(curlTimes);
  console.log(`preview table: layer 10000 x 20, ${rows} rows drawn per page; runs ${runs}`);
  console.log(`page (click to last row): median ${p.toFixed(1)} ms; curl + node parse: median ${c.toFixed(1)} ms; ratio ${(p / c).toFixed(2)}`);
  console.log(`  long tasks: longest median ${median(longest).toFixed(0)} ms, worst ${Math.max(...longest).toFixed(0)} ms; tasks over 200 ms per run: ${over200.join(', ')}`);
} finally {
  await app.close();
  server.kill('SIGTERM');
  stopDisplay();
  rmSync(scratch, { recursive: true, force: true });
}
