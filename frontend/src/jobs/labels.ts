// The texts of the Jobs page as pure functions: schedule labels, run status labels, durations,
// route texts, the dates of the list, the redaction of server texts and the job error wording,
// plus the small rules on Job records (names, preparation plans, which Jobs the canvas shows).

import type { Job, JobRun, JobRunSummary, JobSchedule, JsonObject } from '../records';
import { GENERIC_ERROR, errorText } from '../shell/errors';

declare const __ORVANTA_TOKEN_PREFIX__: string;

export const MAX_JOB_NAME = 120;

export const MSG_WRITE_DENIED = 'Your token does not have permission to change Jobs. Add the jobs:write scope.';
export const MSG_RUN_DENIED = 'Your token does not have permission to run Jobs. Add the jobs:run scope.';
export const MSG_READ_DENIED = 'Your token does not have permission to view Jobs. Add the jobs:read scope.';
export const MSG_SAVE_DENIED = 'Your token does not have permission to save Jobs. Add the jobs:write scope.';
export const MSG_NEED_SAVED = 'Jobs require a saved Source and saved Destination.';
export const MSG_NO_NAME = 'Enter a Job name.';
export const MSG_NAME_TOO_LONG = 'Job name must be 120 characters or fewer.';

const isObject = (v: unknown): v is Record<string, unknown> => typeof v === 'object' && v !== null && !Array.isArray(v);

export const capitalise = (s: string): string => (s ? s.charAt(0).toUpperCase() + s.slice(1) : s);

// ---- schedules ------------------------------------------------------------------------------

export const MANUAL_LABEL = 'Manual / On demand';

// 12-hour clock: "2:05 PM"; an hour that is not a number reads as 14.
export function timeText(hour: unknown, minute: unknown): string {
  const h = typeof hour === 'number' && Number.isFinite(hour) ? hour : 14;
  const m = typeof minute === 'number' && Number.isFinite(minute) ? minute : 0;
  const twelve = h % 12 === 0 ? 12 : h % 12;
  return `${twelve}:${String(m).padStart(2, '0')} ${h < 12 ? 'AM' : 'PM'}`;
}

const two = (n: unknown): string => String(typeof n === 'number' && Number.isFinite(n) ? n : 0).padStart(2, '0');

export function scheduleLabel(schedule: Partial<JobSchedule> | null | undefined): string {
  if (!schedule || !isObject(schedule)) return '—';
  const time = () => timeText(schedule.hour, schedule.minute);
  switch (schedule.kind) {
    case 'interval': {
      const n = schedule.interval ?? 1;
      return n === 1 ? 'Every 1 minute' : `Every ${n} minutes`;
    }
    case 'hourly': {
      const n = schedule.interval ?? 1;
      return (n === 1 ? 'Every hour at :' : `Every ${n} hours at :`) + two(schedule.minute);
    }
    case 'daily':
      return 'Every day at ' + time();
    case 'weekly': {
      const days = Array.isArray(schedule.weekdays) && schedule.weekdays.length ? schedule.weekdays.map(capitalise).join(', ') : schedule.weekday ? capitalise(schedule.weekday) : 'week';
      return `Every ${days} at ${time()}`;
    }
    case 'monthly':
      return `Every month on day ${schedule.day_of_month ?? '?'} at ${time()}`;
    case 'cron':
      return 'Cron ' + (schedule.cron ?? '');
    default:
      return String(schedule.kind ?? '');
  }
}

// The Schedule column: manual Jobs, else the server's own text, else our label.
export function scheduleColumn(job: Job): string {
  if (job.schedule?.kind === 'manual') return MANUAL_LABEL;
  const review = job.review?.schedule;
  if (typeof review === 'string' && review) return review;
  return scheduleLabel(job.schedule);
}

// ---- runs -----------------------------------------------------------------------------------

const OUTCOMES: Record<string, string> = { initialized: 'Succeeded — Initialized', synced: 'Succeeded — Synchronized', unchanged: 'Succeeded — No changes' };

export function runStatusLabel(run: Pick<JobRunSummary, 'status' | 'outcome'> & { result?: JsonObject } | null | undefined): string {
  if (!run) return '—';
  if (run.status === 'failed') return 'Failed';
  if (run.status === 'succeeded') {
    const outcome = run.outcome ?? (isObject(run.result) ? run.result.outcome : undefined);
    return (typeof outcome === 'string' && OUTCOMES[outcome]) || 'Succeeded';
  }
  return capitalise(run.status ?? '');
}

export function durationText(ms: number | null | undefined): string {
  if (typeof ms !== 'number' || !Number.isFinite(ms)) return '—';
  if (ms < 1000) return `${ms}ms`;
  return `${Math.round(ms / 1000)}s`;
}

