import { describe, expect, it } from 'vitest';
import type { Job, JobRun, JobSchedule } from '../records';
import {
  canvasCanShow,
  checkedName,
  durationText,
  jobErrorText,
  planOf,
  redact,
  routeText,
  runResult,
  runStatusLabel,
  scheduleColumn,
  scheduleLabel,
  timeText,
} from './labels';

const S = (s: Partial<JobSchedule>) => ({ timezone: 'UTC', minute: 0, ...s }) as JobSchedule;

describe('schedule labels', () => {
  it.each([
    [S({ kind: 'interval', interval: 1 }), 'Every 1 minute'],
    [S({ kind: 'interval' }), 'Every 1 minute'],
    [S({ kind: 'interval', interval: 15 }), 'Every 15 minutes'],
    [S({ kind: 'hourly', minute: 5 }), 'Every hour at :05'],
    [S({ kind: 'hourly', interval: 3, minute: 30 }), 'Every 3 hours at :30'],
    [S({ kind: 'daily', hour: 0, minute: 0 }), 'Every day at 12:00 AM'],
    [S({ kind: 'daily', hour: 12, minute: 7 }), 'Every day at 12:07 PM'],
    [S({ kind: 'daily', minute: 30 }), 'Every day at 2:30 PM'],
    [S({ kind: 'weekly', hour: 9, weekdays: ['monday', 'friday'] }), 'Every Monday, Friday at 9:00 AM'],
    [S({ kind: 'weekly', hour: 23, weekday: 'sunday' }), 'Every Sunday at 11:00 PM'],
    [S({ kind: 'weekly', hour: 6 }), 'Every week at 6:00 AM'],
    [S({ kind: 'monthly', hour: 2, minute: 30, day_of_month: 1 }), 'Every month on day 1 at 2:30 AM'],
    [S({ kind: 'monthly', hour: 2 }), 'Every month on day ? at 2:00 AM'],
    [S({ kind: 'cron', cron: '*/5 * * * *' }), 'Cron */5 * * * *'],
    [S({ kind: 'yearly' }), 'yearly'],
    [null, '—'],
  ])('%j reads %s', (schedule, label) => {
    expect(scheduleLabel(schedule)).toBe(label);
  });

  it('the Schedule column prefers manual, then the server text', () => {
    expect(scheduleColumn({ schedule: S({ kind: 'manual' }), review: { schedule: 'ignored' } })).toBe('Manual / On demand');
    expect(scheduleColumn({ schedule: S({ kind: 'daily', hour: 2 }), review: { schedule: 'Nightly at 02:00 (Oslo)' } })).toBe('Nightly at 02:00 (Oslo)');
    expect(scheduleColumn({ schedule: S({ kind: 'daily', hour: 2 }) })).toBe('Every day at 2:00 AM');
  });

  it('a time is read on a 12-hour clock', () => {
    expect(timeText(13, 5)).toBe('1:05 PM');
    expect(timeText('x', 5)).toBe('2:05 PM');
  });
});

describe('runs', () => {
  it.each([
    [999, '999ms'],
    [0, '0ms'],
    [1000, '1s'],
    [1500, '2s'],
    [61_499, '61s'],
    [undefined, '—'],
  ])('a duration of %s ms shows as %s', (ms, text) => {
    expect(durationText(ms)).toBe(text);
  });

  it.each([
    [{ status: 'failed' }, 'Failed'],
    [{ status: 'succeeded' }, 'Succeeded'],
    [{ status: 'succeeded', outcome: 'initialized' }, 'Succeeded — Initialized'],
    [{ status: 'succeeded', outcome: 'synced' }, 'Succeeded — Synchronized'],
    [{ status: 'succeeded', outcome: 'unchanged' }, 'Succeeded — No changes'],
    [{ status: 'running' }, 'Running'],
  ])('status %j reads %s', (run, label) => {
    expect(runStatusLabel(run)).toBe(label);
  });

  const run = (r: Partial<JobRun>): JobRun => ({ id: 'r', job_id: 'j', trigger: 'manual', status: 'succeeded', ...r });
  it.each([
    [run({ status: 'failed', error: { message: 'host=db password=hunter2 refused' } }), 'host=db password=•••• refused'],
    [run({ status: 'failed', error: { code: 'source_unreachable' } }), 'source_unreachable'],
    [run({ status: 'failed' }), 'Failed'],
    [run({ result: { filename: 'out.gpkg', delivery: { path: '/x' } } }), 'out.gpkg'],
    [run({ result: { delivery: { path: 'bucket/out.gpkg' } } }), 'bucket/out.gpkg'],
    [run({ result: { delivery: { table: 'field.parcels' } } }), 'field.parcels'],
    [run({ result: { outcome: 'synced' } }), 'Synced'],
    [run({ result: {} }), 'Succeeded'],
  ])('result of %j is %s', (r, text) => {
    expect(runResult(r)).toBe(text);
  });
});

