// Starts the real program (under Xvfb when there is no display) with remote debugging on a
// loopback port and attaches playwright-core to its window over CDP.
import { spawn } from 'node:child_process';
import { mkdtempSync, rmSync, existsSync, mkdirSync, readFileSync, readdirSync, lstatSync } from 'node:fs';
import { createRequire } from 'node:module';
import { tmpdir } from 'node:os';
import net from 'node:net';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';

const here = path.dirname(fileURLToPath(import.meta.url));
export const repoRoot = path.resolve(here, '../..');
export const buildDir = process.env.ORVANTA_BUILD_DIR || path.join(repoRoot, 'build/debug');
export const programPath = path.join(buildDir, 'orvanta-desktop');
export const screenshotDir = path.join(buildDir, 'e2e-screenshots');

const require = createRequire(import.meta.url);
const axeSource = readFileSync(require.resolve('axe-core/axe.min.js'), 'utf8');

// What the page may load: its own files, and data held in memory.
const ownURL = (url) => url.startsWith('app://orvanta/') || url.startsWith('data:') || url.startsWith('blob:');

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

export async function freePort() {
  return new Promise((resolve, reject) => {
    const srv = net.createServer();
    srv.unref();
    srv.on('error', reject);
    srv.listen(0, '127.0.0.1', () => {
      const { port } = srv.address();
      srv.close(() => resolve(port));
    });
  });
}

async function waitFor(what, fn, timeoutMs) {
  const end = Date.now() + timeoutMs;
  let lastErr;
  while (Date.now() < end) {
    try {
      const v = await fn();
      if (v) return v;
    } catch (e) {
      lastErr = e;
    }
    await sleep(100);
  }
  throw new Error(`timed out waiting for ${what}${lastErr ? ': ' + lastErr.message : ''}`);
}

// ---- secret scan ----------------------------------------------------------------------------
// Every launch ends with a search for the secrets a test used (server tokens, SSH passwords, key
// passphrases, Source passwords) in what the program leaves behind: the home folder the test gave
// it (configuration included), its output, the page's console, and the command lines and
// environments of the program and its children. Any hit fails the test. Secrets come from the
// fixture starters below, from what was typed into the page's secret fields, from
// options.secrets, and from addSecret().

const knownSecrets = new Map();  // value -> where it came from (never the value itself)
const kMinSecretLength = 6;      // shorter texts would match by chance

// Registers a text that must never show up in anything the program leaves behind.
export function addSecret(value, origin = 'a secret of the test') {
  if (typeof value === 'string' && value.length >= kMinSecretLength && !knownSecrets.has(value)) {
    knownSecrets.set(value, origin);
  }
}

// Collects the final value of each secret field as the page is used: a field's value is kept when
// it is emptied or replaced, and whatever is left in the fields is read at the end.
function watchSecretFields() {
  if (window.__orvantaSecretFields) return;
  const fields = (window.__orvantaSecretFields = { done: [], current: new Map() });
  const secret = (el) =>
    el instanceof HTMLInputElement &&
    (el.type === 'password' || /token|password|passphrase|secret/i.test(`${el.id} ${el.name}`));
  document.addEventListener(
    'input',
    (e) => {
      const el = e.target;
      if (!secret(el)) return;
      const before = fields.current.get(el) || '';
      if (before && !el.value.startsWith(before)) fields.done.push(before);
      fields.current.set(el, el.value);
    },
    true,
  );
}

function typedSecrets() {
  const f = window.__orvantaSecretFields;
  if (!f) return [];
  return [...f.done, ...f.current.values()].filter(Boolean);
}

// The process and every process below it, from /proc.
function processTree(root) {
  const children = new Map();
  for (const name of readdirSync('/proc')) {
    if (!/^\d+$/.test(name)) continue;
    try {
      const stat = readFileSync(`/proc/${name}/stat`, 'utf8');
      const ppid = Number(stat.slice(stat.lastIndexOf(')') + 2).split(' ')[1]);
      if (!children.has(ppid)) children.set(ppid, []);
      children.get(ppid).push(Number(name));
    } catch {}  // gone meanwhile
  }
  const out = [];
  const todo = [root];
  while (todo.length) {
    const pid = todo.pop();
    out.push(pid);
    todo.push(...(children.get(pid) || []));
  }
  return out;
}

