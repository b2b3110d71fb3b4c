// The SSH connection form and Settings against the real window: a real sshd on loopback with the
// test server behind it, and the private keyring of the harness.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { buildDir, freePort, launch, stopDisplay, startFixture, startTestServer } from '../harness.mjs';

const sshdPath = path.join(buildDir, 'tests/fixtures/orvanta-test-sshd');
const prefix = process.env.ORVANTA_TOKEN_PREFIX || 'orv_';
const token = prefix + '0123456789abcdef0123456789abcdef01234567';
const wrongToken = prefix + 'f'.repeat(40);

let server;
let serverURL;
let sshd;
let account;
const scratch = mkdtempSync(path.join(tmpdir(), 'orvanta-ssh-'));

before(async () => {
  ({ proc: server, url: serverURL } = await startTestServer(token));
  const d = startFixture(sshdPath, [], /^(\{.*\})\n/m, 'pipe');
  sshd = d.proc;
  account = JSON.parse((await d.found)[1]);
});

after(() => {
  sshd?.stdin.end();
  sshd?.kill('SIGTERM');
  server?.kill('SIGTERM');
  stopDisplay();
  rmSync(scratch, { recursive: true, force: true });
});

const serverPort = () => Number(new URL(serverURL).port);

const visible = (page, id) =>
  page.evaluate((i) => {
    const el = document.getElementById(i);
    return !!el && !el.hidden && el.getClientRects().length > 0;
  }, id);
const text = (page, id) => page.evaluate((i) => document.getElementById(i)?.textContent ?? null, id);
const value = (page, id) => page.evaluate((i) => document.getElementById(i)?.value ?? null, id);
const session = (page) => page.evaluate(() => window.bridge.App.GetSession());

async function waitVisible(page, id, timeout = 30000) {
  try {
    await page.waitForFunction(
      (i) => {
        const el = document.getElementById(i);
        return !!el && !el.hidden && el.getClientRects().length > 0;
      },
      id,
      { timeout },
    );
  } catch (e) {
    const lines = await page.evaluate(() =>
      ['connect-error', 'connect-ok', 'settings-error', 'settings-ok', 'ssh-setup-status'].map((i) => document.getElementById(i)?.textContent),
    );
    throw new Error(`#${id} did not show; message lines: ${JSON.stringify(lines)}`);
  }
}

async function waitText(page, id, expected, timeout = 30000) {
  try {
    await page.waitForFunction(([i, t]) => document.getElementById(i)?.textContent === t, [id, expected], { timeout });
  } catch (e) {
    throw new Error(`#${id} shows ${JSON.stringify(await text(page, id))}, not ${JSON.stringify(expected)}; errors: ` +
      JSON.stringify([await text(page, 'connect-error'), await text(page, 'settings-error')]));
  }
}

async function click(page, selector) {
  const box = await page.evaluate((s) => {
    const el = document.querySelector(s);
    el.scrollIntoView({ block: 'center' });
    const r = el.getBoundingClientRect();
    return { x: r.x + r.width / 2, y: r.y + r.height / 2 };
  }, selector);
  await page.mouse.click(box.x, box.y);
}

// Types into a field from the keyboard, after focusing it.
async function typeInto(page, id, text) {
  await page.evaluate((i) => {
    const el = document.getElementById(i);
    el.scrollIntoView({ block: 'center' });
    el.focus();
    el.select?.();
  }, id);
  await page.keyboard.press('Backspace');
  await page.keyboard.type(String(text));
}

async function choose(page, id, option) {
  await page.evaluate(([i, v]) => {
    const el = document.getElementById(i);
    el.value = v;
    el.dispatchEvent(new Event('change'));
  }, [id, option]);
}

async function tick(page, id) {
  await page.evaluate((i) => document.getElementById(i).focus(), id);
  await page.keyboard.press('Space');
}

async function confirm(page, label) {
  await page.waitForFunction(() => !!document.querySelector('[role="dialog"]'));
  await page.evaluate((l) => [...document.querySelectorAll('[role="dialog"] button')].find((b) => b.textContent === l).click(), label);
}

