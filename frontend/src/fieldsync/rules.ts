// Fieldloop's decisions, apart from the page: which providers the account offers, the wizard's
// state and its step checks, the Job body it creates, and how a synchronization Job reads in the
// list and the detail.

import type { Job, JobRun, JsonObject } from '../records';
import { objectOf, runStatusLabel, shortDate } from '../jobs/labels';
import { GENERIC_ERROR } from '../shell/errors';

export const MAX_NAME = 120;
export const MIN_INTERVAL = 1;
export const MAX_INTERVAL = 1440;
export const RESOURCE_LABEL = 'GeoPackage';

export type Direction = 'pull' | 'bidirectional';

export interface Provider {
  id: 'qfieldcloud' | 'merginmaps';
  label: string;
  sourceType: string;
  flags: string[];
  icon: string;
  // The direction choices, the first being the default; one entry means no choice.
  directions: [Direction, string][];
}

export const PROVIDERS: Provider[] = [
  { id: 'qfieldcloud', label: 'QFieldCloud', sourceType: 'qfieldcloud', flags: ['qfield_sync', 'qfield'], icon: 'phone_iphone', directions: [['pull', 'QFieldCloud → PostGIS']] },
  {
    id: 'merginmaps',
    label: 'Mergin Maps',
    sourceType: 'merginmaps',
    flags: ['mergin_sync', 'mergin'],
    icon: 'map',
    directions: [
      ['pull', 'Mergin Maps → PostGIS'],
      ['bidirectional', 'Mergin Maps ⇄ PostGIS'],
    ],
  },
];

export const providerById = (id: string): Provider | undefined => PROVIDERS.find((p) => p.id === id);
export const providerByType = (type: string): Provider | undefined => PROVIDERS.find((p) => p.sourceType === type);
export const hasDirectionChoice = (p: Provider | undefined): boolean => (p?.directions.length ?? 0) > 1;

export function availableProviders(features: Record<string, unknown> | null | undefined): Provider[] {
  return PROVIDERS.filter((p) => p.flags.some((f) => features?.[f] === true));
}

// ---- wording ----------------------------------------------------------------------------------

const WORDING: [string[], string][] = [
  [['jobs:read'], 'Your token does not have permission to list Jobs. Add the jobs:read scope.'],
  [['jobs:write'], 'Your token does not have permission to create or change Jobs. Add the jobs:write scope.'],
  [['jobs:run'], 'Your token does not have permission to run Jobs. Add the jobs:run scope.'],
  [['sources:read'], 'Your token does not have permission to list Sources. Add the sources:read scope.'],
  [['sources:write'], 'Your token does not have permission to save Sources. Add the sources:write scope.'],
  [['destinations:read'], 'Your token does not have permission to list Destinations. Add the destinations:read scope.'],
  [['destinations:write'], 'Your token does not have permission to save Destinations. Add the destinations:write scope.'],
  [['feature_disabled', 'qfield_sync', 'mergin_sync'], 'This Fieldloop provider is not available for this account.'],
];

export function fieldloopText(text: string, fallback = ''): string {
  const t = text.toLowerCase();
  for (const [words, message] of WORDING) if (words.some((w) => t.includes(w))) return message;
  // A failure without a text of its own reaches here as the generic line: the action says more.
  const own = text === GENERIC_ERROR ? '' : text;
  return own || fallback || GENERIC_ERROR;
}

export const MSG_MAP_TOKEN = 'This Orvanta server does not allow Fieldloop map access with a personal access token. Update the server, then try again.';

export function mapFailureText(text: string): string {
  const t = text.toLowerCase();
  if (t.includes('not available to personal access tokens') || (t.includes('403') && t.includes('map'))) return MSG_MAP_TOKEN;
  return fieldloopText(text, 'The map could not be loaded.');
}

// ---- the wizard -------------------------------------------------------------------------------

export const STEPS = ['Choose provider', 'Connection', 'Project', 'PostGIS destination', 'Synchronization', 'Review'];

export interface Project {
  id: string;
  name: string;
  path: string;
}

export interface Resource {
  name: string;
  path: string;
}

export interface Wizard {
  step: number;
  providerId: string;
  sourceId: string;
  project: Project | null;
  resource: Resource | null;
  direction: Direction;
  destinationId: string;
  schema: string;
  schemaByHand: boolean;
  interval: number;
  enabled: boolean;
  attachments: boolean;
  attachmentDir: string;
  timezone: string;
  name: string;
}

