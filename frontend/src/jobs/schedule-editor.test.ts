import { beforeEach, describe, expect, it, vi } from 'vitest';
import type { JobSchedule, JsonObject } from '../records';
import { mount, previewRuns, runTimeText } from './schedule-editor';
import type { ScheduleEditor, ScheduleState } from './schedule-editor';

const RUNS = ['2026-03-02T06:15:00Z', '2026-03-03T06:15:00Z', '2026-03-04T06:15:00Z'];

function setup() {
  document.body.innerHTML = '<div id="area"></div>';
  const states: ScheduleState[] = [];
  const preview = vi.fn(async (_s: JobSchedule, enabled: boolean): Promise<JsonObject> => ({ next_runs: enabled ? RUNS : [], summary: enabled ? 'Next run soon.' : 'The Job is disabled.' }));
  const timezones = vi.fn(async () => ['UTC', 'Europe/Oslo', 'Asia/Tokyo']);
  const editor = mount(document.getElementById('area')!, { prefix: 'pd-job', timezone: 'UTC', enabled: false, onState: (s) => states.push(s), preview, timezones });
  return { editor, states, preview, timezones };
}

const $ = <T extends HTMLElement>(id: string) => document.getElementById(id) as T;
const runsShown = () => Array.from(document.querySelectorAll('#pd-job-runs li')).map((li) => li.textContent);

function change(id: string, value: string) {
  const input = $<HTMLInputElement>(id);
  input.value = value;
  input.dispatchEvent(new Event('input'));
}