function processTexts(root) {
  const texts = [];
  for (const pid of processTree(root)) {
    for (const what of ['cmdline', 'environ']) {
      try {
        texts.push({ where: `/proc/${pid}/${what}`, data: readFileSync(`/proc/${pid}/${what}`) });
      } catch {}
    }
  }
  return texts;
}

// Every regular file under `dir` (links are not followed), up to 64 MiB each.
function* filesUnder(dir) {
  let names;
  try {
    names = readdirSync(dir);
  } catch {
    return;
  }
  for (const name of names) {
    const file = path.join(dir, name);
    let st;
    try {
      st = lstatSync(file);
    } catch {
      continue;
    }
    if (st.isDirectory()) yield* filesUnder(file);
    else if (st.isFile() && st.size <= 64 << 20) yield file;
  }
}

// Where each secret shows up (as UTF-8 or UTF-16, as browsers store text), described without it.
export function findSecrets(secrets, texts) {
  const hits = [];
  const patterns = [...secrets].map(([value, origin]) => ({
    origin,
    forms: [Buffer.from(value, 'utf8'), Buffer.from(value, 'utf16le')],
  }));
  for (const { where, data } of texts) {
    const buf = Buffer.isBuffer(data) ? data : Buffer.from(String(data), 'utf8');
    for (const p of patterns) {
      if (p.forms.some((f) => buf.includes(f))) hits.push(`${p.origin} found in ${where}`);
    }
  }
  return hits;
}

let xvfb = null;
let xvfbDisplay = null;

// One Xvfb for the whole test file when there is no display.
async function ensureDisplay() {
  if (process.env.DISPLAY) return process.env.DISPLAY;
  if (xvfbDisplay) return xvfbDisplay;
  for (let n = 90 + (process.pid % 50); n < 200; n++) {
    if (existsSync(`/tmp/.X11-unix/X${n}`) || existsSync(`/tmp/.X${n}-lock`)) continue;
    const proc = spawn('Xvfb', [`:${n}`, '-screen', '0', '1400x900x24', '-nolisten', 'tcp'], { stdio: 'ignore' });
    const ok = await waitFor('Xvfb', () => existsSync(`/tmp/.X11-unix/X${n}`), 5000).then(() => true, () => false);
    if (ok) {
      xvfb = proc;
      xvfbDisplay = `:${n}`;
      return xvfbDisplay;
    }
    proc.kill('SIGKILL');
  }
  throw new Error('could not start Xvfb');
}

let keyring = null;
let keyringBus = null;

// One Secret Service for the whole test file, so that a restart finds the tokens the first start
// stored, while the user's own keyring is never touched. A run already inside tests/fixtures/
// with-keyring uses that one.
async function ensureKeyring() {
  if (process.env.ORVANTA_KEYRING_BUS && process.env.ORVANTA_KEYRING_BUS === process.env.DBUS_SESSION_BUS_ADDRESS) {
    return process.env.DBUS_SESSION_BUS_ADDRESS;
  }
  if (keyringBus) return keyringBus;
  const wrapper = path.join(repoRoot, 'tests/fixtures/with-keyring');
  // The session lives as long as this shell waits on its standard input: closing it (or this
  // process ending) takes the bus and the keyring daemon down.
  const proc = spawn(wrapper, ['sh', '-c', 'printf "%s\\n" "$DBUS_SESSION_BUS_ADDRESS"; exec cat >/dev/null'], {
    stdio: ['pipe', 'pipe', 'pipe'],
  });
  let out = '';
  let err = '';
  let exitCode = null;
  proc.stdout.on('data', (d) => (out += d));
  proc.stderr.on('data', (d) => (err += d));
  proc.on('exit', (code) => (exitCode = code ?? -1));
  let line;
  try {
    line = await waitFor('the keyring session', () => {
      if (exitCode !== null) throw new Error(`with-keyring exited with ${exitCode}: ${err}`);
      return out.includes('\n') ? out.split('\n')[0] : null;
    }, 20000);
  } catch (e) {
    proc.kill('SIGTERM');
    throw e;
  }
  // Never the reason the test process stays up; its end closes the pipe all the same.
  proc.unref();
  for (const stream of [proc.stdin, proc.stdout, proc.stderr]) stream.unref?.();
  keyring = proc;
  keyringBus = line;
  return keyringBus;
}

