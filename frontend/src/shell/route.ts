// Routes of the app screen: a page, and on Create a mode, mirrored in the location fragment.

export const PAGES = ['create', 'sources', 'destinations', 'jobs', 'settings'] as const;
export const CREATE_MODES = ['simple', 'pipeline', 'synchronization', 'assistant'] as const;

export type PageId = (typeof PAGES)[number];
export type CreateMode = (typeof CREATE_MODES)[number];

export interface Route {
  page: PageId;
  mode: CreateMode;
}

// What a fragment names. A fragment of a page other than Create says nothing about the create
// mode, so `mode` is left out and the mode shown last is kept.
export interface ParsedRoute {
  page: PageId;
  mode?: CreateMode;
}

function isPage(text: string): text is PageId {
  return (PAGES as readonly string[]).includes(text);
}

export function parseMode(text: string): CreateMode {
  const t = text.trim().toLowerCase();
  if (t === 'sync' || t === 'field-sync') return 'synchronization';
  return (CREATE_MODES as readonly string[]).includes(t) ? (t as CreateMode) : 'simple';
}

export function parseFragment(fragment: string): ParsedRoute {
  let text = fragment;
  if (text.startsWith('#/')) text = text.slice(2);
  else if (text.startsWith('#')) text = text.slice(1);
  text = text.trim().toLowerCase();
  if (text === 'field-sync' || text.startsWith('field-sync/')) return { page: 'create', mode: 'synchronization' };
  const [first, second = ''] = text.split('/');
  if (first === '' || first === 'create') return { page: 'create', mode: parseMode(second) };
  if (isPage(first)) return { page: first };
  return { page: 'create', mode: 'simple' };
}

export function routeFragment(route: Route): string {
  if (route.page !== 'create') return '#' + route.page;
  return route.mode === 'simple' ? '#create' : '#create/' + route.mode;
}

// Where a navigation request leads: "Create" always opens Simple Conversion; the Fieldloop ids
// other screens use mean the Synchronization tab; any other page keeps the current create mode.
export function navigationTarget(id: string, current: Route): Route {
  if (id === 'field-sync' || id === 'synchronization') return { page: 'create', mode: 'synchronization' };
  if (id === 'create') return { page: 'create', mode: 'simple' };
  if (isPage(id)) return { page: id, mode: current.mode };
  return current;
}

// The route a parsed fragment leads to from the current one.
export function resolveRoute(parsed: ParsedRoute, current: Route): Route {
  return { page: parsed.page, mode: parsed.mode ?? current.mode };
}

export function sameRoute(a: Route, b: Route): boolean {
  return a.page === b.page && (a.page !== 'create' || a.mode === b.mode);
}