describe('the schedule editor', { timeout: 30000 }, () => {
  let editor: ScheduleEditor;
  let ctx: ReturnType<typeof setup>;
  beforeEach(async () => {
    ctx = setup();
    editor = ctx.editor;
    await editor.settled();
  });

  // Every kind, filled in and read back unchanged, with the next runs of the scripted preview.
  it.each<[string, JobSchedule]>([
    ['interval', { kind: 'interval', timezone: 'Europe/Oslo', minute: 0, interval: 15 }],
    ['hourly', { kind: 'hourly', timezone: 'UTC', minute: 5 }],
    ['hourly every 3 hours', { kind: 'hourly', timezone: 'UTC', minute: 45, interval: 3 }],
    ['daily', { kind: 'daily', timezone: 'Asia/Tokyo', hour: 6, minute: 15 }],
    ['weekly', { kind: 'weekly', timezone: 'Europe/Oslo', hour: 0, minute: 30, weekdays: ['monday', 'friday'] }],
    ['monthly', { kind: 'monthly', timezone: 'UTC', hour: 23, minute: 59, day_of_month: 31 }],
    ['cron', { kind: 'cron', timezone: 'UTC', minute: 0, cron: '*/10 6-18 * * 1-5' }],
  ])('%s round-trips and shows the next runs', async (_name, schedule) => {
    editor.fill(schedule, { enabled: true, editing: true });
    await editor.settled();
    expect(editor.read()).toEqual(schedule);
    expect(editor.valid()).toBe(true);
    expect(editor.enabled()).toBe(true);
    expect(ctx.preview).toHaveBeenLastCalledWith(schedule, true);
    expect($('pd-job-summary').textContent).toBe('Next run soon.');
    expect(runsShown()).toEqual(RUNS.map((r) => runTimeText(r, schedule.timezone)));
    expect(ctx.states[ctx.states.length - 1]).toMatchObject({ valid: true, kind: schedule.kind, enabled: true });
  });

  it('a manual schedule asks for no preview and is never enabled', async () => {
    ctx.preview.mockClear();
    editor.fill({ kind: 'manual', timezone: 'UTC', minute: 0 }, { enabled: true, editing: false });
    await editor.settled();
    expect(editor.read()).toEqual({ kind: 'manual', timezone: 'UTC', minute: 0 });
    expect(editor.enabled()).toBe(false);
    expect(ctx.preview).not.toHaveBeenCalled();
    expect($('pd-job-summary').textContent).toBe('Runs only when started with Run Now.');
    expect($('pd-job-auto').closest('.field')!.hasAttribute('hidden')).toBe(true);
  });

  it.each<[string, () => void, string]>([
    ['an interval of 0', () => change('pd-job-interval', '0'), 'Enter an interval from 1 to 1440 minutes.'],
    ['an interval of 1441', () => change('pd-job-interval', '1441'), 'Enter an interval from 1 to 1440 minutes.'],
    ['a week without days', () => document.querySelector<HTMLButtonElement>('[data-day="monday"]')!.click(), 'Choose at least one day.'],
    ['a cron of four fields', () => change('pd-job-cron', '* * * *'), 'Enter a cron expression of five fields.'],
    ['day 32 of the month', () => change('pd-job-day', '32'), 'Enter a day of the month from 1 to 31.'],
  ])('%s is refused before any preview', async (_name, act, message) => {
    const kinds: Record<string, JobSchedule> = {
      'an interval of 0': { kind: 'interval', timezone: 'UTC', minute: 0, interval: 5 },
      'an interval of 1441': { kind: 'interval', timezone: 'UTC', minute: 0, interval: 5 },
      'a week without days': { kind: 'weekly', timezone: 'UTC', hour: 1, minute: 0, weekdays: ['monday'] },
      'a cron of four fields': { kind: 'cron', timezone: 'UTC', minute: 0, cron: '0 * * * *' },
      'day 32 of the month': { kind: 'monthly', timezone: 'UTC', hour: 1, minute: 0, day_of_month: 2 },
    };
    editor.fill(kinds[_name], { enabled: true, editing: true });
    await editor.settled();
    ctx.preview.mockClear();
    act();
    await editor.settled();
    expect(editor.valid()).toBe(false);
    expect($('pd-job-schedule-error').textContent).toBe(message);
    expect(ctx.states[ctx.states.length - 1]?.valid).toBe(false);
    expect(ctx.preview).not.toHaveBeenCalled();
  });

  it('a schedule the server refuses is not valid until it changes', async () => {
    ctx.preview.mockRejectedValueOnce(new Error('Unknown time zone Mars/Base.'));
    editor.fill({ kind: 'daily', timezone: 'Mars/Base', hour: 1, minute: 0 }, { enabled: true, editing: true });
    await editor.settled();
    expect(editor.valid()).toBe(false);
    expect($('pd-job-schedule-error').textContent).toBe('Unknown time zone Mars/Base.');
    change('pd-job-time', '02:00');
    await editor.settled();
    expect(editor.valid()).toBe(true);
  });

  it('a cron example fills the field', async () => {
    editor.fill({ kind: 'cron', timezone: 'UTC', minute: 0, cron: '' }, { enabled: false, editing: false });
    document.querySelector<HTMLButtonElement>('.sched-example')!.click();
    await editor.settled();
    expect(editor.read().cron).toBe('*/15 * * * *');
    expect(editor.valid()).toBe(true);
    // Not enabled: the server's summary says so, and no times are listed.
    expect(ctx.preview).toHaveBeenLastCalledWith(editor.read(), false);
    expect(runsShown()).toEqual([]);
  });

  it('the time zones come from the server', () => {
    expect(ctx.timezones).toHaveBeenCalledWith('');
    expect(Array.from($<HTMLSelectElement>('pd-job-timezone').options).map((o) => o.value)).toEqual(['UTC', 'Europe/Oslo', 'Asia/Tokyo']);
  });
});

describe('preview answers', () => {
  it.each([
    [{ next_runs: ['a', 1, 'b'] }, ['a', 'b']],
    [{ runs: ['x'] }, ['x']],
    [{}, []],
    [null, []],
  ])('%j lists %j', (answer, runs) => {
    expect(previewRuns(answer as JsonObject)).toEqual(runs);
  });
});
