// The synchronization map viewer on a job map whose point layer holds 50,000 features, in the real
// window: the time from opening the viewer to the layer's features on the map, then the data table
// paged through, then the map dragged around. The page's own long-task observer records every
// main-thread task over 50 ms in each phase (the goal: none over 200 ms), side by side with the
// same first rows page fetched with curl and parsed by node. The test server makes the layer
// (ORVANTA_TEST_SYNC_MAP_POINTS); the basemap points at a closed loopback port, so only the data
// is measured.
//
// usage: node bench/job_map.mjs [BUILD_DIR]      default BUILD_DIR: build/debug
//        RUNS=3 POINTS=50000 PAGES=20 node bench/job_map.mjs ...
//        PROFILE=file.cpuprofile also records the page's CPU profile of the first run (for DevTools)
// Run from the repository root after `npm ci` in tests/e2e (playwright-core and the harness).
import { execFileSync } from 'node:child_process';
import { writeFileSync } from 'node:fs';
import path from 'node:path';

const root = path.resolve(path.dirname(new URL(import.meta.url).pathname), '..');
process.env.ORVANTA_BUILD_DIR = path.resolve(process.argv[2] || path.join(root, 'build/debug'));
const { launch, stopDisplay, startTestServer, freePort } = await import(path.join(root, 'tests/e2e/harness.mjs'));
const { watchLongTasks, takeLongTasks, dragMapAround, launchWithoutBasemap } = await import('./page_tasks.mjs');
const runs = Number(process.env.RUNS || 3);
const points = Number(process.env.POINTS || 50000);
const pages = Number(process.env.PAGES || 20);
const token = (process.env.ORVANTA_TOKEN_PREFIX || 'orv_') + '0123456789abcdef0123456789abcdef01234567';

const { proc: server, url } = await startTestServer(token, [], { env: { ORVANTA_TEST_SYNC_MAP_POINTS: String(points) } });
const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];
const app = await launchWithoutBasemap(launch, freePort);
try {
  const { page } = app;
  await page.evaluate(([u, t]) => window.bridge.App.Connect(u, t), [url, token]);
  await page.evaluate(() => location.reload());
  await page.waitForFunction(() => !!window.bridge && !!window.OrvantaSyncMap && document.getElementById('screen-app')?.getClientRects().length > 0, null, { timeout: 30000 });
  await watchLongTasks(page);
  const job = await page.evaluate(async () => {
    const j = (await window.bridge.App.ListJobs()).find((x) => x.kind === 'sync');
    return { id: j.id, name: j.name };
  });
  const drain = () => takeLongTasks(page);
  const phases = { open: [], table: [], pan: [] };
  const opened = [];
  const pageTurns = [];
  const curlTimes = [];
  const cdp = process.env.PROFILE ? await page.context().newCDPSession(page) : null;
  for (let i = 0; i < runs; i++) {
    if (cdp && i === 0) {
      await cdp.send('Profiler.enable');
      await cdp.send('Profiler.setSamplingInterval', { interval: 200 });
      await cdp.send('Profiler.start');
    }
    await drain();
    const ms = await page.evaluate(async ([j, n]) => {
      const t0 = performance.now();
      window.OrvantaSyncMap.open(j);
      await new Promise((resolve) => {
        const check = () => {
          const map = document.getElementById('sync-canvas')?.orvantaMap;
          const drawn = map?.getLayers().getArray().some((l) => (l.getSource?.()?.getFeatures?.().length ?? 0) > 0);
          if (drawn && document.getElementById('sync-layers-title').textContent === 'Layers (3)') resolve();
          else requestAnimationFrame(check);
        };
        check();
      });
      return performance.now() - t0;
    }, [job, points]);
    opened.push(ms);
    await page.waitForTimeout(500);
    phases.open.push(await drain());

    // The data table, page after page.
    await page.evaluate(() => document.getElementById('sync-show-data').click());
    await page.waitForFunction(() => document.querySelectorAll('#sync-rows tbody tr[data-id]').length > 0, null, { timeout: 30000 });
    const turns = await page.evaluate(async (n) => {
      const times = [];
      for (let p = 0; p < n && !document.getElementById('sync-next').disabled; p++) {
        const before = document.getElementById('sync-page').textContent;
        const t0 = performance.now();
        document.getElementById('sync-next').click();
        await new Promise((resolve) => {
          const check = () => (document.getElementById('sync-page').textContent !== before ? resolve() : requestAnimationFrame(check));
          check();
        });
        times.push(performance.now() - t0);
      }
      return times;
    }, pages);
    pageTurns.push(median(turns));
    const label = await page.evaluate(() => document.getElementById('sync-page').textContent);
    await page.waitForTimeout(300);
    phases.table.push(await drain());
    await page.keyboard.press('Escape');
    await page.waitForFunction(() => document.getElementById('sync-table').hidden);

    // Drag the map around; the viewer asks for the features of each new view.
    await dragMapAround(page, 'sync-canvas', 200);
    await page.waitForTimeout(800);
    phases.pan.push(await drain());
    if (cdp && i === 0) writeFileSync(process.env.PROFILE, JSON.stringify((await cdp.send('Profiler.stop')).profile));
    if (i === 0) console.log(`job map: layer of ${points} points; table shows ${label} after ${pages} pages`);

    const t0 = process.hrtime.bigint();
    const body = execFileSync('curl', ['-sS', '-f', '-H', `Authorization: Bearer ${token}`, `${url}/api/v1/jobs/${job.id}/map/layers/${encodeURIComponent('survey points')}/rows?limit=50&offset=0`], { maxBuffer: 1 << 28 });
    JSON.parse(body.toString('utf8'));
    curlTimes.push(Number(process.hrtime.bigint() - t0) / 1e6);
  }
  const page50 = median(pageTurns);
  const c = median(curlTimes);
  console.log(`runs ${runs}; open to features drawn: median ${median(opened).toFixed(0)} ms`);
  console.log(`page turn (click to new rows): median ${page50.toFixed(1)} ms; curl + node parse of one rows page: median ${c.toFixed(1)} ms; ratio ${(page50 / c).toFixed(2)}`);
  for (const [name, runsTasks] of Object.entries(phases)) {
    const longest = runsTasks.map((t) => (t.length ? Math.max(...t) : 0));
    const over = runsTasks.map((t) => t.filter((d) => d > 200).length);
    console.log(`  ${name}: longest task median ${median(longest).toFixed(0)} ms, worst ${Math.max(...longest).toFixed(0)} ms; tasks over 200 ms per run: ${over.join(', ')}`);
  }
} finally {
  await app.close();
  server.kill('SIGTERM');
  stopDisplay();
}
