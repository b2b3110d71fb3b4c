// The Settings page: the current connection, saved SSH profiles, and an editor (the connect card's
// direct fields and SSH form) to test, switch, edit and remove connections, and Disconnect.

import { app } from '../bridge';
import { showConnect } from '../connect/connect';
import { directFields } from '../connect/fields';
import type { DirectFields } from '../connect/fields';
import { sshForm } from '../connect/ssh-form';
import type { SSHForm } from '../connect/ssh-form';
import { portInUse, profileLabel } from '../connect/ssh-profile';
import type { Session } from '../records';
import { enterApp, leaveConnection } from '../shell/app';
import { byId, h, setErrorLine, setLine } from '../shell/dom';
import { confirmDialog } from '../shell/modal';
import type { Screen } from '../shell/screens';
import { store, withBusy } from '../shell/store';

// Build settings, shared with the program (see vite.config.ts).
declare const __ORVANTA_DEFAULT_SERVER_URL__: string;

type Mode = 'direct' | 'ssh';

let direct: DirectFields;
let ssh: SSHForm;
let mode: Mode = 'direct';
let version = '';

const ROWS: [string, string][] = [
  ['active', 'Active connection'],
  ['status', 'Status'],
  ['method', 'Connection method'],
  ['address', 'Server address'],
  ['ssh-host', 'SSH host'],
  ['ssh-port', 'SSH port'],
  ['auth', 'Authentication'],
  ['version', 'Orvanta Desktop'],
  ['edition', 'Server edition'],
];

const el = {
  ok: () => byId('settings-ok'),
  error: () => byId('settings-error'),
  editor: () => byId('settings-editor'),
  saved: () => byId<HTMLSelectElement>('settings-saved'),
  portNote: () => byId('settings-port-note'),
};

function showOk(text: string): void {
  setLine(el.error(), '');
  setLine(el.ok(), text);
}

function showError(err: unknown): void {
  setLine(el.ok(), '');
  setErrorLine(el.error(), err);
}

function clearLines(): void {
  setLine(el.ok(), '');
  setLine(el.error(), '');
}

const session = (): Session | null => store.state.session;

const AUTH_NAMES: Record<string, string> = { agent: 'SSH agent', privatekey: 'SSH Key', password: 'SSH Password' };

export function connectionRows(s: Session | null, programVersion: string): Record<string, string> {
  const connected = s?.connected === true;
  const isSSH = s?.connection_mode === 'ssh';
  const active = !connected
    ? 'None'
    : isSSH
      ? (s.profile_name || 'Private Server') + (s.ssh_host ? ' · ' + s.ssh_host : '')
      : s.server_url;
  return {
    active,
    status: connected ? 'Connected' : 'Not connected',
    method: isSSH ? 'Private Server (SSH)' : 'Direct HTTPS',
    address: (isSSH ? s?.remote_target : s?.server_url) || '—',
    'ssh-host': (isSSH && s?.ssh_host) || '—',
    'ssh-port': isSSH && s?.ssh_port ? String(s.ssh_port) : '—',
    auth: connected ? (AUTH_NAMES[s.auth_method ?? ''] ?? 'Personal Access Token') : '—',
    version: programVersion || s?.desktop_version || '—',
    edition: s?.deployment || s?.gdal_version || '—',
  };
}

function renderRows(s: Session | null = session()): void {
  const rows = connectionRows(s, version);
  for (const [key] of ROWS) byId('settings-row-' + key).textContent = rows[key];
  renderPortNote();
}

function editorOpen(): boolean {
  return !el.editor().hidden;
}

function renderPortNote(): void {
  const s = session();
  const show = editorOpen() && mode === 'ssh' && s?.connected === true && portInUse(ssh.localPortInput().value, s.local_port);
  const note = el.portNote();
  note.hidden = !show;
  note.textContent = show
    ? 'Local port ' +
      ssh.localPortInput().value.trim() +
      ' is in use by the current connection. Switch checks the new connection on a temporary port when it can, and closes the current tunnel only after the new connection succeeds.'
    : '';
}

function selectMode(next: Mode): void {
  mode = next;
  for (const m of ['direct', 'ssh'] as const) {
    const tab = byId('settings-mode-' + m);
    tab.setAttribute('aria-selected', String(m === next));
    tab.tabIndex = m === next ? 0 : -1;
  }
  byId('settings-direct-fields').hidden = next !== 'direct';
  byId('settings-ssh-fields').hidden = next !== 'ssh';
  if (next === 'direct') ssh.hideHostKey();
  renderPortNote();
}

function mirrorSaved(): void {
  const select = el.saved();
  const chosen = ssh.selectedId();
  select.replaceChildren(h('option', { value: '', text: 'New profile' }), ...ssh.profiles().map((p) => h('option', { value: p.id, text: profileLabel(p) })));
  select.value = chosen;
}

