// Start-up, side by side with a bare Qt WebEngine window (bench_bare_window) loading a one-line
// page, in interleaved runs:
//   bare     the bare window, from process start to its page loaded (it prints the moment);
//   new      the program as a new user (empty configuration) until the connect screen shows;
//   restore  the program with a saved session (config.json and the token in the Secret Service)
//            against the test server, until the app screen shows;
// and one server round trip (curl of GET /api/v1/system, the first request a restore makes, on a
// fresh connection). Each start gets the same environment: the display, the private keyring bus, a
// home folder of its own, the same Chromium flags and a remote-debugging port. Nothing attaches to
// that port until the screen has shown: the page marks the moment it shows a screen
// (performance.mark 'screen-connect' / 'screen-app'; also 'page-start' when its script starts and
// 'session-in-page' when the program wrote the restored session into the page), and the marks are
// read over CDP afterwards and turned into wall-clock time with performance.timeOrigin. The main process's resident size is
// sampled from /proc every few milliseconds; the figure is the last sample before that moment.
// Prints medians, the new user's ratio to the bare window, and the restore goal
// (restore <= bare + one round trip + 50 ms).
//
// usage: node bench/startup.mjs [BUILD_DIR]      default BUILD_DIR: build/release if built, else build/debug
//        RUNS=7 node bench/startup.mjs ...
// Run from the repository root after `npm ci` in tests/e2e (playwright-core and the harness). It
// runs itself inside tests/fixtures/with-keyring, and under its own Xvfb when there is no display.
// Needs orvanta-desktop, bench_bare_window and orvanta-test-server built in BUILD_DIR.
import { execFileSync, spawn, spawnSync } from 'node:child_process';
import { existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';

const root = path.resolve(path.dirname(new URL(import.meta.url).pathname), '..');

// A Secret Service of its own, so that the saved session's token never touches the user's keyring.
if (!process.env.ORVANTA_KEYRING_BUS || process.env.ORVANTA_KEYRING_BUS !== process.env.DBUS_SESSION_BUS_ADDRESS) {
  const r = spawnSync(path.join(root, 'tests/fixtures/with-keyring'), [process.execPath, ...process.argv.slice(1)], { stdio: 'inherit' });
  process.exit(r.status ?? 1);
}

const defaultBuild = existsSync(path.join(root, 'build/release/orvanta-desktop')) ? 'build/release' : 'build/debug';
const buildDir = path.resolve(process.argv[2] || path.join(root, defaultBuild));
process.env.ORVANTA_BUILD_DIR = buildDir;
const { launch, startTestServer, freePort } = await import(path.join(root, 'tests/e2e/harness.mjs'));
const { chromium } = await import(path.join(root, 'tests/e2e/node_modules/playwright-core/index.mjs'));
const runs = Number(process.env.RUNS || 7);
const token = (process.env.ORVANTA_TOKEN_PREFIX || 'orv_') + '0123456789abcdef0123456789abcdef01234567';
const program = path.join(buildDir, 'orvanta-desktop');
const bare = path.join(buildDir, 'bench/bench_bare_window');
const scratch = mkdtempSync(path.join(tmpdir(), 'orvanta-bench-startup-'));
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const now = () => performance.timeOrigin + performance.now();
const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];

let xvfb = null;
if (!process.env.DISPLAY) {
  for (let n = 150 + (process.pid % 40); n < 250 && !xvfb; n++) {
    if (existsSync(`/tmp/.X11-unix/X${n}`) || existsSync(`/tmp/.X${n}-lock`)) continue;
    const proc = spawn('Xvfb', [`:${n}`, '-screen', '0', '1400x900x24', '-nolisten', 'tcp'], { stdio: 'ignore' });
    for (let i = 0; i < 50 && !existsSync(`/tmp/.X11-unix/X${n}`); i++) await sleep(100);
    if (existsSync(`/tmp/.X11-unix/X${n}`)) {
      xvfb = proc;
      process.env.DISPLAY = `:${n}`;
    } else proc.kill('SIGKILL');
  }
  if (!xvfb) throw new Error('could not start Xvfb');
}

function residentKiB(pid) {
  try {
    const m = /VmRSS:\s+(\d+)/.exec(readFileSync(`/proc/${pid}/status`, 'utf8'));
    return m ? Number(m[1]) : null;
  } catch {
    return null;
  }
}

