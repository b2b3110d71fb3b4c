// Boots the real page (its HTML and main.ts) against a fake bridge, with fresh modules, so that
// each test starts from a page that just loaded.

import { readFileSync } from 'node:fs';
import path from 'node:path';
import { vi } from 'vitest';
import type { Session } from '../records';
import { FakeBridge, settle } from './fake-bridge';

const html = readFileSync(path.resolve(__dirname, '../../index.html'), 'utf8');
const body = html.slice(html.indexOf('<body>') + 6, html.indexOf('<script type="module"'));

export const SESSION: Session = {
  connected: true,
  server_url: 'https://data.example.test',
  host: 'data.example.test',
  desktop_version: '0.1.0',
  connection_mode: 'direct',
  auth_method: 'pat',
};

// A bridge answering what every start asks for; tests add or replace answers.
export function startingBridge(session: Session | null = SESSION): FakeBridge {
  const bridge = new FakeBridge()
    .answer('Version', '0.1.0')
    .answer('DefaultServerURL', 'https://localhost:8443')
    .answer('TakeOpenedFile', null)
    .answer('Formats', { vector: { input: [], output: [] } })
    .answer('TransformationCatalog', { transformations: [] })
    .answer('ListSources', [])
    .answer('ListDestinations', [])
    .answer('Identity', { authenticated: true, scopes: [] });
  if (session) bridge.answer('RestoreSession', session);
  else bridge.answer('RestoreSession', { connected: false, server_url: '', desktop_version: '0.1.0', connection_mode: 'direct' });
  return bridge;
}

export async function bootPage(bridge: FakeBridge, fragment = '') {
  vi.resetModules();
  document.body.innerHTML = body;
  window.history.replaceState(null, '', '/index.html' + fragment);
  bridge.install();
  await import('../main');
  await settle();
  const { store } = await import('../shell/store');
  const screens = await import('../shell/screens');
  // As a page that has settled: the screens not shown first are set up after the first frame.
  await screens.setUpRemaining();
  const shell = await import('../shell/app');
  const modal = await import('../shell/modal');
  return { store, screens, shell, modal };
}

export function $(id: string): HTMLElement {
  const el = document.getElementById(id);
  if (!el) throw new Error('no #' + id);
  return el;
}

export const shown = (id: string): boolean => {
  for (let el: HTMLElement | null = $(id); el; el = el.parentElement) if (el.hidden) return false;
  return true;
};

export function choose(id: string, value: string): void {
  const select = $(id) as HTMLSelectElement;
  select.value = value;
  select.dispatchEvent(new Event('change'));
}
