// The connect screen in direct mode: server address and token, Test Connection and Connect.

import { call } from '../bridge';
import type { Session } from '../records';
import { enterApp, leaveApp } from '../shell/app';
import { hostOf } from '../shell/connection-label';
import { byId, setErrorLine, setLine } from '../shell/dom';
import { state } from '../shell/state';

// Build settings, shared with the program (see vite.config.ts).
declare const __ORVANTA_DEFAULT_SERVER_URL__: string;
declare const __ORVANTA_TOKEN_PREFIX__: string;

const el = {
  url: () => byId<HTMLInputElement>('connect-url'),
  token: () => byId<HTMLInputElement>('connect-token'),
  ok: () => byId('connect-ok'),
  error: () => byId('connect-error'),
  test: () => byId<HTMLButtonElement>('test-btn'),
  connect: () => byId<HTMLButtonElement>('connect-btn'),
};

function setButtonsDisabled(test: boolean, connect: boolean): void {
  el.test().disabled = test;
  el.connect().disabled = connect;
}

async function connect(): Promise<void> {
  if (state.busy.general) return;
  state.busy.general = true;
  el.connect().disabled = true;
  setLine(el.error(), '');
  try {
    const session = await call<Session>('Connect', el.url().value.trim(), el.token().value);
    el.token().value = '';
    state.transformations = null;
    enterApp(session);
  } catch (err) {
    setErrorLine(el.error(), err);
  } finally {
    state.busy.general = false;
    el.connect().disabled = false;
  }
}

async function testConnection(): Promise<void> {
  if (state.busy.general) return;
  state.busy.general = true;
  setButtonsDisabled(true, true);
  setLine(el.error(), '');
  setLine(el.ok(), '');
  try {
    const session = await call<Session>('TestConnection', el.url().value.trim(), el.token().value);
    setLine(el.ok(), session.notice || 'Connected to ' + (session.host || hostOf(session.server_url ?? '')));
  } catch (err) {
    setErrorLine(el.error(), err);
  } finally {
    state.busy.general = false;
    setButtonsDisabled(false, false);
  }
}

export function initConnect(): void {
  el.token().placeholder = __ORVANTA_TOKEN_PREFIX__ + '…';
  call<string>('Version').then(
    (version) => (byId('app-version').textContent = version),
    () => (byId('app-version').parentElement!.hidden = true),
  );
  el.connect().addEventListener('click', () => void connect());
  el.test().addEventListener('click', () => void testConnection());
  el.token().addEventListener('keydown', (e) => {
    if (e.key === 'Enter') {
      e.preventDefault();
      void connect();
    }
  });
}

// Shows the connect screen, seeded with a session, a server address, or nothing. The private
// server (SSH) mode is not offered yet, so every seed opens the direct mode.
export async function showConnect(seed: Session | string | null): Promise<void> {
  leaveApp();
  byId('screen-connect').hidden = false;
  el.token().value = '';
  setLine(el.error(), '');
  setLine(el.ok(), '');
  const seeded = typeof seed === 'string' ? seed : seed?.server_url;
  if (seeded) {
    el.url().value = seeded;
    return;
  }
  try {
    el.url().value = await call<string>('DefaultServerURL');
  } catch {
    el.url().value = __ORVANTA_DEFAULT_SERVER_URL__;
  }
}