// One start: the program (or the bare window) in a home folder, with the shared environment.
async function start(file, home, port) {
  mkdirSync(path.join(home, '.config'), { recursive: true });
  const env = {
    ...process.env,
    HOME: home,
    XDG_CONFIG_HOME: path.join(home, '.config'),
    QTWEBENGINE_REMOTE_DEBUGGING: `127.0.0.1:${port}`,
    QTWEBENGINE_CHROMIUM_FLAGS: '--ignore-gpu-blocklist --disable-background-networking --disable-component-update',
  };
  if (process.getuid && process.getuid() === 0) env.QTWEBENGINE_DISABLE_SANDBOX = '1';
  const t0 = now();
  const proc = spawn(file, [], { env, stdio: ['ignore', 'pipe', 'pipe'] });
  let output = '';
  proc.stdout.on('data', (d) => (output += d));
  proc.stderr.on('data', (d) => (output += d));
  const exited = new Promise((resolve) => proc.on('exit', resolve));
  // Resident size samples of the main process, cheap enough not to disturb it.
  const samples = [];
  const sampler = setInterval(() => {
    const kib = residentKiB(proc.pid);
    if (kib !== null) samples.push([now(), kib]);
  }, 4);
  const residentAt = (t) => {
    let best = null;
    for (const [at, kib] of samples) if (at <= t) best = kib;
    return best;
  };
  const stop = async () => {
    clearInterval(sampler);
    if (proc.exitCode === null && proc.signalCode === null) proc.kill('SIGTERM');
    const timer = setTimeout(() => proc.kill('SIGKILL'), 10000);
    await exited;
    clearTimeout(timer);
  };
  return { proc, t0, output: () => output, exited, residentAt, stop };
}

async function runBare() {
  const home = mkdtempSync(path.join(scratch, 'bare-'));
  const run = await start(bare, home, await freePort());
  await Promise.race([run.exited, sleep(30000)]);
  await run.stop();
  rmSync(home, { recursive: true, force: true });
  const m = /shown ([\d.]+) rss_kb (\d+)/.exec(run.output());
  if (!m) throw new Error(`the bare window did not report its page:\n${run.output()}`);
  const nav = /navigation ([\d.]+)/.exec(run.output());
  return { ms: Number(m[1]) - run.t0, kib: Number(m[2]), navigation: nav ? Number(nav[1]) - run.t0 : NaN };
}

// Starts the program, waits for `mark`, and reads it (and any other screen mark) over CDP.
async function runProgram(home, mark) {
  const port = await freePort();
  const run = await start(program, home, port);
  let browser;
  try {
    // Leave the start alone for a while; a slower start is still measured, only less quietly.
    await Promise.race([run.exited, sleep(2500)]);
    const endpoint = `http://127.0.0.1:${port}`;
    for (let i = 0; ; i++) {
      if (run.proc.exitCode !== null) throw new Error(`the program ended:\n${run.output()}`);
      try {
        if ((await fetch(`${endpoint}/json/version`)).ok) break;
      } catch {}
      if (i > 300) throw new Error('no debugging port');
      await sleep(100);
    }
    browser = await chromium.connectOverCDP(endpoint, { noDefaults: true });
    let page = null;
    for (let i = 0; !page && i < 300; i++) {
      for (const ctx of browser.contexts()) for (const p of ctx.pages()) if (p.url().startsWith('app://orvanta/')) page = p;
      if (!page) await sleep(100);
    }
    if (!page) throw new Error('no program page');
    await page.waitForFunction((name) => performance.getEntriesByName(name).length > 0, mark, { timeout: 30000 });
    const { marks, steps } = await page.evaluate(() => {
      const at = (t) => performance.timeOrigin + t;
      const nav = performance.getEntriesByType('navigation')[0];
      return {
        marks: Object.fromEntries(performance.getEntriesByType('mark').map((e) => [e.name, at(e.startTime)])),
        // Where the page's own part of the start goes.
        steps: { navigation: at(0), response: at(nav.responseEnd), interactive: at(nav.domInteractive), loaded: at(nav.loadEventEnd) },
      };
    });
    const shown = marks[mark];
    for (const k of Object.keys(steps)) steps[k] -= run.t0;
    return { ms: shown - run.t0, kib: run.residentAt(shown), marks, steps };
  } finally {
    try {
      await browser?.close();
    } catch {}
    await run.stop();
  }
}