// A screenshot with the part that shows the state in view, then the accessibility check.
async function shot(app, name, what, inView) {
  if (inView) await app.page.evaluate((i) => document.getElementById(i).scrollIntoView({ block: 'center' }), inView);
  await app.screenshot(name);
  await app.checkAccessibility(what);
}

// The SSH profile fields for the fixture, typed in the form with the given id prefix.
async function fillProfile(page, p, { method }) {
  await typeInto(page, `${p}-name`, 'Lab');
  await typeInto(page, `${p}-host`, '127.0.0.1');
  await typeInto(page, `${p}-user`, account.user);
  await choose(page, `${p}-auth`, method);
  await page.evaluate((i) => (document.getElementById(i).open = true), `${p}-advanced`);
  await typeInto(page, `${p}-port`, account.port);
  await typeInto(page, `${p}-remote-port`, serverPort());
  await typeInto(page, `${p}-local-port`, await freePort());
}

test('a new profile to an unknown host: Trust connects without retyping; switching in Settings; restart; removal', { timeout: 240000 }, async (t) => {
  if (!account.password) return t.skip('password login needs the throwaway account (run as root)');
  const home = mkdtempSync(path.join(scratch, 'home-'));
  let app = await launch({ home });
  try {
    let { page } = app;
    await waitVisible(page, 'screen-connect');
    await click(page, '#mode-ssh');
    await waitVisible(page, 'ssh-fields');
    await shot(app, 'ssh-new-profile', 'the SSH form with a new profile');
    await choose(page, 'ssh-key-source', 'generate');
    await waitVisible(page, 'ssh-generate-group');
    assert.equal(await visible(page, 'ssh-use-suggested'), false);
    await shot(app, 'ssh-generate-group', 'the key generation group', 'ssh-generate-group');
    await choose(page, 'ssh-key-source', 'existing');

    await fillProfile(page, 'ssh', { method: 'password' });
    await typeInto(page, 'ssh-password', account.password);
    await tick(page, 'ssh-save-password');
    // The agent box hides the password and key groups.
    await tick(page, 'ssh-agent');
    assert.deepEqual([await visible(page, 'ssh-password-group'), await visible(page, 'ssh-existing-key')], [false, false]);
    await shot(app, 'ssh-agent', 'the SSH form with the agent', 'ssh-agent');
    await tick(page, 'ssh-agent');
    await shot(app, 'ssh-password-advanced', 'the SSH form with password login and advanced options', 'ssh-password-group');
    await typeInto(page, 'ssh-token', token);
    // Enter connects.
    await page.keyboard.press('Enter');
    await waitVisible(page, 'ssh-hostkey');
    assert.equal(await text(page, 'ssh-hostkey-fingerprint'), account.fingerprint);
    assert.equal(await visible(page, 'ssh-trust'), true);
    // What the user typed is still there for the attempt.
    assert.deepEqual([await value(page, 'ssh-token'), await value(page, 'ssh-password')], [token, account.password]);
    await shot(app, 'ssh-host-key', 'the host-key panel');

    // The keyboard is on Trust already.
    assert.equal(await page.evaluate(() => document.activeElement?.id), 'ssh-trust');
    await page.keyboard.press('Enter');
    await waitVisible(page, 'screen-app');
    await waitText(page, 'header-host', 'Lab');
    const first = await session(page);
    assert.equal(first.connection_mode, 'ssh');
    assert.equal(first.ssh_port, account.port);
    const profileId = first.profile_id;
    // The tunnel's local port reaches the server behind the SSH server.
    const health = await fetch(`http://127.0.0.1:${first.local_port}/healthz`);
    assert.equal(health.status, 200);

    // Settings: the rows, the editor with the port note.
    await click(page, '[data-nav="settings"]');
    await waitVisible(page, 'view-settings');
    await waitText(page, 'settings-row-status', 'Connected');
    assert.equal(await text(page, 'settings-row-active'), 'Lab · 127.0.0.1');
    assert.equal(await text(page, 'settings-row-method'), 'Private Server (SSH)');
    assert.equal(await text(page, 'settings-row-auth'), 'SSH Password');
    await shot(app, 'settings-ssh-connected', 'Settings with an SSH connection');
    await click(page, '#settings-edit');
    await waitVisible(page, 'settings-ssh-form');
    await waitVisible(page, 'settings-port-note');
    await shot(app, 'settings-editor-ssh', 'the Settings editor in SSH mode with the port note', 'settings-port-note');

    // To a direct connection: a refused token leaves the SSH connection answering.
    await click(page, '#settings-add');
    await waitVisible(page, 'settings-direct-fields');
    await typeInto(page, 'settings-url', serverURL);
    await typeInto(page, 'settings-token', wrongToken);
    await click(page, '#settings-switch');
    await waitVisible(page, 'settings-error');
    const kept = await session(page);
    assert.deepEqual([kept.connected, kept.connection_mode], [true, 'ssh']);
    assert.ok(await page.evaluate(() => window.bridge.App.Identity().then(() => true)));
    await shot(app, 'settings-switch-refused', 'Settings after a refused switch', 'settings-error');
    await typeInto(page, 'settings-token', token);
    await page.keyboard.press('Enter');
    await waitText(page, 'settings-ok', 'Switched connection.');
    assert.equal((await session(page)).connection_mode, 'direct');
    assert.equal(await visible(page, 'view-settings'), true);

    // And back to the SSH profile, with its saved password and token.
    await choose(page, 'settings-saved', profileId);
    await waitVisible(page, 'settings-ssh-form');
    await click(page, '#settings-switch');
    await waitText(page, 'settings-ok', 'Switched connection.');
    const back = await session(page);
    assert.deepEqual([back.connection_mode, back.profile_id], ['ssh', profileId]);
    await shot(app, 'settings-switched-back', 'Settings after switching back to SSH');

    // A restart restores the SSH session.
    await app.close();
    app = await launch({ home });
    page = app.page;
    await waitVisible(page, 'screen-app');
    await waitText(page, 'header-host', 'Lab');
    assert.equal((await session(page)).connection_mode, 'ssh');

    // Removing the active profile goes back to the connect screen.
    await click(page, '[data-nav="settings"]');
    await waitVisible(page, 'view-settings');
    await click(page, '#settings-edit');
    await waitVisible(page, 'settings-ssh-remove');
    await click(page, '#settings-ssh-remove');
    await confirm(page, 'Remove');
    await waitVisible(page, 'screen-connect');
    assert.equal(await visible(page, 'screen-app'), false);
    await shot(app, 'ssh-after-removal', 'the connect screen after the active profile was removed');
  } finally {
    await app.close();
  }
});