// Ends what launch() started for the test file: the display and the keyring session.
export function stopDisplay() {
  if (xvfb) xvfb.kill('SIGTERM');
  xvfb = null;
  xvfbDisplay = null;
  if (keyring) keyring.stdin.end();
  keyring = null;
  keyringBus = null;
}

// Starts the program. Every request of the page is watched: close() fails the test when the page
// asked for anything outside the program (options.allowOrigins lists origins a test serves itself).
// options.home: a folder used as HOME and XDG_CONFIG_HOME parent (kept
// between starts when given, so a restart sees the same configuration).
// options.program: another program file to start (an installed or unpacked one); options.args:
// its command line.
export async function launch(options = {}) {
  const display = await ensureDisplay();
  const bus = await ensureKeyring();
  const port = await freePort();
  const ownHome = !options.home;
  const home = options.home || mkdtempSync(path.join(tmpdir(), 'orvanta-e2e-'));
  mkdirSync(path.join(home, '.config'), { recursive: true });
  const env = {
    ...process.env,
    DISPLAY: display,
    DBUS_SESSION_BUS_ADDRESS: bus,
    HOME: home,
    XDG_CONFIG_HOME: path.join(home, '.config'),
    QTWEBENGINE_REMOTE_DEBUGGING: `127.0.0.1:${port}`,
    QTWEBENGINE_CHROMIUM_FLAGS: '--ignore-gpu-blocklist --disable-background-networking --disable-component-update',
    ...(options.env || {}),
  };
  if (process.getuid && process.getuid() === 0) env.QTWEBENGINE_DISABLE_SANDBOX = '1';
  const proc = spawn(options.program || programPath, options.args || [], { env, stdio: ['ignore', 'pipe', 'pipe'] });
  let output = '';
  proc.stdout.on('data', (d) => (output += d));
  proc.stderr.on('data', (d) => (output += d));
  const exited = new Promise((resolve) => proc.on('exit', (code, signal) => resolve({ code, signal })));

  const endpoint = `http://127.0.0.1:${port}`;
  let browser;
  try {
    await waitFor('the debugging port', async () => {
      const r = await fetch(`${endpoint}/json/version`);
      return r.ok;
    }, 30000);
    browser = await chromium.connectOverCDP(endpoint, { noDefaults: true });
  } catch (e) {
    proc.kill('SIGKILL');
    throw new Error(`${e.message}\nprogram output:\n${output}`);
  }
  const page = await waitFor('the program page', () => {
    for (const ctx of browser.contexts()) {
      for (const p of ctx.pages()) if (p.url().startsWith('app://orvanta/')) return p;
    }
    return null;
  }, 30000);
  const outside = [];
  const allowed = (url) => ownURL(url) || (options.allowOrigins || []).some((o) => url.startsWith(o + '/'));
  page.on('request', (request) => {
    if (!allowed(request.url())) outside.push(request.url());
  });
  const consoleLines = [];
  page.on('console', (m) => consoleLines.push(m.text()));
  page.on('pageerror', (e) => consoleLines.push(String(e?.stack || e)));
  for (const s of options.secrets || []) addSecret(s, 'a secret given to launch()');
  await page.addInitScript(watchSecretFields).catch(() => {});
  await page.evaluate(watchSecretFields).catch(() => {});
  await page.waitForFunction(() => document.readyState === 'complete' && !!window.bridge, null, { timeout: 30000 });

  return {
    page,
    browser,
    home,
    pid: proc.pid,  // the program's main process
    output: () => output,
    async screenshot(name) {
      mkdirSync(screenshotDir, { recursive: true });
      const file = path.join(screenshotDir, `${name}.png`);
      await page.screenshot({ path: file });
      return file;
    },
    // Requests the page made outside the program so far.
    outsideRequests: () => [...outside],
    // Checks the page as it stands with axe-core (WCAG 2.1 A and AA); serious and critical
    // violations fail, each named with its rule and elements.
    async checkAccessibility(what) {
      // Injected through the debugger, which the page's policy does not govern.
      if (!(await page.evaluate(() => !!window.axe))) await page.evaluate(axeSource);
      const violations = await page.evaluate(async () => {
        const result = await window.axe.run(document, {
          runOnly: { type: 'tag', values: ['wcag2a', 'wcag2aa', 'wcag21a', 'wcag21aa'] },
          resultTypes: ['violations'],
        });
        return result.violations
          .filter((v) => v.impact === 'serious' || v.impact === 'critical')
          .map((v) => `${v.id} (${v.impact}): ${v.nodes.map((n) => n.target.join(' ') + ' ' + (n.failureSummary || '').split('\n').slice(1).join(' ')).join('; ')}`);
      });
      if (violations.length) throw new Error(`accessibility violations on ${what}:\n  ${violations.join('\n  ')}`);
    },
    async close() {
      try {
        for (const v of await page.evaluate(typedSecrets)) addSecret(v, 'a value typed into a secret field');
      } catch {}
      const scanned = proc.exitCode === null ? processTexts(proc.pid) : [];
      try {
        await browser.close();
      } catch {}
      if (proc.exitCode === null) proc.kill('SIGTERM');
      const timer = setTimeout(() => proc.kill('SIGKILL'), 10000);
      const result = await exited;
      clearTimeout(timer);
      for (const file of filesUnder(home)) {
        try {
          scanned.push({ where: `${path.relative(home, file)} in the home folder`, data: readFileSync(file) });
        } catch {}
      }
      scanned.push({ where: 'the program output', data: output });
      scanned.push({ where: 'the page console', data: consoleLines.join('\n') });
      const leaks = findSecrets(knownSecrets, scanned);
      if (ownHome) rmSync(home, { recursive: true, force: true });
      if (outside.length) throw new Error(`the page requested addresses outside the program:\n  ${outside.join('\n  ')}`);
      if (leaks.length) throw new Error(`secrets left behind:\n  ${leaks.join('\n  ')}`);
      return result;
    },

  };
}

