// Page-wide state: one instance for the life of the page.

import type { FormatCatalog, Identity, Session } from '../records';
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

const noPermissionsMissing = (): PermissionFlags => ({
  sourcesWrite: false,
  destinationsWrite: false,
  jobsWrite: false,
  jobsRun: false,
  jobsRead: false,
});

export const state = {
  session: null as Session | null,
  identity: null as Identity | null,
  // Catalogs are fetched at most once per connection; the pending promise is the cache.
  formats: null as Promise<FormatCatalog> | null,
  transformations: null as Promise<unknown> | null,
  sources: [] as unknown[],
  sourcesError: '',
  destinations: [] as unknown[],
  destinationsError: '',
  permissions: noPermissionsMissing(),
  jobs: [] as unknown[],
  selectedJob: null as unknown,
  busy: { general: false, preview: false, run: false } as Record<BusyFlag, boolean>,
  route: { page: 'create', mode: 'simple' } as Route,
  // Answers for an earlier connection are dropped when they arrive after a change.
  connection: new RequestCounter(),
};

export function anyBusy(): boolean {
  return state.busy.general || state.busy.preview || state.busy.run;
}

// Forgets everything that belonged to the connection being left.
export function leaveConnection(): void {
  state.formats = null;
  state.transformations = null;
  state.sources = [];
  state.sourcesError = '';
  state.destinations = [];
  state.destinationsError = '';
  state.permissions = noPermissionsMissing();
  state.jobs = [];
  state.selectedJob = null;
  state.connection.invalidate();
}