test('generate a key, install it with the password, connect with the key', { timeout: 240000 }, async (t) => {
  if (!account.password) return t.skip('password login needs the throwaway account (run as root)');
  const app = await launch({ home: mkdtempSync(path.join(scratch, 'home-')) });
  try {
    const { page } = app;
    const missing = await page.evaluate(() => window.bridge.App.InspectSSHPublicKey('').then(() => '', (e) => String(e)));
    if (missing.startsWith('There is no operation named')) return t.skip('the key operations are not bound in this build');
    await waitVisible(page, 'screen-connect');
    await click(page, '#mode-ssh');
    await waitVisible(page, 'ssh-fields');
    await fillProfile(page, 'ssh', { method: 'privatekey' });
    await choose(page, 'ssh-key-source', 'generate');
    await waitVisible(page, 'ssh-generate-group');
    await typeInto(page, 'ssh-new-passphrase', 'e2e passphrase');
    await typeInto(page, 'ssh-confirm-passphrase', 'e2e passphrase');
    await shot(app, 'ssh-generate-key', 'the key generation group', 'ssh-generate-group');
    await page.keyboard.press('Enter');
    await waitVisible(page, 'ssh-public-key-panel');
    assert.match(await value(page, 'ssh-public-key'), /^ssh-ed25519 /);
    assert.equal(await value(page, 'ssh-passphrase'), 'e2e passphrase');
    await shot(app, 'ssh-public-key', 'the public-key panel', 'ssh-public-key-panel');

    // The host is unknown to this home: the setup asks for trust first, then needs the password again.
    await typeInto(page, 'ssh-setup-password', account.password);
    await click(page, '#ssh-install-key');
    await waitVisible(page, 'ssh-hostkey');
    assert.equal(await value(page, 'ssh-setup-password'), '');
    await shot(app, 'ssh-install-host-key', 'the host-key panel during key setup', 'ssh-hostkey');
    await click(page, '#ssh-trust');
    await page.waitForFunction(() => !document.getElementById('ssh-hostkey').getClientRects().length || document.getElementById('ssh-hostkey').hidden);
    // The setup ran again with the emptied password field and did not succeed.
    await page.waitForFunction(() => document.getElementById('ssh-setup-status').textContent !== 'Setting up the key…', null, { timeout: 30000 });
    await waitVisible(page, 'connect-error');
    await typeInto(page, 'ssh-setup-password', account.password);
    await click(page, '#ssh-install-key');
    await waitText(page, 'connect-ok', 'The SSH key is set up on the server. You can connect with it.', 60000);
    await shot(app, 'ssh-key-installed', 'the form after the key was set up', 'ssh-setup-status');

    await typeInto(page, 'ssh-token', token);
    await page.keyboard.press('Enter');
    await waitVisible(page, 'screen-app');
    const s = await session(page);
    assert.deepEqual([s.connection_mode, s.auth_method], ['ssh', 'privatekey']);
  } finally {
    await app.close();
  }
});

