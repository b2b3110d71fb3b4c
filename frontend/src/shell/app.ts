// The app screen: entering it with a session, leaving a connection, navigation between pages and
// create modes (with panes of their own in the history), and the page's reactions to the
// program's events.

import { app, onFilesDropped, onStatus } from '../bridge';
import { mountTransfer, wireTransfers } from './transfer';
import type { OpenedFile, Session } from '../records';
import { dropCatalogFetches, formatCatalog, transformationCatalog } from './catalogs';
import { connectionLabel } from './connection-label';
import { byId, setErrorLine } from './dom';
import { errorText } from './errors';
import { closeDialog } from './modal';
import { CREATE_MODES, PAGES, navigationTarget, parseFragment, parseMode, resolveRoute, routeFragment, sameRoute } from './route';
import type { Route } from './route';
import { dropTarget, onSetUpTellSession, screenFor, setUpRemaining, setUpScreens } from './screens';
import { store } from './store';

const CREATE_PANELS: Record<string, string> = {
  simple: 'create-simple',
  pipeline: 'pipeline-designer',
  synchronization: 'view-field-sync',
  assistant: 'create-assistant',
};

let appShown = false;
// The file the program was started with (from the file manager or the command line) waits here
// until there is a connection, then opens in Simple Conversion as if it had been dropped there.
let openedFile: OpenedFile | null = null;

function deliverOpenedFile(): void {
  if (!openedFile || !appShown) return;
  const file = openedFile;
  openedFile = null;
  showRoute({ page: 'create', mode: 'simple' });
  const screen = screenFor('create/simple');
  if (file.error) screen?.openFailed?.(file.error);
  else if (file.path) screen?.drop?.(file.path);
}

export function routeKey(route: Route): string {
  return route.page === 'create' ? 'create/' + route.mode : route.page;
}

// What a history entry of the app screen carries.
interface HistoryEntry {
  page: Route['page'];
  mode: Route['mode'];
  pane?: unknown;
}

function entryOf(route: Route, pane?: unknown): HistoryEntry {
  return pane === undefined ? { page: route.page, mode: route.mode } : { page: route.page, mode: route.mode, pane };
}

type HistoryMode = 'push' | 'replace' | 'none';

export function showRoute(route: Route, history: HistoryMode = 'push', pane?: unknown): void {
  const previousKey = routeKey(store.state.route);
  store.update({ route: { ...route } });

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

  const key = routeKey(route);
  if (previousKey !== key) screenFor(previousKey)?.hide?.();
  screenFor(key)?.show?.(pane, route);

  const fragment = routeFragment(route);
  if (history === 'push' && location.hash !== fragment) window.history.pushState(entryOf(route, pane), '', fragment);
  else if (history !== 'none') window.history.replaceState(entryOf(route, pane), '', fragment);
}

// A screen with panes (a Job's map, a Source's edit form) gives the pane shown its own history
// entry: back returns to the entry before, and the screen's `show` gets the pane again.
export function pushPane(pane: unknown): void {
  window.history.pushState(entryOf(store.state.route, pane), '', routeFragment(store.state.route));
}

// Records the pane shown in the current entry, without adding one.
export function replacePane(pane: unknown): void {
  window.history.replaceState(entryOf(store.state.route, pane), '', routeFragment(store.state.route));
}

// Navigation by page id, as the sidebar and other screens ask for it.
export function navigate(id: string): void {
  showRoute(navigationTarget(id, store.state.route));
}

function showFragmentRoute(history: HistoryMode): void {
  showRoute(resolveRoute(parseFragment(location.hash), store.state.route), history);
}

function isEntry(value: unknown): value is HistoryEntry {
  return typeof value === 'object' && value !== null && 'page' in value && 'mode' in value;
}

function onPopState(event: PopStateEvent): void {
  if (!appShown) return;
  const next = resolveRoute(parseFragment(location.hash), store.state.route);
  const pane = isEntry(event.state) && sameRoute(next, event.state as Route) ? event.state.pane : undefined;
  if (!sameRoute(next, store.state.route)) showRoute(next, 'none', pane);
  // Same route, another pane of it: only the screen changes what it shows.
  else screenFor(routeKey(next))?.show?.(pane, next);
}