export function newWizard(timezone: string): Wizard {
  return {
    step: 1,
    providerId: '',
    sourceId: '',
    project: null,
    resource: null,
    direction: 'pull',
    destinationId: '',
    schema: '',
    schemaByHand: false,
    interval: 5,
    enabled: true,
    attachments: true,
    attachmentDir: '',
    timezone: timezone || 'UTC',
    name: '',
  };
}

// Choosing a provider starts afresh but keeps the step, the schedule, the attachments and the name.
export function withProvider(w: Wizard, provider: Provider): Wizard {
  const fresh = newWizard(w.timezone);
  return {
    ...fresh,
    step: w.step,
    interval: w.interval,
    enabled: w.enabled,
    attachments: w.attachments,
    attachmentDir: w.attachmentDir,
    name: w.name,
    providerId: provider.id,
    direction: provider.directions[0][0],
  };
}

// The interval typed: a whole number of minutes from 1 to 1440, else the previous value.
export function parsedInterval(text: string, previous: number): number {
  if (!/^\s*\d+\s*$/.test(text)) return previous;
  const n = Number(text);
  return n >= MIN_INTERVAL && n <= MAX_INTERVAL ? n : previous;
}

export const intervalText = (n: number): string => (n === 1 ? 'Every 1 minute' : `Every ${n} minutes`);

export const projectLabel = (p: { id?: string; name?: string; path?: string }): string => p.name || p.path || p.id || '';
export const projectValue = (p: { id?: string; name?: string; path?: string }): string => p.id || p.path || p.name || '';

export function proposedName(w: Wizard, connectionName: string): string {
  const p = providerById(w.providerId);
  if (!p) return 'Fieldloop';
  const project = w.project ? projectLabel(w.project) : '';
  if (project) return `${p.label} · ${project}`;
  if (connectionName) return `${p.label} · ${connectionName}`;
  return `${p.label} Fieldloop`;
}

// What keeps the wizard from leaving a step ('' when nothing).
export function stepProblem(w: Wizard, step: number, features: Record<string, unknown> | null | undefined): string {
  const p = providerById(w.providerId);
  switch (step) {
    case 1:
      if (!p) return 'Choose a provider.';
      if (!availableProviders(features).includes(p)) return `${p.label} is not available for this account.`;
      return '';
    case 2:
      return w.sourceId ? '' : `Choose a saved ${p?.label ?? 'provider'} connection.`;
    case 3:
      if (!w.project) return 'Choose a project.';
      return w.resource ? '' : `Choose a ${RESOURCE_LABEL}.`;
    case 4:
      if (!w.destinationId) return 'Choose a saved PostGIS Destination.';
      return w.schema.trim() ? '' : 'Enter a schema.';
    case 5:
      return Number.isInteger(w.interval) && w.interval >= MIN_INTERVAL && w.interval <= MAX_INTERVAL ? '' : 'Set a Sync interval of at least 1 minute.';
    case 6: {
      const name = w.name.trim();
      if (!name) return 'Enter a Job name.';
      return name.length > MAX_NAME ? 'Job name must be 120 characters or fewer.' : '';
    }
    default:
      return '';
  }
}

// The synchronization Job the wizard creates; throws the first check that fails.
export function jobBody(w: Wizard): Job {
  for (const step of [6, 5, 2, 4]) {
    const problem = stepProblem(w, step, { [providerById(w.providerId)?.flags[0] ?? '']: true });
    if (problem) throw new Error(problem);
  }
  const p = providerById(w.providerId);
  const project = w.project ?? { id: '', name: '', path: '' };
  const resource = w.resource ?? { name: '', path: '' };
  const sourceResource: JsonObject = {
    project_id: project.id,
    project_name: project.name,
    project_path: project.path || project.name,
    gpkg: resource.name,
    gpkg_path: resource.path || resource.name,
    direction: hasDirectionChoice(p) && w.direction === 'bidirectional' ? 'bidirectional' : 'pull',
  };
  if (!w.attachments) sourceResource.attachments = false;
  if (w.attachmentDir.trim()) sourceResource.attachment_dir = w.attachmentDir.trim();
  return {
    name: w.name.trim(),
    description: '',
    enabled: w.enabled,
    kind: 'sync',
    source_id: w.sourceId,
    source_resource: sourceResource,
    transform_mode: 'manual',
    recipe_id: '',
    sql: '',
    python_script: '',
    python_filename: '',
    output_format: '',
    target_crs: '',
    operations: [],
    output_fields: null,
    pipeline: { transform: false, convert: false, python: false },
    destination_id: w.destinationId,
    destination_target: { schema: w.schema.trim() },
    schedule: { kind: 'interval', timezone: w.timezone, interval: w.interval, minute: 0 },
    notifications: { email: { enabled: false }, webhook: { enabled: false } },
  } as Job;
}

