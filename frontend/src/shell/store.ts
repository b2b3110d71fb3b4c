// The page-wide state, one instance for the life of the page, and the one way to change it:
// `store.update` writes fields and tells every watcher of those fields, so a screen redraws when
// the identity refresh or a connection change lands instead of being called by hand.

import type { Catalog, FormatCatalog, Identity, Job, SavedDestination, SavedSource, Session } from '../records';
import type { Route } from './route';

export type BusyFlag = 'general' | 'preview' | 'run';

// Each request takes the next number; an answer whose number is no longer the latest is stale.
export class RequestCounter {
  private latest = 0;
  next(): number {
    return ++this.latest;
  }
  isLatest(n: number): boolean {
    return n === this.latest;
  }
  // Makes every request in flight stale.
  invalidate(): void {
    this.latest++;
  }
}

export interface PermissionFlags {
  sourcesWrite: boolean;
  destinationsWrite: boolean;
  jobsWrite: boolean;
  jobsRun: boolean;
  jobsRead: boolean;
}

export interface PageState {
  session: Session | null;
  identity: Identity | null;
  // Catalogs of the current connection once they arrived; null while unknown.
  formats: FormatCatalog | null;
  transformations: Catalog | null;
  sources: SavedSource[];
  sourcesError: string;
  destinations: SavedDestination[];
  destinationsError: string;
  permissions: PermissionFlags;
  jobs: Job[];
  selectedJob: Job | null;
  busy: Record<BusyFlag, boolean>;
  // The label of the designer's progress strip.
  progressLabel: string;
  route: Route;
}

export type StateKey = keyof PageState;
type Watcher = (state: Readonly<PageState>, changed: ReadonlySet<StateKey>) => void;

const noPermissions = (): PermissionFlags => ({
  sourcesWrite: false,
  destinationsWrite: false,
  jobsWrite: false,
  jobsRun: false,
  jobsRead: false,
});

function initialState(): PageState {
  return {
    session: null,
    identity: null,
    formats: null,
    transformations: null,
    sources: [],
    sourcesError: '',
    destinations: [],
    destinationsError: '',
    permissions: noPermissions(),
    jobs: [],
    selectedJob: null,
    busy: { general: false, preview: false, run: false },
    progressLabel: '',
    route: { page: 'create', mode: 'simple' },
  };
}

// The scope each permission flag stands for.
const FLAG_SCOPES: [keyof PermissionFlags, string][] = [
  ['sourcesWrite', 'sources:write'],
  ['destinationsWrite', 'destinations:write'],
  ['jobsWrite', 'jobs:write'],
  ['jobsRun', 'jobs:run'],
  ['jobsRead', 'jobs:read'],
];

// The permission flags a failure text sets: each scope it names. The flags stay set until the
// connection changes.
export function permissionsNamedBy(text: string, current: PermissionFlags): PermissionFlags {
  const next = { ...current };
  for (const [flag, scope] of FLAG_SCOPES) if (text.includes(scope)) next[flag] = true;
  return next;
}

export class Store {
  private current: PageState = initialState();
  private readonly watchers = new Set<{ keys: ReadonlySet<StateKey> | null; fn: Watcher }>();
  // Answers for an earlier connection are dropped when they arrive after a change.
  readonly connection = new RequestCounter();

  get state(): Readonly<PageState> {
    return this.current;
  }

  // Writes the given fields; watchers of a field whose value changed (by identity) are told once.
  update(patch: Partial<PageState>): void {
    const changed = new Set<StateKey>();
    for (const key of Object.keys(patch) as StateKey[]) {
      if (this.current[key] !== patch[key]) changed.add(key);
    }
    if (changed.size === 0) return;
    this.current = { ...this.current, ...patch };
    for (const w of [...this.watchers]) {
      if (!w.keys || [...changed].some((k) => w.keys!.has(k))) w.fn(this.current, changed);
    }
  }

  // Calls fn after every change of one of the keys (of any key when none are given).
  watch(keys: StateKey[] | null, fn: Watcher): () => void {
    const entry = { keys: keys ? new Set(keys) : null, fn };
    this.watchers.add(entry);
    return () => this.watchers.delete(entry);
  }

  anyBusy(): boolean {
    const b = this.current.busy;
    return b.general || b.preview || b.run;
  }

  // Records the scopes a failure names (see permissionsNamedBy); screens disable the matching
  // buttons from `state.permissions`.
  notePermissions(failureText: string): void {
    const next = permissionsNamedBy(failureText, this.current.permissions);
    if (FLAG_SCOPES.some(([flag]) => next[flag] !== this.current.permissions[flag])) this.update({ permissions: next });
  }

  setBusy(flag: BusyFlag, on: boolean): void {
    this.update({ busy: { ...this.current.busy, [flag]: on } });
  }

  // Forgets everything that belonged to the connection being left; answers still on their way
  // for it are dropped.
  leaveConnection(): void {
    this.connection.invalidate();
    this.update({
      formats: null,
      transformations: null,
      sources: [],
      sourcesError: '',
      destinations: [],
      destinationsError: '',
      permissions: noPermissions(),
      jobs: [],
      selectedJob: null,
    });
  }

  // For tests: back to the state of a fresh page, without watchers.
  reset(): void {
    this.current = initialState();
    this.watchers.clear();
    this.connection.invalidate();
  }
}

export const store = new Store();

// Runs an action under a busy flag. While the flag is held the action is refused (undefined);
// the flag is always released, also when the action fails. The designer's progress strip
// follows the flags (see app.ts) and shows the label.
export async function withBusy<T>(flag: BusyFlag, label: string, action: () => Promise<T>): Promise<T | undefined> {
  if (store.state.busy[flag]) return undefined;
  store.update({ busy: { ...store.state.busy, [flag]: true }, progressLabel: label || 'Working…' });
  try {
    return await action();
  } finally {
    store.setBusy(flag, false);
  }
}