test('through a jump host: both host keys are trusted in turn and the tunnel answers', { timeout: 240000 }, async (t) => {
  if (!account.password) return t.skip('password login needs the throwaway account (run as root)');
  // A second sshd is the jump host, with a password login; the first one is the target, with its key.
  const j = startFixture(sshdPath, [], /^(\{.*\})\n/m, 'pipe');
  const jumpAccount = JSON.parse((await j.found)[1]);
  const home = mkdtempSync(path.join(scratch, 'home-'));
  const app = await launch({ home });
  try {
    const { page } = app;
    await waitVisible(page, 'screen-connect');
    await click(page, '#mode-ssh');
    await waitVisible(page, 'ssh-fields');
    assert.equal(await page.evaluate(() => document.getElementById('ssh-jump').open), false);
    await fillProfile(page, 'ssh', { method: 'privatekey' });
    await typeInto(page, 'ssh-key-path', account.key);
    await page.evaluate(() => (document.getElementById('ssh-jump').open = true));
    await typeInto(page, 'ssh-jump-host', '127.0.0.1');
    await typeInto(page, 'ssh-jump-port', jumpAccount.port);
    await typeInto(page, 'ssh-jump-user', jumpAccount.user);
    await choose(page, 'ssh-jump-auth', 'password');
    await typeInto(page, 'ssh-jump-password', jumpAccount.password);
    await shot(app, 'ssh-jump-host', 'the SSH form with a jump host', 'ssh-jump');
    await typeInto(page, 'ssh-token', token);
    await page.keyboard.press('Enter');

    await waitVisible(page, 'ssh-hostkey');
    assert.match(await text(page, 'ssh-hostkey-message'), /^Jump host: /);
    assert.equal(await text(page, 'ssh-hostkey-fingerprint'), jumpAccount.fingerprint);
    await page.keyboard.press('Enter');
    await page.waitForFunction(() => /^Target server/.test(document.getElementById('ssh-hostkey-message').textContent) &&
      !document.getElementById('ssh-hostkey').hidden, null, { timeout: 30000 });
    assert.equal(await text(page, 'ssh-hostkey-fingerprint'), account.fingerprint);
    await page.keyboard.press('Enter');
    await waitVisible(page, 'screen-app');
    const s = await session(page);
    assert.equal(s.connection_mode, 'ssh');
    const health = await fetch(`http://127.0.0.1:${s.local_port}/healthz`);
    assert.equal(health.status, 200);
  } finally {
    await app.close();
    j.proc.stdin.end();
    j.proc.kill('SIGTERM');
  }
});
