// The Preview dialog's map with large layers in the real window: 50,000 points, then 5,000
// polygons of 100 vertices each. For each: the time from handing the collection to the map to
// the first frame drawn with it and to the map being idle, the page's JavaScript heap after it,
// and the longest main-thread task the page's own long-task observer saw while the map was
// dragged around for a few seconds (the goal: none over 200 ms). The test server answers with
// whole layers (ORVANTA_TEST_LARGE_PREVIEWS); the basemap points at a closed loopback port, so
// only the data is measured.
//
// usage: node bench/preview_map.mjs [BUILD_DIR]      default BUILD_DIR: build/debug
//        RUNS=3 node bench/preview_map.mjs ...
//        CASES=points|polygons (one case), MAP_ONLY=1 (only the map-alone figures), VERBOSE=1
// Run from the repository root after `npm ci` in tests/e2e (playwright-core and the harness).
import { execFileSync } from 'node:child_process';
import { mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';

const root = path.resolve(path.dirname(new URL(import.meta.url).pathname), '..');
process.env.ORVANTA_BUILD_DIR = path.resolve(process.argv[2] || path.join(root, 'build/debug'));
const { launch, stopDisplay, startTestServer, freePort } = await import(path.join(root, 'tests/e2e/harness.mjs'));
const { watchLongTasks, takeLongTasks, dragMapAround, launchWithoutBasemap } = await import('./page_tasks.mjs');
const runs = Number(process.env.RUNS || 3);
const token = (process.env.ORVANTA_TOKEN_PREFIX || 'orv_') + '0123456789abcdef0123456789abcdef01234567';
const scratch = mkdtempSync(path.join(tmpdir(), 'orvanta-bench-map-'));

function makeFeatures(kind) {
  const features = [];
  if (kind === 'points') {
    for (let k = 0; k < 50000; k++) features.push({ type: 'Feature', properties: { id: k, name: `p${k}` }, geometry: { type: 'Point', coordinates: [-20 + (k % 250) * 0.16, -20 + Math.floor(k / 250) * 0.2] } });
    return features;
  }
  for (let k = 0; k < 5000; k++) {
    const cx = -20 + (k % 100) * 0.4;
    const cy = -10 + Math.floor(k / 100) * 0.4;
    const ring = [];
    for (let v = 0; v < 99; v++) ring.push([+(cx + 0.15 * Math.cos((v / 99) * 2 * Math.PI)).toFixed(5), +(cy + 0.15 * Math.sin((v / 99) * 2 * Math.PI)).toFixed(5)]);
    ring.push(ring[0]);
    features.push({ type: 'Feature', properties: { id: k }, geometry: { type: 'Polygon', coordinates: [ring] } });
  }
  return features;
}

const { proc: server, url } = await startTestServer(token, [], { demo: false, env: { ORVANTA_TEST_LARGE_PREVIEWS: '1' } });

const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];
const app = await launchWithoutBasemap(launch, freePort);
try {
  const { page } = app;
  await page.evaluate(([u, t]) => window.bridge.App.Connect(u, t), [url, token]);
  await page.evaluate(() => {
    location.hash = '#create/pipeline';
    location.reload();
  });
  await page.waitForFunction(() => !!window.bridge && document.getElementById('pipeline-designer')?.getClientRects().length > 0, null, { timeout: 30000 });
  await watchLongTasks(page);
  const cdp = await page.context().newCDPSession(page);
  await cdp.send('Performance.enable');
  const heap = async () => {
    await cdp.send('HeapProfiler.collectGarbage');
    const { metrics } = await cdp.send('Performance.getMetrics');
    return metrics.find((m) => m.name === 'JSHeapUsedSize').value / (1 << 20);
  };

  const cases = [
    ['50,000 points', 'points'],
    ['5,000 polygons of 100 vertices', 'polygons'],
  ];
  const chosen = cases.filter(([, k]) => !process.env.CASES || process.env.CASES.includes(k));
  for (const [label, kind] of process.env.MAP_ONLY ? [] : chosen) {
    const firstFrame = [];
    const idle = [];
    const heaps = [];
    const longest = [];
    const over200 = [];
    const file = path.join(scratch, `${kind}.geojson`);
    writeFileSync(file, JSON.stringify({ type: 'FeatureCollection', features: makeFeatures(kind) }));
    for (let i = 0; i < runs; i++) {
      // A fresh upload drops the cached map answer; the dialog opens on Data, then Map is chosen.
      await page.evaluate((p) => window.bridge.test.drop([p]), file);
      await page.waitForFunction(() => document.getElementById('pd-progress').hidden && !document.getElementById('pd-preview-button').disabled, null, { timeout: 120000 });
      await page.evaluate(() => document.getElementById('pd-preview-button').click());
      await page.waitForFunction(() => !!document.getElementById('pd-preview-kind-data'), null, { timeout: 30000 });
      await page.evaluate(() => document.getElementById('pd-preview-kind-data').click());
      await page.waitForFunction(() => !!document.getElementById('pd-preview-table'), null, { timeout: 30000 });
      if (process.env.VERBOSE) {
        const { workspace } = await page.evaluate(() => window.bridge.App.GetSession());
        const t0 = Date.now();
        execFileSync('curl', ['-sS', '-f', '-o', '/dev/null', '-H', `Authorization: Bearer ${token}`, `${url}/api/v1/workspaces/${workspace.id}/spatial-preview?layer=${encodeURIComponent(workspace.layers[0].name)}`]);
        const curlMs = Date.now() - t0;
        const bridgeMs = await page.evaluate(async (layer) => {
          const t = performance.now();
          const a = await window.bridge.App.SpatialPreview(layer, '');
          return [performance.now() - t, a.geojson.features.length];
        }, workspace.layers[0].name);
        console.error(`${kind} run ${i}: curl ${curlMs} ms, bridge`, bridgeMs);
      }
      const before = await heap();
      const t = await page.evaluate(async () => {
        const t0 = performance.now();
        document.getElementById('pd-preview-kind-map').click();
        // The first frame drawn once the answer is in and the data source has loaded.
        const first = await new Promise((resolve) => {
          const tick = () => {
            const map = document.getElementById('pd-map')?.orvantaMap;
            // Fit to data is enabled once the answer's features are on the map.
            if (map && !document.getElementById('pd-preview-fit').disabled && map.getSource('orvanta-preview') && map.isSourceLoaded('orvanta-preview')) {
              map.once('render', () => resolve(performance.now() - t0));
              map.triggerRepaint();
            } else requestAnimationFrame(tick);
          };
          tick();
        });
        const map = document.getElementById('pd-map').orvantaMap;
        if (!map.loaded()) await new Promise((r) => map.once('idle', r));
        return { first, idle: performance.now() - t0 };
      });
      if (process.env.VERBOSE) console.error(`${kind} run ${i}: drawn`, t);
      firstFrame.push(t.first);
      idle.push(t.idle);
      heaps.push((await heap()) - before);
      // Drag the map around for a few seconds and read the long tasks seen meanwhile.
      await takeLongTasks(page);
      await dragMapAround(page, 'pd-map');
      await page.waitForTimeout(500);
      const tasks = await takeLongTasks(page);
      longest.push(tasks.length ? Math.max(...tasks) : 0);
      over200.push(tasks.filter((d) => d > 200).length);
      await page.keyboard.press('Escape');
    }
    console.log(`preview map, ${label}; runs ${runs}`);
    console.log(`  first drawn frame: median ${median(firstFrame).toFixed(0)} ms; idle: median ${median(idle).toFixed(0)} ms; JS heap grew by median ${median(heaps).toFixed(1)} MiB`);
    console.log(`  while panning: longest task median ${median(longest).toFixed(0)} ms, worst ${Math.max(...longest).toFixed(0)} ms; tasks over 200 ms: ${over200.join(', ')}`);
  }
  // The map alone: the same collections handed straight to the map's data source (no server,
  // no program call), time to the first frame drawn with them and to idle.
  if (process.env.MAP_ONLY) {
    const seed = path.join(scratch, 'seed.geojson');
    writeFileSync(seed, JSON.stringify({ type: 'FeatureCollection', features: [{ type: 'Feature', properties: { n: 1 }, geometry: { type: 'Point', coordinates: [8, 47] } }] }));
    await page.evaluate((p) => window.bridge.test.drop([p]), seed);
    await page.waitForFunction(() => document.getElementById('pd-progress').hidden && !document.getElementById('pd-preview-button').disabled, null, { timeout: 120000 });
  }
  for (const [label, kind] of chosen) {
    const firstFrame = [];
    const idle = [];
    const features = JSON.stringify(makeFeatures(kind));
    for (let i = 0; i < runs; i++) {
      await page.evaluate(() => document.getElementById('pd-preview-button').click());
      await page.waitForFunction(() => !!document.getElementById('pd-preview-kind-map'), null, { timeout: 30000 });
      await page.evaluate(() => document.getElementById('pd-preview-kind-map').click());
      await page.waitForFunction(() => {
        const map = document.getElementById('pd-map')?.orvantaMap;
        return !!map && !!map.getSource('orvanta-preview') && map.loaded();
      }, null, { timeout: 120000 });
      const t = await page.evaluate(async (text) => {
        const map = document.getElementById('pd-map').orvantaMap;
        const collection = { type: 'FeatureCollection', features: JSON.parse(text) };
        const t0 = performance.now();
        const first = new Promise((resolve) => {
          const onData = (e) => {
            if (e.sourceId !== 'orvanta-preview' || !e.isSourceLoaded) return;
            map.off('sourcedata', onData);
            map.once('render', () => resolve(performance.now() - t0));
            map.triggerRepaint();
          };
          map.on('sourcedata', onData);
        });
        map.getSource('orvanta-preview').setData(collection);
        const f = await first;
        if (!map.loaded()) await new Promise((r) => map.once('idle', r));
        return { first: f, idle: performance.now() - t0 };
      }, features);
      firstFrame.push(t.first);
      idle.push(t.idle);
      await page.keyboard.press('Escape');
    }
    console.log(`map alone, ${label}; runs ${runs}`);
    console.log(`  first drawn frame: median ${median(firstFrame).toFixed(0)} ms; idle: median ${median(idle).toFixed(0)} ms`);
  }
} finally {
  await app.close();
  server.kill('SIGTERM');
  stopDisplay();
  rmSync(scratch, { recursive: true, force: true });
}