// ---- reading a synchronization Job -------------------------------------------------------------

const text = (v: unknown): string => (typeof v === 'string' ? v : typeof v === 'number' ? String(v) : '');

export const resourceOf = (job: Job): Record<string, unknown> => objectOf(job.source_resource) ?? {};
export const targetOf = (job: Job): Record<string, unknown> => objectOf(job.destination_target) ?? {};

export function providerText(job: Job): string {
  const type = job.source?.type ?? '';
  return providerByType(type)?.label || type || 'Unknown';
}

export function projectText(job: Job): string {
  const r = resourceOf(job);
  return text(r.project_name) || text(r.project_path) || text(r.project_id);
}

export function resourceText(job: Job): string {
  const r = resourceOf(job);
  return text(r.gpkg_path) || text(r.gpkg) || text(r.resource_name) || text(r.name);
}

export function targetText(job: Job): string {
  const schema = text(targetOf(job).schema);
  const name = job.destination?.name ?? '';
  return schema ? `${name} · ${schema}` : name;
}

export function intervalColumn(job: Job): string {
  const review = text(objectOf(job.review)?.schedule);
  if (!job.enabled) return review ? `Manual · ${review}` : 'Manual / No schedule';
  const n = job.schedule?.interval;
  if (typeof n === 'number' && n > 0) return intervalText(n);
  return review;
}

export function lastRunColumn(job: Job): string {
  const run = job.last_run;
  if (!run) return 'Never';
  return `${runStatusLabel(run)} · ${shortDate(run.started_at || run.queued_at)}`;
}

export const nextRunColumn = (job: Job): string => (job.next_run_at ? shortDate(job.next_run_at) : '—');

export function sizeText(bytes: number): string {
  if (!Number.isFinite(bytes) || bytes < 1024) return `${Math.max(0, Math.round(bytes || 0))} B`;
  const one = (n: number, below: number) => (n < below ? n.toFixed(1) : String(Math.round(n)));
  const kb = bytes / 1024;
  if (kb < 1024) return `${one(kb, 10)} KB`;
  const mb = kb / 1024;
  if (mb < 1024) return `${one(mb, 10)} MB`;
  return `${(mb / 1024).toFixed(1)} GB`;
}

export const CATEGORIES: Record<string, string> = { current: 'Current', previous: 'Previous', project: 'Project' };

// What the last run says about the attachments: [label, text] rows.
export function attachmentFacts(job: Job, lastRun: JobRun | null): [string, string][] {
  const r = resourceOf(job);
  const on = r.attachments !== false;
  const result = objectOf(lastRun?.result) ?? {};
  const info = objectOf(result.attachments);
  const rows: [string, string][] = [
    ['Attachments', on ? 'Enabled' : 'Disabled'],
    ['Attachment directory', text(result.attachment_destination) || text(info?.destination) || text(r.attachment_dir) || 'Job-private directory'],
  ];
  if (!lastRun || !info) rows.push(['Last attachment sync', 'Not run yet']);
  else if (info.enabled === false) rows.push(['Last attachment sync', 'Disabled']);
  else {
    const status = text(info.status);
    const label = status === 'ok' ? 'Succeeded' : status === 'failed' ? 'Failed' : status || 'Unknown';
    const count = (v: unknown) => String(typeof v === 'number' ? v : 0);
    rows.push(['Last attachment sync', label], ['Files copied', count(info.copied)], ['Files unchanged', count(info.unchanged)], ['Files failed', count(info.failed)]);
    if (typeof info.removed === 'number' && info.removed !== 0) rows.push(['Files removed', String(info.removed)]);
  }
  return rows;
}
