// The connect screen: the direct mode (server address and token) and the SSH mode (the SSH form),
// with Test Connection and Connect for both.

import { app } from '../bridge';
import type { Session } from '../records';
import { enterApp, leaveApp, leaveConnection } from '../shell/app';
import { hostOf } from '../shell/connection-label';
import { byId, setErrorLine, setLine } from '../shell/dom';
import { setUp } from '../shell/screens';
import type { Screen } from '../shell/screens';
import { store, withBusy } from '../shell/store';
import { directFields } from './fields';
import type { DirectFields } from './fields';
import { sshForm } from './ssh-form';
import type { SSHForm } from './ssh-form';

// Build settings, shared with the program (see vite.config.ts).
declare const __ORVANTA_DEFAULT_SERVER_URL__: string;

let fields: DirectFields | null = null;
let ssh: SSHForm | null = null;
let mode: 'direct' | 'ssh' = 'direct';

const el = {
  ok: () => byId('connect-ok'),
  error: () => byId('connect-error'),
  test: () => byId<HTMLButtonElement>('test-btn'),
  connect: () => byId<HTMLButtonElement>('connect-btn'),
};

function direct(): DirectFields {
  if (!fields) throw new Error('The connect screen is not set up.');
  return fields;
}

function sshFields(): SSHForm {
  if (!ssh) throw new Error('The connect screen is not set up.');
  return ssh;
}

function showError(err: unknown): void {
  setLine(el.ok(), '');
  setErrorLine(el.error(), err);
}

function showOk(text: string): void {
  setLine(el.error(), '');
  setLine(el.ok(), text);
}

function entered(session: Session): void {
  direct().token.value = '';
  // Whatever the page kept of an earlier connection (its catalogs first) is dropped.
  leaveConnection();
  enterApp(session);
}

// The SSH connect inside the busy flag (from Connect and from a trusted host key).
async function connectSSH(): Promise<void> {
  el.connect().disabled = true;
  try {
    const session = await sshFields().connect((request) => app.ConnectSSH(request));
    if (session) entered(session);
  } catch (err) {
    showError(err);
    sshFields().focusAfterError(err);
  } finally {
    el.connect().disabled = false;
  }
}

async function connect(): Promise<void> {
  await withBusy('general', 'Connecting…', async () => {
    el.connect().disabled = true;
    setLine(el.error(), '');
    if (mode === 'ssh') {
      await connectSSH();
      return;
    }
    sshFields().hideHostKey();
    try {
      const { url, token } = direct().read();
      const session = await app.Connect(url, token);
      entered(session);
    } catch (err) {
      showError(err);
      (direct().url.value.trim() === '' ? direct().url : direct().token).focus();
    } finally {
      el.connect().disabled = false;
    }
  });
}

async function testConnection(): Promise<void> {
  await withBusy('general', 'Testing connection…', async () => {
    el.test().disabled = true;
    el.connect().disabled = true;
    setLine(el.error(), '');
    setLine(el.ok(), '');
    try {
      if (mode === 'ssh') {
        await sshFields().test((request) => app.TestSSH(request));
        return;
      }
      const { url, token } = direct().read();
      const session = await app.TestConnection(url, token);
      setLine(el.ok(), session.notice || 'Connected to ' + (session.host || hostOf(session.server_url ?? '')));
    } catch (err) {
      showError(err);
      if (mode === 'ssh') sshFields().focusAfterError(err);
    } finally {
      el.test().disabled = false;
      el.connect().disabled = false;
    }
  });
}

function selectMode(next: 'direct' | 'ssh'): void {
  mode = next;
  for (const [tab, m] of [
    [byId('mode-direct'), 'direct'],
    [byId('mode-ssh'), 'ssh'],
  ] as const) {
    tab.setAttribute('aria-selected', String(m === next));
    tab.tabIndex = m === next ? 0 : -1;
  }
  byId('direct-fields').hidden = next !== 'direct';
  byId('ssh-fields').hidden = next !== 'ssh';
  if (next === 'direct') sshFields().hideHostKey();
}

function chooseMode(next: 'direct' | 'ssh'): void {
  if (next === mode) return;
  selectMode(next);
  if (next === 'ssh') sshFields().loadProfiles(undefined, true).catch(showError);
}

function init(): void {
  fields = directFields('connect');
  byId('direct-fields').replaceChildren(fields.form.element);
  ssh = sshForm('ssh', {
    ok: showOk,
    error: showError,
    clearLines: () => {
      setLine(el.ok(), '');
      setLine(el.error(), '');
    },
    busy: (label, action) => withBusy('general', label, action),
    isBusy: () => store.state.busy.general,
    continueConnect: connectSSH,
    submit: () => void connect(),
    savedMessage: 'Profile saved.',
  });
  byId('ssh-fields').replaceChildren(ssh.element);
  byId('connect-modes').hidden = false;
  const tabs = [byId('mode-direct'), byId('mode-ssh')];
  for (const tab of tabs) {
    const m = tab.id === 'mode-ssh' ? 'ssh' : 'direct';
    tab.setAttribute('aria-controls', m === 'ssh' ? 'ssh-fields' : 'direct-fields');
    tab.addEventListener('click', () => chooseMode(m));
    tab.addEventListener('keydown', (e) => {
      if (e.key !== 'ArrowRight' && e.key !== 'ArrowLeft') return;
      e.preventDefault();
      const other = tabs.find((t) => t !== tab)!;
      other.click();
      other.focus();
    });
  }
  byId('direct-fields').setAttribute('role', 'tabpanel');
  byId('direct-fields').setAttribute('aria-labelledby', 'mode-direct');
  byId('ssh-fields').setAttribute('role', 'tabpanel');
  byId('ssh-fields').setAttribute('aria-labelledby', 'mode-ssh');
  app.Version().then(
    (version) => (byId('app-version').textContent = version),
    () => (byId('app-version').parentElement!.hidden = true),
  );
  el.connect().addEventListener('click', () => void connect());
  el.test().addEventListener('click', () => void testConnection());
  fields.token.addEventListener('keydown', (e) => {
    if (e.key === 'Enter') {
      e.preventDefault();
      void connect();
    }
  });
}

export const connectScreen: Screen = { init };

// Shows the connect screen, seeded with a session, a server address, or nothing.
export async function showConnect(seed: Session | string | null): Promise<void> {
  setUp(connectScreen);
  leaveApp();
  byId('screen-connect').hidden = false;
  // The start-up bench reads when each screen first showed.
  performance.mark('screen-connect');
  direct().token.value = '';
  sshFields().reset();
  setLine(el.error(), '');
  setLine(el.ok(), '');
  const session = typeof seed === 'string' || seed === null ? null : seed;
  selectMode(session?.connection_mode === 'ssh' ? 'ssh' : 'direct');
  const seeded = typeof seed === 'string' ? seed : seed?.server_url;
  if (seeded) direct().url.value = seeded;
  else {
    try {
      direct().url.value = await app.DefaultServerURL();
    } catch {
      direct().url.value = __ORVANTA_DEFAULT_SERVER_URL__;
    }
  }
  try {
    await sshFields().loadProfiles(mode === 'ssh' ? (session?.profile_id ?? null) : undefined);
    if (session?.host_key) sshFields().showHostKey(session.host_key, 'connect');
  } catch {
    // The profiles load again when the SSH mode is chosen.
  }
}