// Loads the profiles into both selects, choosing the wanted one (else the editor's, else the
// saved select's).
async function loadProfiles(wanted?: string): Promise<void> {
  const want = wanted ?? (ssh.selectedId() || el.saved().value);
  await ssh.loadProfiles(want);
  mirrorSaved();
}

async function openEditor(next: Mode, profileId = ''): Promise<void> {
  el.editor().hidden = false;
  ssh.hideHostKey();
  clearLines();
  selectMode(next);
  if (next === 'ssh') {
    ssh.selectProfile(profileId);
    mirrorSaved();
  } else {
    direct.url.value = session()?.server_url || direct.url.value.trim() || (await defaultServer());
    direct.token.value = '';
  }
  renderPortNote();
}

async function defaultServer(): Promise<string> {
  try {
    return await app.DefaultServerURL();
  } catch {
    return __ORVANTA_DEFAULT_SERVER_URL__;
  }
}

function closeEditor(): void {
  el.editor().hidden = true;
  ssh.hideHostKey();
  renderPortNote();
}

// Opens the editor for Test and Switch when it is closed: the chosen saved profile, else the
// current connection's method.
async function openForAction(): Promise<void> {
  if (editorOpen()) return;
  const chosen = el.saved().value;
  if (chosen) await openEditor('ssh', chosen);
  else if (session()?.connection_mode === 'ssh') await openEditor('ssh', session()?.profile_id ?? '');
  else await openEditor('direct');
}

function switched(next: Session, message: string): void {
  leaveConnection();
  enterApp(next);
  showOk(message);
  closeEditor();
}

// The switch itself; the old connection stays until the new one works. Runs under the general
// busy flag when it is free and goes on when someone else holds it.
async function switchConnection(): Promise<void> {
  const took = !store.state.busy.general;
  if (took) store.update({ busy: { ...store.state.busy, general: true }, progressLabel: 'Switching connection…' });
  clearLines();
  try {
    if (mode === 'ssh') {
      const next = await ssh.connect((request) => app.ConnectSSH(request));
      if (next) switched(next, next.port_message || 'Switched connection.');
    } else {
      const { url, token } = direct.read();
      const next = await app.Connect(url, token);
      direct.token.value = '';
      switched(next, 'Switched connection.');
    }
  } catch (err) {
    showError(err);
    if (mode === 'ssh') ssh.focusAfterError(err);
    else direct.token.focus();
    try {
      const current = await app.GetSession();
      if (current?.connected) {
        store.update({ session: current });
        renderRows(current);
      }
    } catch {
      // The rows keep what they showed.
    }
  } finally {
    if (took) store.setBusy('general', false);
  }
}

async function testConnection(): Promise<void> {
  await withBusy('general', 'Testing connection…', async () => {
    await openForAction();
    clearLines();
    try {
      if (mode === 'ssh') await ssh.test((request) => app.TestSSH(request));
      else {
        const { url, token } = direct.read();
        const answer = await app.TestConnection(url, token);
        showOk(answer.notice || 'Connection succeeded. The current session was not changed.');
      }
    } catch (err) {
      showError(err);
    }
  });
}

async function afterRemove(): Promise<void> {
  mirrorSaved();
  const current = await app.GetSession();
  store.update({ session: current });
  renderRows(current);
  if (!current?.connected) {
    leaveConnection();
    closeEditor();
    void showConnect(current);
  }
}

async function disconnect(): Promise<void> {
  if (store.state.busy.general) return;
  const agreed = await confirmDialog({
    title: 'Disconnect',
    message: 'Disconnect from the current server? Saved profiles and tokens stay on this computer.',
    confirmLabel: 'Disconnect',
    danger: true,
  });
  if (!agreed) return;
  await withBusy('general', 'Disconnecting…', async () => {
    try {
      const left = await app.Disconnect();
      leaveConnection();
      closeEditor();
      void showConnect(left);
    } catch (err) {
      showError(err);
    }
  });
}