// Background loads on entering the app screen; none of them holds the screen up, and answers
// that arrive after the connection changed are dropped.
function loadConnectionData(): void {
  const generation = store.connection.next();
  const current = () => store.connection.isLatest(generation);
  transformationCatalog().catch((err) => {
    if (current()) setErrorLine(byId('pd-error'), err);
  });
  // A failure leaves the format lists waiting; the next user asks again.
  formatCatalog().catch(() => undefined);
  Promise.allSettled([app.ListSources(), app.ListDestinations()]).then(([src, dst]) => {
    if (!current()) return;
    store.update({
      sources: src.status === 'fulfilled' && Array.isArray(src.value) ? src.value : [],
      sourcesError: src.status === 'rejected' ? errorText(src.reason) : '',
      destinations: dst.status === 'fulfilled' && Array.isArray(dst.value) ? dst.value : [],
      destinationsError: dst.status === 'rejected' ? errorText(dst.reason) : '',
    });
  });
  app.Identity().then(
    (identity) => {
      if (current()) store.update({ identity });
    },
    () => undefined,
  );
}

export function enterApp(session: Session): void {
  store.update({ session, identity: session.identity ?? null });
  byId('screen-connect').hidden = true;
  byId('screen-app').hidden = false;
  performance.mark('screen-app');  // for the start-up bench, as on the connect screen
  appShown = true;
  byId('header-host').textContent = connectionLabel(session);
  // Screens set up later get the session at their set-up.
  for (const screen of setUpScreens()) screen.sessionEntered?.(session);
  loadConnectionData();
  showFragmentRoute('replace');
  deliverOpenedFile();
}

// Leaving a connection (Disconnect, a switch in Settings): every screen drops what belonged to it.
export function leaveConnection(): void {
  closeDialog();
  dropCatalogFetches();
  store.leaveConnection();
  for (const screen of setUpScreens()) screen.connectionLeft?.();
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
  window.addEventListener('popstate', onPopState);
}

// The designer's progress strip follows the busy flags; the status event gives its label.
function wireProgress(): void {
  const render = () => {
    byId('pd-progress').hidden = !store.anyBusy();
    byId('pd-progress-label').textContent = store.state.progressLabel;
  };
  store.watch(['busy', 'progressLabel'], render);
  render();
  // Uploads and saves of the designer show their bar and Cancel in the strip.
  const transfer = mountTransfer(byId('pd-transfer'), 'pd', ['UploadWorkspace', 'SaveConvertedFile'], () => store.anyBusy());
  store.watch(['busy'], transfer);
}

function wireEvents(): void {
  wireTransfers();
  onStatus((text) => {
    if (text) store.update({ progressLabel: text });
  });
  onFilesDropped((paths) => {
    const [first] = paths;
    // Files dropped on the connect screen have nowhere to go.
    if (!first || !appShown) return;
    dropTarget(routeKey(store.state.route))?.drop?.(first);
  });
}

export interface StartOptions {
  // Shows the connect screen, seeded with the restored session or with nothing.
  showConnect(seed: Session | null): void;
}

// The session the program wrote into the page when it had restored it before serving the page.
function sessionInPage(): Session | null {
  const text = document.querySelector<HTMLMetaElement>('meta[name="orvanta-session"]')?.content ?? '';
  if (!text.startsWith('{')) return null;
  try {
    const session: unknown = JSON.parse(text);
    return typeof session === 'object' && session !== null && typeof (session as Session).connected === 'boolean'
      ? (session as Session)
      : null;
  } catch {
    return null;
  }
}

export async function start(options: StartOptions): Promise<void> {
  performance.mark('page-start');
  // The restored session, when the program wrote it into the page; otherwise asked for first, so
  // that the answer travels while the page wires itself (nothing of it can arrive before this
  // task ends, so the event wiring below is in place for it).
  const inPage = sessionInPage();
  if (inPage) performance.mark('session-in-page');
  const restoring = inPage ? Promise.resolve(inPage) : app.RestoreSession();
  onSetUpTellSession(() => (appShown ? store.state.session : null));
  wireNavigation();
  wireProgress();
  wireEvents();
  app.TakeOpenedFile().then(
    (file) => {
      if (!file || (!file.path && !file.error)) return;
      openedFile = file;
      deliverOpenedFile();
    },
    () => undefined,
  );
  let session: Session | null = null;
  try {
    session = await restoring;
  } catch {
    // The connect screen, with nothing filled in.
  }
  // The first screen is set up as it shows; the others follow once it has been drawn.
  if (session?.connected) enterApp(session);
  else options.showConnect(session);
  void setUpRemaining();
}
