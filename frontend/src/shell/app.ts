// The app screen: entering it with a session, navigation between pages and create modes, and the
// page's reactions to the program's events.

import { call, onFilesDropped, onStatus } from '../bridge';
import type { Identity, Session } from '../records';
import { formatCatalog, transformationCatalog } from './catalogs';
import { connectionLabel } from './connection-label';
import { byId, setErrorLine } from './dom';
import { errorText } from './errors';
import { CREATE_MODES, PAGES, navigationTarget, parseFragment, parseMode, resolveRoute, routeFragment, sameRoute } from './route';
import type { Route } from './route';
import { anyBusy, state } from './state';

// What a page or create mode does each time it is shown or left. Keys: a page id, or
// "create/<mode>" for a create mode.
export interface ViewHooks {
  show?(): void;
  hide?(): void;
}
const viewHooks = new Map<string, ViewHooks>();

export function registerView(key: string, hooks: ViewHooks): void {
  viewHooks.set(key, hooks);
}

// Where a dropped file goes: Simple Conversion on its own tab, the Pipeline canvas elsewhere.
export const dropTargets: { simple?: (path: string) => void; pipeline?: (path: string) => void } = {};

// Runs after entering the app screen with a session; features fill their parts here.
const sessionListeners: ((session: Session) => void)[] = [];
export function onSessionEntered(listener: (session: Session) => void): void {
  sessionListeners.push(listener);
}

const CREATE_PANELS: Record<string, string> = {
  simple: 'create-simple',
  pipeline: 'pipeline-designer',
  synchronization: 'view-field-sync',
  assistant: 'create-assistant',
};

let appShown = false;

function hookKey(route: Route): string {
  return route.page === 'create' ? 'create/' + route.mode : route.page;
}

type HistoryMode = 'push' | 'replace' | 'none';

export function showRoute(route: Route, history: HistoryMode = 'push'): void {
  const previous = state.route;
  const previousKey = hookKey(previous);
  state.route = { ...route };

  for (const button of document.querySelectorAll<HTMLElement>('[data-nav]')) {
    if (button.dataset.nav === route.page) button.setAttribute('aria-current', 'page');
    else button.removeAttribute('aria-current');
  }
  for (const tab of document.querySelectorAll<HTMLElement>('[data-create-mode]')) {
    const selected = tab.dataset.createMode === route.mode;
    tab.setAttribute('aria-selected', String(selected));
    tab.tabIndex = selected ? 0 : -1;
  }
  for (const page of PAGES) byId('view-' + page).hidden = page !== route.page;
  for (const mode of CREATE_MODES) byId(CREATE_PANELS[mode]).hidden = mode !== route.mode;

  const key = hookKey(route);
  if (previousKey !== key) viewHooks.get(previousKey)?.hide?.();
  viewHooks.get(key)?.show?.();

  const fragment = routeFragment(route);
  if (history !== 'none' && location.hash !== fragment) {
    if (history === 'push') window.history.pushState(null, '', fragment);
    else window.history.replaceState(null, '', fragment);
  }
}

// Navigation by page id, as the sidebar and other screens ask for it.
export function navigate(id: string): void {
  showRoute(navigationTarget(id, state.route));
}

function showFragmentRoute(history: HistoryMode): void {
  showRoute(resolveRoute(parseFragment(location.hash), state.route), history);
}

function setProgress(text: string): void {
  byId('pd-progress').hidden = !anyBusy();
  byId('pd-progress-label').textContent = text;
}

// Background loads on entering the app screen; none of them holds the screen up, and answers
// that arrive after the connection changed are dropped.
function loadConnectionData(): void {
  const generation = state.connection.next();
  const current = () => state.connection.isLatest(generation);
  transformationCatalog().catch((err) => {
    if (current()) setErrorLine(byId('pd-error'), err);
  });
  // A failure leaves the format lists waiting; the next user asks again.
  formatCatalog().catch(() => undefined);
  Promise.allSettled([call<unknown[]>('ListSources'), call<unknown[]>('ListDestinations')]).then(([src, dst]) => {
    if (!current()) return;
    state.sources = src.status === 'fulfilled' && Array.isArray(src.value) ? src.value : [];
    state.sourcesError = src.status === 'rejected' ? errorText(src.reason) : '';
    state.destinations = dst.status === 'fulfilled' && Array.isArray(dst.value) ? dst.value : [];
    state.destinationsError = dst.status === 'rejected' ? errorText(dst.reason) : '';
  });
  call<Identity>('Identity').then(
    (identity) => {
      if (current()) state.identity = identity;
    },
    () => undefined,
  );
}

export function enterApp(session: Session): void {
  state.session = session;
  state.identity = session.identity ?? null;
  byId('screen-connect').hidden = true;
  byId('screen-app').hidden = false;
  appShown = true;
  byId('header-host').textContent = connectionLabel(session);
  for (const listener of sessionListeners) listener(session);
  loadConnectionData();
  showFragmentRoute('replace');
}

export function leaveApp(): void {
  appShown = false;
  byId('screen-app').hidden = true;
}

function wireNavigation(): void {
  for (const button of document.querySelectorAll<HTMLElement>('[data-nav]')) {
    button.addEventListener('click', () => navigate(button.dataset.nav ?? ''));
  }
  const tabs = Array.from(document.querySelectorAll<HTMLElement>('[data-create-mode]'));
  for (const tab of tabs) {
    tab.addEventListener('click', () => showRoute({ page: 'create', mode: parseMode(tab.dataset.createMode ?? '') }));
    // Arrow keys move along the tab strip, as in any tab list.
    tab.addEventListener('keydown', (e) => {
      const step = e.key === 'ArrowRight' ? 1 : e.key === 'ArrowLeft' ? -1 : 0;
      if (step === 0) return;
      e.preventDefault();
      const next = tabs[(tabs.indexOf(tab) + step + tabs.length) % tabs.length];
      next.click();
      next.focus();
    });
  }
  window.addEventListener('popstate', () => {
    if (!appShown) return;
    const next = resolveRoute(parseFragment(location.hash), state.route);
    if (!sameRoute(next, state.route)) showRoute(next, 'none');
  });
}

function wireEvents(): void {
  onStatus((text) => {
    if (text) setProgress(text);
  });
  onFilesDropped((paths) => {
    const [first] = paths;
    // Files dropped on the connect screen have nowhere to go yet.
    if (!first || !appShown) return;
    if (state.route.page === 'create' && state.route.mode === 'simple') dropTargets.simple?.(first);
    else dropTargets.pipeline?.(first);
  });
}

export interface StartOptions {
  // Shows the connect screen, seeded with the restored session or with nothing.
  showConnect(seed: Session | null): void;
}

export async function start(options: StartOptions): Promise<void> {
  wireNavigation();
  wireEvents();
  let session: Session | null = null;
  try {
    session = await call<Session>('RestoreSession');
  } catch {
    options.showConnect(null);
    return;
  }
  if (session?.connected) enterApp(session);
  else options.showConnect(session);
}