// One round trip to the server: the first request of a restore, on a new connection.
function roundTrip(url, curlConfig) {
  const out = execFileSync('curl', ['-sS', '-f', '-o', '/dev/null', '-w', '%{time_total}', '-K', curlConfig, `${url}/api/v1/system`]);
  return Number(out.toString()) * 1000;
}

const { proc: server, url } = await startTestServer(token);
const curlConfig = path.join(scratch, 'curl.cfg');
writeFileSync(curlConfig, `header = "Authorization: Bearer ${token}"\n`, { mode: 0o600 });
try {
  // The saved session: connect once through the program, as a user would, and keep its home.
  const savedHome = mkdtempSync(path.join(scratch, 'saved-'));
  const setup = await launch({ home: savedHome });
  try {
    await setup.page.evaluate(([u, t]) => window.bridge.App.Connect(u, t), [url, token]);
  } finally {
    await setup.close();
  }

  const results = { bare: [], new: [], restore: [], rtt: [] };
  for (let i = 0; i < runs; i++) {
    results.bare.push(await runBare());
    const newHome = mkdtempSync(path.join(scratch, 'new-'));
    results.new.push(await runProgram(newHome, 'screen-connect'));
    rmSync(newHome, { recursive: true, force: true });
    const restored = await runProgram(savedHome, 'screen-app');
    if (restored.marks['screen-connect']) throw new Error('the saved session was not restored: the connect screen showed');
    results.restore.push(restored);
    results.rtt.push(roundTrip(url, curlConfig));
  }

  const ms = (k) => median(results[k].map((r) => r.ms));
  const mb = (k) => median(results[k].map((r) => r.kib)) / 1024;
  const bareMs = ms('bare');
  const newMs = ms('new');
  const restoreMs = ms('restore');
  const rtt = median(results.rtt);
  const limit = bareMs + rtt + 50;
  const buildType = /CMAKE_BUILD_TYPE:STRING=(\w+)/.exec(readFileSync(path.join(buildDir, 'CMakeCache.txt'), 'utf8'))?.[1];
  console.log(`start-up: ${buildType || 'unknown'} build, ${runs} interleaved runs, medians (from process start)`);
  console.log(`bare window, page loaded:          ${bareMs.toFixed(0)} ms, main process ${mb('bare').toFixed(0)} MB`);
  console.log(`new user, connect screen shown:    ${newMs.toFixed(0)} ms, main process ${mb('new').toFixed(0)} MB; ratio to bare ${(newMs / bareMs).toFixed(2)} (memory ${(mb('new') / mb('bare')).toFixed(2)})`);
  console.log(`saved session, app screen shown:   ${restoreMs.toFixed(0)} ms, main process ${mb('restore').toFixed(0)} MB; ratio to bare ${(restoreMs / bareMs).toFixed(2)}`);
  console.log(`  bare window: page navigation starts at ${median(results.bare.map((r) => r.navigation)).toFixed(0)} ms`);
  for (const k of ['new', 'restore']) {
    const step = (name) => median(results[k].map((r) => r.steps[name])).toFixed(0);
    const script = median(results[k].map((r) => r.marks['page-start'] - r.marks[k === 'new' ? 'screen-connect' : 'screen-app'] + r.ms)).toFixed(0);
    console.log(`  ${k === 'new' ? 'new user' : 'saved session'}: page navigation starts at ${step('navigation')} ms, its document is in at ${step('response')}, parsed at ${step('interactive')}, its script starts at ${script}`);
  }
  const inPage = results.restore.filter((r) => r.marks['session-in-page']).length;
  console.log(`  saved session: the restored session came with the page in ${inPage} of ${runs} runs (else over the bridge)`);
  console.log(`server round trip (curl, new connection): ${rtt.toFixed(1)} ms`);
  console.log(`goal: saved session ${restoreMs.toFixed(0)} ms <= bare ${bareMs.toFixed(0)} + round trip ${rtt.toFixed(1)} + 50 = ${limit.toFixed(0)} ms: ${restoreMs <= limit ? 'met' : `missed by ${(restoreMs - limit).toFixed(0)} ms`}`);
  if (process.env.VERBOSE) console.log(JSON.stringify(results, null, 1));
} finally {
  server.kill('SIGTERM');
  if (xvfb) xvfb.kill('SIGTERM');
  rmSync(scratch, { recursive: true, force: true });
}