// What a run produced: the redacted failure, else the file, path, table or outcome it reports.
export function runResult(run: JobRun): string {
  if (run.status === 'failed') {
    const e = isObject(run.error) ? run.error : {};
    const text = typeof e.message === 'string' && e.message ? e.message : typeof e.code === 'string' && e.code ? e.code : 'Failed';
    return redact(text);
  }
  const r = isObject(run.result) ? run.result : {};
  const delivery = isObject(r.delivery) ? r.delivery : {};
  for (const value of [r.filename, delivery.path, delivery.table]) if (typeof value === 'string' && value) return value;
  if (typeof r.outcome === 'string' && r.outcome) return capitalise(r.outcome);
  return runStatusLabel(run);
}

// ---- dates ----------------------------------------------------------------------------------

function parsed(text: string | undefined): Date | null {
  if (!text) return null;
  const d = new Date(text);
  return Number.isNaN(d.getTime()) ? null : d;
}

export const fullDate = (text: string | undefined): string => parsed(text)?.toLocaleString() ?? '—';

export function shortDate(text: string | undefined): string {
  const d = parsed(text);
  return d ? d.toLocaleString(undefined, { month: 'short', day: 'numeric', hour: 'numeric', minute: '2-digit' }) : '—';
}

export function nextRunText(job: Job): string {
  if (job.enabled && job.next_run_at) return fullDate(job.next_run_at);
  if (job.prospective_next_run_at) return 'Prospective ' + fullDate(job.prospective_next_run_at);
  return '—';
}

export function lastRunText(job: Job): string {
  if (!job.last_run) return 'Never';
  return shortDate(job.last_run.started_at || job.last_run.queued_at);
}

// ---- route text -----------------------------------------------------------------------------

// A resource object, or a JSON text of one (older servers send texts).
export function objectOf(value: unknown): Record<string, unknown> | null {
  if (isObject(value)) return value;
  if (typeof value !== 'string' || value.trim() === '') return null;
  try {
    const v: unknown = JSON.parse(value);
    return isObject(v) ? v : null;
  } catch {
    return null;
  }
}

export function routeText(job: Job): string {
  if (job.kind === 'sync') {
    if (job.source?.type === 'mergin') {
      return objectOf(job.source_resource)?.direction === 'bidirectional' ? 'Sync · Mergin Maps ⇄ PostGIS' : 'Sync · Mergin Maps → PostGIS';
    }
    return 'Sync · QFieldCloud → PostGIS';
  }
  return (job.source?.name || 'Source') + ' → ' + (job.destination?.name || 'Destination');
}

// ---- redaction and the job error wording ------------------------------------------------------

const escape = (s: string): string => s.replace(/[.*+?^${}()|[\]\\]/g, '\\$&');
const SECRET_WORD = /\b(password|secret|token|api[-_]?key|access[-_]?key|private[-_]?key)\s*[:=]\s*("[^"]*"|'[^']*'|[^\s,;&)}\]]+)/gi;

export function redact(text: string): string {
  const prefix = typeof __ORVANTA_TOKEN_PREFIX__ === 'string' ? __ORVANTA_TOKEN_PREFIX__ : 'orv_';
  return text
    .replace(new RegExp(escape(prefix) + '[0-9a-fA-F]+', 'g'), prefix + '••••')
    .replace(/Bearer\s+\S+/g, 'Bearer ***')
    .replace(SECRET_WORD, (_all, word: string) => word + '=••••');
}

export function jobErrorText(err: unknown): string {
  const text = redact(errorText(err));
  const lower = text.toLowerCase();
  if (lower.includes('jobs:write') && (lower.includes('scope') || lower.includes('permission'))) return MSG_WRITE_DENIED;
  if (lower.includes('jobs:run')) return MSG_RUN_DENIED;
  if (lower.includes('jobs:read')) return MSG_READ_DENIED;
  return text || GENERIC_ERROR;
}

// ---- Job records ----------------------------------------------------------------------------

// The trimmed name, or the reason it cannot be saved.
export function checkedName(raw: string): { name: string; error: string } {
  const name = raw.trim();
  if (name === '') return { name, error: MSG_NO_NAME };
  if ([...name].length > MAX_JOB_NAME) return { name, error: MSG_NAME_TOO_LONG };
  return { name, error: '' };
}

// A usable preparation plan: an object (or a JSON text of one) with an operations list.
export function planOf(value: unknown): JsonObject | null {
  const plan = objectOf(value);
  return plan && Array.isArray(plan.operations) ? (plan as JsonObject) : null;
}

export function canvasCanShow(job: Job): boolean {
  return job.kind !== 'sync' && !job.python_script && !job.sql && !!job.source?.type && !!job.destination?.type && !!job.source_id && !!job.destination_id;
}