describe('texts from the server', () => {
  it.each([
    ['token orv_0123456789abcdef0123456789abcdef01234567 refused', 'token orv_•••• refused'],
    ['Authorization: Bearer abc.def', 'Authorization: Bearer ***'],
    ['api-key: k1 secret=s2 PRIVATE_KEY=pk', 'api-key=•••• secret=•••• PRIVATE_KEY=••••'],
    ['plain text', 'plain text'],
  ])('%s is shown as %s', (text, shown) => {
    expect(redact(text)).toBe(shown);
  });

  it.each([
    ['Your token does not have permission to change Jobs. Add the jobs:write scope. (forbidden, HTTP 403)', 'Your token does not have permission to change Jobs. Add the jobs:write scope.'],
    ['missing scope JOBS:RUN', 'Your token does not have permission to run Jobs. Add the jobs:run scope.'],
    ['needs jobs:read', 'Your token does not have permission to view Jobs. Add the jobs:read scope.'],
    ['jobs:write mentioned without the words', 'jobs:write mentioned without the words'],
    ['', 'Something went wrong.'],
    ['Failed for orv_abcdef12', 'Failed for orv_••••'],
  ])('failure %j reads %s', (text, wording) => {
    expect(jobErrorText(text)).toBe(wording);
  });
});

describe('Job records', () => {
  it.each([
    ['  Nightly  ', 'Nightly', ''],
    ['   ', '', 'Enter a Job name.'],
    [' ' + 'a'.repeat(120) + ' ', 'a'.repeat(120), ''],
    ['a'.repeat(121), 'a'.repeat(121), 'Job name must be 120 characters or fewer.'],
    ['é'.repeat(120), 'é'.repeat(120), ''],
  ])('name %j is trimmed and checked', (raw, name, error) => {
    expect(checkedName(raw)).toEqual({ name, error });
  });

  it.each([
    [{ version: 1, operations: [] }, true],
    ['{"version":1,"operations":[{"op":"x"}]}', true],
    ['null', false],
    ['', false],
    ['{"version":1}', false],
    ['not json', false],
    [null, false],
  ])('plan %j is usable: %s', (value, usable) => {
    expect(planOf(value) !== null).toBe(usable);
  });

  const convert: Job = { kind: 'convert', source_id: 's', destination_id: 'd', source: { id: 's', name: 'S', type: 'postgis' }, destination: { id: 'd', name: 'D', type: 'postgis' } };
  it.each([
    [convert, true],
    [{ ...convert, sql: 'select 1' }, false],
    [{ ...convert, python_script: 'print()' }, false],
    [{ ...convert, kind: 'sync' }, false],
    [{ ...convert, destination: undefined }, false],
  ])('the canvas can show %#: %s', (job, can) => {
    expect(canvasCanShow(job)).toBe(can);
  });

  it.each([
    [{ ...convert }, 'S → D'],
    [{ kind: 'convert' }, 'Source → Destination'],
    [{ kind: 'sync', source: { id: 's', name: 'M', type: 'mergin' }, source_resource: '{"direction":"bidirectional"}' }, 'Sync · Mergin Maps ⇄ PostGIS'],
    [{ kind: 'sync', source: { id: 's', name: 'M', type: 'mergin' } }, 'Sync · Mergin Maps → PostGIS'],
    [{ kind: 'sync', source: { id: 's', name: 'Q', type: 'qfieldcloud' } }, 'Sync · QFieldCloud → PostGIS'],
  ])('route of %# is %s', (job, text) => {
    expect(routeText(job as Job)).toBe(text);
  });
});