function build(): void {
  direct = directFields('settings');
  direct.token.placeholder = 'Blank reuses the saved token';
  ssh = sshForm('settings-ssh', {
    ok: showOk,
    error: showError,
    clearLines,
    busy: (label, action) => withBusy('general', label, action),
    isBusy: () => store.state.busy.general,
    continueConnect: switchConnection,
    submit: () => void switchConnection(),
    savedMessage: 'Profile saved. The current session was not changed.',
    profileChosen: () => mirrorSaved(),
    changed: () => renderPortNote(),
    removed: afterRemove,
  });
  direct.form.element.addEventListener('keydown', (e) => {
    if (e.key === 'Enter' && e.target instanceof HTMLInputElement) {
      e.preventDefault();
      void switchConnection();
    }
  });

  const button = (id: string, text: string, kind = 'btn-secondary') => h('button', { type: 'button', id, class: 'btn ' + kind, text });
  const tab = (m: Mode, text: string) =>
    h('button', {
      type: 'button',
      id: 'settings-mode-' + m,
      text,
      attrs: { role: 'tab', 'aria-selected': String(m === 'direct'), 'aria-controls': 'settings-' + m + '-fields' },
      tabIndex: m === 'direct' ? 0 : -1,
    });
  const tabs = [tab('direct', 'Direct HTTPS'), tab('ssh', 'Private Server (SSH)')];
  tabs.forEach((t, i) => {
    t.addEventListener('click', () => {
      const next: Mode = i === 0 ? 'direct' : 'ssh';
      if (next === mode) return;
      selectMode(next);
      if (next === 'ssh') loadProfiles().catch(showError);
    });
    t.addEventListener('keydown', (e) => {
      if (e.key !== 'ArrowRight' && e.key !== 'ArrowLeft') return;
      e.preventDefault();
      tabs[1 - i].click();
      tabs[1 - i].focus();
    });
  });

  const rows = h(
    'dl',
    { class: 'settings-rows' },
    ...ROWS.flatMap(([key, label]) => [h('dt', { text: label }), h('dd', { id: 'settings-row-' + key, text: '—' })]),
  );
  const saved = h('select', { id: 'settings-saved' }, h('option', { value: '', text: 'New profile' }));
  const editor = h(
    'div',
    { id: 'settings-editor', class: 'settings-editor', hidden: true },
    h('h3', { text: 'Connection editor' }),
    h('div', { class: 'segmented', attrs: { role: 'tablist', 'aria-label': 'Connection mode' } }, ...tabs),
    h('div', { id: 'settings-direct-fields', attrs: { role: 'tabpanel', 'aria-labelledby': 'settings-mode-direct' } }, direct.form.element),
    h('div', { id: 'settings-ssh-fields', hidden: true, attrs: { role: 'tabpanel', 'aria-labelledby': 'settings-mode-ssh' } }, ssh.element),
  );
  const page = h(
    'div',
    { class: 'settings-page' },
    h('section', { class: 'panel', attrs: { 'aria-labelledby': 'settings-connection-title' } }, h('h2', { id: 'settings-connection-title', text: 'Connection' }), rows),
    h('div', { class: 'field' }, h('label', { class: 'field-label', htmlFor: 'settings-saved', text: 'Saved SSH profiles' }), saved),
    h(
      'div',
      { class: 'button-row' },
      button('settings-add', 'Add Connection'),
      button('settings-edit', 'Edit Connection'),
      button('settings-test', 'Test Connection'),
      button('settings-switch', 'Switch Connection', 'btn-primary'),
      button('settings-disconnect', 'Disconnect', 'btn-danger'),
    ),
    h('p', { id: 'settings-port-note', class: 'note', hidden: true }),
    h('p', { id: 'settings-ok', class: 'line line-ok', hidden: true, attrs: { role: 'status' } }),
    h('p', { id: 'settings-error', class: 'line line-error', hidden: true, attrs: { role: 'alert' } }),
    editor,
  );
  const view = byId('view-settings');
  view.replaceChildren(h('header', { class: 'view-header' }, h('h1', { text: 'Settings' })), page);
}

function init(): void {
  build();
  app.Version().then(
    (v) => {
      version = v;
      renderRows();
    },
    () => undefined,
  );
  byId('settings-add').addEventListener('click', async () => {
    await openEditor('direct');
    direct.url.value = await defaultServer();
    direct.url.focus();
  });
  byId('settings-edit').addEventListener('click', async () => {
    const s = session();
    try {
      await loadProfiles(s?.profile_id ?? '');
    } catch (err) {
      showError(err);
      return;
    }
    await openEditor(s?.connection_mode === 'ssh' ? 'ssh' : 'direct', s?.profile_id ?? '');
  });
  el.saved().addEventListener('change', () => void openEditor('ssh', el.saved().value));
  byId('settings-test').addEventListener('click', () => void testConnection());
  byId('settings-switch').addEventListener('click', async () => {
    await openForAction();
    await switchConnection();
  });
  byId('settings-disconnect').addEventListener('click', () => void disconnect());
}

export const settingsScreen: Screen = {
  route: 'settings',
  init,
  show: () => {
    renderRows();
    loadProfiles().catch(() => undefined);
  },
  sessionEntered: (s) => renderRows(s),
  connectionLeft: () => {
    ssh?.hideHostKey();
  },
};
