// A data preview just under the reply limit (31 MiB by default), from the test server to an object
// in the page of the real window: the time from window.bridge.App.DataPreview(...) to its promise
// resolving, side by side with the same bytes fetched by curl and parsed by node, in interleaved
// runs; and how far the program's main process grew above its resident size at the call's start
// (peak resident size, reset before each call), against the reply's size.
//
// usage: node bench/preview_reply.mjs [BUILD_DIR]      default BUILD_DIR: build/release
//        RUNS=5 MIB=31 node bench/preview_reply.mjs ...
// Run from the repository root after `npm ci` in tests/e2e (playwright-core and the harness).
import { execFileSync } from 'node:child_process';
import { mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';

const root = path.resolve(path.dirname(new URL(import.meta.url).pathname), '..');
process.env.ORVANTA_BUILD_DIR = path.resolve(process.argv[2] || path.join(root, 'build/release'));
const { launch, stopDisplay, startTestServer } = await import(path.join(root, 'tests/e2e/harness.mjs'));
const runs = Number(process.env.RUNS || 5);
const mib = Number(process.env.MIB || 31);
const token = (process.env.ORVANTA_TOKEN_PREFIX || 'orv_') + '0123456789abcdef0123456789abcdef01234567';
const scratch = mkdtempSync(path.join(tmpdir(), 'orvanta-bench-reply-'));
const file = path.join(scratch, 'points.geojson');
writeFileSync(file, JSON.stringify({ type: 'FeatureCollection', features: [{ type: 'Feature', properties: { n: 1 }, geometry: { type: 'Point', coordinates: [8, 47] } }] }));
// curl reads the token header from a private file, never from its command line.
const curlConfig = path.join(scratch, 'curl.cfg');
writeFileSync(curlConfig, `header = "Authorization: Bearer ${token}"\n`, { mode: 0o600 });
const parser = path.join(scratch, 'parse.js');
writeFileSync(parser, "const c = []; process.stdin.on('data', (d) => c.push(d)).on('end', () => JSON.parse(Buffer.concat(c).toString('utf8')));\n");

const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];
const { proc: server, url } = await startTestServer(token, [], { demo: false, env: { ORVANTA_TEST_PREVIEW_MIB: String(mib) } });
const app = await launch();
try {
  const { page } = app;
  await page.evaluate(([u, t]) => window.bridge.App.Connect(u, t), [url, token]);
  const ws = await page.evaluate((p) => window.bridge.App.UploadWorkspace(p), file);
  const layer = ws.layers[0].name;
  const target = `${url}/api/v1/workspaces/${ws.id}/data-preview?layer=${encodeURIComponent(layer)}&limit=100`;
  const status = (key) => Number(new RegExp(`${key}:\\s+(\\d+) kB`).exec(readFileSync(`/proc/${app.pid}/status`, 'utf8'))[1]) * 1024;
  const call = async () => {
    writeFileSync(`/proc/${app.pid}/clear_refs`, '5');  // the peak starts again from the present size
    const base = status('VmRSS');
    const result = await page.evaluate(async (name) => {
      const t0 = performance.now();
      const preview = await window.bridge.App.DataPreview(name);
      return [performance.now() - t0, preview.rows.length];
    }, layer);
    return [...result, status('VmHWM') - base];
  };
  const reference = () => {
    const t0 = process.hrtime.bigint();
    execFileSync('sh', ['-c', 'curl -sS -f --max-time 120 -K "$1" "$2" | node "$3"', 'sh', curlConfig, target, parser]);
    return Number(process.hrtime.bigint() - t0) / 1e6;
  };
  await call();  // warm-up: the server makes its document on the first request
  reference();
  const pageTimes = [];
  const refTimes = [];
  const growth = [];
  let rows = 0;
  for (let i = 0; i < runs; i++) {
    if (i % 2) refTimes.push(reference());
    const [ms, n, grew] = await call();
    pageTimes.push(ms);
    growth.push(grew);
    rows = n;
    if (!(i % 2)) refTimes.push(reference());
  }
  const p = median(pageTimes);
  const r = median(refTimes);
  console.log(`preview reply: ${mib} MiB data preview, ${rows} rows; runs ${runs}, medians`);
  console.log(`  page (call to resolved object): ${p.toFixed(1)} ms; curl | node JSON.parse: ${r.toFixed(1)} ms; ratio ${(p / r).toFixed(2)}`);
  const bytes = Number(execFileSync('curl', ['-sS', '-f', '-K', curlConfig, '-o', '/dev/null', '-w', '%{size_download}', target]));
  console.log(`  main process peak above its size at the call: ${(median(growth) / 2 ** 20).toFixed(1)} MiB, ${(median(growth) / bytes).toFixed(2)}x the ${bytes}-byte reply`);
  console.log(`  all page runs: ${pageTimes.map((x) => x.toFixed(0)).join(', ')} ms; reference: ${refTimes.map((x) => x.toFixed(0)).join(', ')} ms`);
} finally {
  await app.close();
  server.kill('SIGTERM');
  stopDisplay();
  rmSync(scratch, { recursive: true, force: true });
}
