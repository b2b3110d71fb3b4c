// The connect screen in direct mode: server address and token, Test Connection and Connect.

import { app } from '../bridge';
import type { Session } from '../records';
import { enterApp, leaveApp, leaveConnection } from '../shell/app';
import { hostOf } from '../shell/connection-label';
import { byId, setErrorLine, setLine } from '../shell/dom';
import type { Screen } from '../shell/screens';
import { withBusy } from '../shell/store';
import { directFields } from './fields';
import type { DirectFields } from './fields';

// Build settings, shared with the program (see vite.config.ts).
declare const __ORVANTA_DEFAULT_SERVER_URL__: string;

let fields: DirectFields | null = null;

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

async function connect(): Promise<void> {
  await withBusy('general', 'Connecting…', async () => {
    el.connect().disabled = true;
    setLine(el.error(), '');
    try {
      const { url, token } = direct().read();
      const session = await app.Connect(url, token);
      direct().token.value = '';
      // Whatever the page kept of an earlier connection (its catalogs first) is dropped.
      leaveConnection();
      enterApp(session);
    } catch (err) {
      setErrorLine(el.error(), err);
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
      const { url, token } = direct().read();
      const session = await app.TestConnection(url, token);
      setLine(el.ok(), session.notice || 'Connected to ' + (session.host || hostOf(session.server_url ?? '')));
    } catch (err) {
      setErrorLine(el.error(), err);
    } finally {
      el.test().disabled = false;
      el.connect().disabled = false;
    }
  });
}

function init(): void {
  fields = directFields('connect');
  byId('direct-fields').replaceChildren(fields.form.element);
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

// Shows the connect screen, seeded with a session, a server address, or nothing. The private
// server (SSH) mode is not offered yet, so every seed opens the direct mode.
export async function showConnect(seed: Session | string | null): Promise<void> {
  leaveApp();
  byId('screen-connect').hidden = false;
  direct().token.value = '';
  setLine(el.error(), '');
  setLine(el.ok(), '');
  const seeded = typeof seed === 'string' ? seed : seed?.server_url;
  if (seeded) {
    direct().url.value = seeded;
    return;
  }
  try {
    direct().url.value = await app.DefaultServerURL();
  } catch {
    direct().url.value = __ORVANTA_DEFAULT_SERVER_URL__;
  }
}