// A fixture that prints its account as JSON (the sshd) hands the test its passwords and
// passphrases: each becomes a secret of the scan.
function registerFixtureSecrets(program, text) {
  let record;
  try {
    record = JSON.parse(text);
  } catch {
    return;
  }
  const walk = (v, key) => {
    if (typeof v === 'string' && /password|passphrase|token|secret/i.test(key)) {
      addSecret(v, `the ${key} of ${path.basename(program)}`);
    } else if (v && typeof v === 'object') {
      for (const [k, inner] of Object.entries(v)) walk(inner, Array.isArray(v) ? key : k);
    }
  };
  walk(record, '');
}

// Starts a fixture program and resolves `found` with the first match of `pattern` in its output.
export function startFixture(program, args, pattern, stdin = 'ignore', env = undefined) {
  const proc = spawn(program, args, { stdio: [stdin, 'pipe', 'pipe'], ...(env ? { env: { ...process.env, ...env } } : {}) });
  let out = '';
  const found = new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error(`${program} did not start: ${out}`)), 20000);
    proc.stdout.on('data', (d) => {
      out += d;
      const m = pattern.exec(out);
      if (m) {
        clearTimeout(timer);
        registerFixtureSecrets(program, m[1]);
        resolve(m);
      }
    });
    proc.stderr.on('data', (d) => (out += d));
    proc.on('exit', (code) => reject(new Error(`${program} exited with ${code}: ${out}`)));
  });
  return { proc, found };
}

// The standalone test server on a free loopback port, accepting `token`; `extraArgs` go on its
// command line (for example ['--scopes', 'jobs:read']). In demo mode unless `demo` is false; `env`
// adds to its environment (the benches' large-reply switches).
export async function startTestServer(token, extraArgs = [], { demo = true, env } = {}) {
  addSecret(token, 'the test server token');
  const program = path.join(buildDir, 'tests/fixtures/orvanta-test-server');
  const args = ['--address', '127.0.0.1', '--port', '0', '--token', token, ...(demo ? ['--demo'] : []), ...extraArgs];
  const { proc, found } = startFixture(program, args, /listening on (http:\/\/127\.0\.0\.1:\d+)/, 'ignore', env);
  return { proc, url: (await found)[1] };
}

