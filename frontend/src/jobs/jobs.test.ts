import { describe, expect, it } from 'vitest';
import type { Job, JobRun, JobSchedule } from '../records';
import { settle } from '../testing/fake-bridge';
import { $, bootPage, shown, startingBridge } from '../testing/page';

const TOKEN = 'orv_0123456789abcdef0123456789abcdef01234567';

const PARCELS: Job = {
  id: 'job-1',
  name: 'Parcels to warehouse',
  enabled: true,
  kind: 'convert',
  source_id: 'src-1',
  destination_id: 'dst-1',
  source: { id: 'src-1', name: 'City DB', type: 'postgis' },
  destination: { id: 'dst-1', name: 'Warehouse', type: 'postgis' },
  schedule: { kind: 'daily', timezone: 'Europe/Oslo', hour: 2, minute: 30 },
  next_run_at: '2026-01-02T01:30:00Z',
  last_run: { id: 'r1', status: 'failed', started_at: '2026-01-01T01:30:00Z' },
};

const REPORT: Job = {
  id: 'job-2',
  name: 'SQL report',
  enabled: false,
  kind: 'convert',
  sql: 'select * from parcels',
  source_id: 'src-1',
  destination_id: 'dst-1',
  source_resource: '{"table":"public.parcels"}' as unknown as Job['source_resource'],
  destination_target: { schema: 'out' },
  operations: [{ type: 'reproject' } as never],
  prepare: '{"version":1,"operations":[]}',
  source: { id: 'src-1', name: 'City DB', type: 'postgis' },
  destination: { id: 'dst-1', name: 'Warehouse', type: 'postgis' },
  schedule: { kind: 'manual', timezone: 'UTC', minute: 0 },
};

const TREES: Job = {
  id: 'job-3',
  name: 'Tree survey sync',
  enabled: true,
  kind: 'sync',
  source_id: 'src-3',
  destination_id: 'dst-4',
  source: { id: 'src-3', name: 'Field cloud', type: 'qfieldcloud' },
  destination: { id: 'dst-4', name: 'Field DB', type: 'postgis' },
  destination_target: { schema: 'Fieldloop_Trees' },
  schedule: { kind: 'interval', timezone: 'UTC', interval: 15, minute: 0 },
};

const RUNS: JobRun[] = [
  { id: 'r2', job_id: 'job-1', trigger: 'retry', status: 'succeeded', started_at: '2026-01-01T02:00:00Z', duration_ms: 999, result: { filename: 'parcels.gpkg' } },
  { id: 'r1', job_id: 'job-1', trigger: 'schedule', status: 'failed', started_at: '2026-01-01T01:30:00Z', duration_ms: 1500, error: { message: `rejected token ${TOKEN}` } },
];

const dialogButton = (label: string) =>
  Array.from(document.querySelectorAll<HTMLButtonElement>('[role="dialog"] button')).find((b) => b.textContent === label)!;

function rowOf(name: string): HTMLTableRowElement {
  const row = Array.from(document.querySelectorAll<HTMLTableRowElement>('#jobs-list tbody tr')).find((r) => r.querySelector('strong')?.textContent === name);
  if (!row) throw new Error('no row ' + name);
  return row;
}

const button = (row: HTMLElement, label: string) => Array.from(row.querySelectorAll('button')).find((b) => b.textContent === label)!;
const cells = (row: HTMLElement) => Array.from(row.querySelectorAll(':scope > td')).map((c) => c.textContent);

async function jobsPage(configure: (b: ReturnType<typeof startingBridge>) => void = () => undefined) {
  const bridge = startingBridge().answer('ListJobs', [PARCELS, REPORT, TREES]).answer('ListJobRuns', RUNS).answer('ListTimezones', ['UTC', 'Europe/Oslo']);
  configure(bridge);
  const page = await bootPage(bridge, '#jobs');
  await settle();
  return { bridge, ...page };
}

describe('the Jobs list', { timeout: 30000 }, () => {
  it('shows a row per Job with its texts and the empty list', async () => {
    const { bridge } = await jobsPage();
    expect(bridge.callsOf('ListJobs')).toHaveLength(1);
    const row = cells(rowOf('Parcels to warehouse'));
    expect(row.slice(0, 6)).toEqual(['Parcels to warehouseCity DB → Warehouse', 'Enabled', 'City DB', 'Warehouse', 'Every day at 2:30 AM', 'Europe/Oslo']);
    expect(row[8]).toBe('Failed');
    expect(cells(rowOf('SQL report'))[4]).toBe('Manual / On demand');
    expect(cells(rowOf('SQL report'))[7]).toBe('Never');
    expect(cells(rowOf('Tree survey sync'))[0]).toBe('Tree survey syncSync · QFieldCloud → PostGIS');
    expect(button(rowOf('Tree survey sync'), 'Reinitialize')).toBeTruthy();
    expect(button(rowOf('Parcels to warehouse'), 'Reinitialize')).toBeUndefined();

    bridge.answer('ListJobs', null);
    $('jobs-refresh').click();
    await settle();
    expect($('jobs-list').textContent).toContain('No jobs yet.');
  });

  it('a refused list names the scope, and the denied actions say why', async () => {
    const { bridge } = await jobsPage((b) => b.fail('ListJobs', 'Your token does not have permission to view Jobs. Add the jobs:read scope. (forbidden, HTTP 403)'));
    expect($('jobs-error').textContent).toBe('Your token does not have permission to view Jobs. Add the jobs:read scope.');
    expect($('jobs-list').textContent).toContain('Your token does not have permission to view Jobs. Add the jobs:read scope.');

    bridge.answer('ListJobs', [PARCELS]).fail('DisableJob', 'Your token does not have permission to change Jobs. Add the jobs:write scope. (forbidden, HTTP 403)');
    $('jobs-refresh').click();
    await settle();
    button(rowOf('Parcels to warehouse'), 'Disable').click();
    await settle();
    expect($('jobs-error').textContent).toBe('Your token does not have permission to change Jobs. Add the jobs:write scope.');
    const row = rowOf('Parcels to warehouse');
    for (const label of ['Enable', 'Disable', 'Edit', 'Clone', 'Delete']) {
      const b = button(row, label);
      if (!b) continue;
      expect(b.disabled).toBe(true);
      expect(b.title).toBe('Your token does not have permission to change Jobs. Add the jobs:write scope.');
    }
    expect(button(row, 'Run Now').disabled).toBe(false);
    expect(bridge.callsOf('DisableJob')).toEqual([['job-1']]);
  });

  it('an identity without jobs:write shows the scope hint', async () => {
    await jobsPage((b) => b.answer('Identity', { authenticated: true, scopes: ['jobs:read', 'jobs:run'] }));
    expect(shown('jobs-hint')).toBe(true);
    expect($('jobs-hint').textContent).toBe('Your token does not have permission to change Jobs. Add the jobs:write scope.');
  });

  it('runs, enables, clones and deletes with their status lines', async () => {
    const { bridge } = await jobsPage((b) =>
      b
        .answer('RunJob', { id: 'r3', status: 'queued' })
        .answer('EnableJob', { ...REPORT, enabled: true })
        .answer('CloneJob', { ...PARCELS, id: 'job-9', name: 'Parcels to warehouse (copy)' })
        .answer('DeleteJob', undefined),
    );
    button(rowOf('Parcels to warehouse'), 'Run Now').click();
    await settle();
    expect(bridge.callsOf('RunJob')).toEqual([['job-1']]);
    expect($('jobs-status').textContent).toBe('Run Now: Queued');
    expect(bridge.callsOf('ListJobs')).toHaveLength(2);

    button(rowOf('SQL report'), 'Enable').click();
    await settle();
    expect($('jobs-status').textContent).toBe('Job enabled.');
    expect(cells(rowOf('SQL report'))[1]).toBe('Enabled');

    button(rowOf('Parcels to warehouse'), 'Clone').click();
    await settle();
    expect($('jobs-status').textContent).toBe('Cloned “Parcels to warehouse (copy)”.');

    button(rowOf('SQL report'), 'Delete').click();
    await settle();
    expect(document.querySelector('[role="dialog"] p')?.textContent).toBe(
      'Delete job “SQL report”? This removes the Job definition only. Saved Sources, Destinations, and Recipes are not deleted.',
    );
    dialogButton('Delete').click();
    await settle();
    expect(bridge.callsOf('DeleteJob')).toEqual([['job-2']]);
    expect($('jobs-status').textContent).toBe('Job deleted.');
    expect(() => rowOf('SQL report')).toThrow();
    // The identity is asked again after a delete.
    expect(bridge.callsOf('Identity').length).toBeGreaterThanOrEqual(2);
  });

  it('every Job button is off while a Job call is in flight', async () => {
    const { bridge } = await jobsPage();
    const held = bridge.hold('RunJob');
    button(rowOf('Parcels to warehouse'), 'Run Now').click();
    await settle();
    const all = Array.from(document.querySelectorAll<HTMLButtonElement>('#jobs-list .job-actions button'));
    expect(all.every((b) => b.disabled)).toBe(true);
    held.resolve({ status: 'succeeded' });
    await settle();
    expect($('jobs-status').textContent).toBe('Run Now: Succeeded');
    expect(Array.from(document.querySelectorAll<HTMLButtonElement>('#jobs-list .job-actions button')).some((b) => !b.disabled)).toBe(true);
  });
});

describe('the detail pane', { timeout: 30000 }, () => {
  it('shows the run history with durations, a redacted failure and Retry', async () => {
    const { bridge } = await jobsPage((b) => b.answer('GetJob', PARCELS).answer('RetryJobRun', { id: 'r4', status: 'running' }));
    button(rowOf('Parcels to warehouse'), 'History').click();
    await settle();
    expect(shown('jobs-detail')).toBe(true);
    expect($('jobs-detail-title').textContent).toBe('Parcels to warehouse');
    expect($('jobs-detail-meta').textContent).toBe('City DB → Warehouse');
    const rows = Array.from(document.querySelectorAll<HTMLTableRowElement>('#jobs-runs tbody tr')).map(cells);
    expect(rows.map((r) => r.slice(1, 5))).toEqual([
      ['Succeeded', '999ms', 'Retry', 'parcels.gpkg'],
      ['Failed', '2s', 'Schedule', 'rejected token orv_••••'],
    ]);
    expect($('jobs-detail').textContent).not.toContain('0123456789abcdef');
    const retry = Array.from(document.querySelectorAll<HTMLButtonElement>('#jobs-runs button')).find((b) => b.textContent === 'Retry')!;
    retry.click();
    await settle();
    expect(bridge.callsOf('RetryJobRun')).toEqual([['job-1', 'r1']]);
    expect($('jobs-detail-status').textContent).toBe('Retry: Running');

    $('jobs-back').click();
    await settle();
    expect(shown('jobs-list-pane')).toBe(true);
  });

  it('back and forward move between the list and the pane', async () => {
    await jobsPage((b) => b.answer('GetJob', PARCELS));
    button(rowOf('Parcels to warehouse'), 'History').click();
    await settle();
    expect(history.state).toMatchObject({ page: 'jobs', pane: { job: 'job-1' } });
    // What the browser does on back and forward: the entry comes back with its state.
    const pop = (state: unknown) => {
      history.replaceState(state, '', '#jobs');
      window.dispatchEvent(new PopStateEvent('popstate', { state }));
    };
    pop({ page: 'jobs', mode: 'simple' });
    await settle();
    expect(shown('jobs-list-pane')).toBe(true);
    expect(shown('jobs-detail')).toBe(false);
    pop({ page: 'jobs', mode: 'simple', pane: { job: 'job-1' } });
    await settle();
    expect(shown('jobs-detail')).toBe(true);
    expect($('jobs-detail-title').textContent).toBe('Parcels to warehouse');
  });

  it('a Job whose history fails to load still shows with the error', async () => {
    await jobsPage((b) => b.fail('GetJob', 'Job not found. (not_found, HTTP 404)'));
    button(rowOf('Parcels to warehouse'), 'History').click();
    await settle();
    expect($('jobs-detail-title').textContent).toBe('Parcels to warehouse');
    expect($('jobs-detail-error').textContent).toBe('Job not found. (not_found, HTTP 404)');
    expect($('jobs-runs').textContent).toContain('No runs yet.');
  });

  it('a synchronization Job lists its files and resets its state', async () => {
    const { bridge } = await jobsPage((b) =>
      b
        .answer('GetJob', TREES)
        .answer('ListJobSyncFiles', [{ id: 'f1', name: 'field_data.gpkg', category: 'data', size: 307200 }])
        .answer('SaveJobSyncFile', '/home/me/field_data.gpkg')
        .answer('ResetJobSync', undefined),
    );
    button(rowOf('Tree survey sync'), 'History').click();
    await settle();
    expect($('jobs-files').textContent).toContain('field_data.gpkg');
    expect($('jobs-files').textContent).toContain('300.0 KB');
    ($('jobs-files').querySelector('button') as HTMLButtonElement).click();
    await settle();
    expect(bridge.callsOf('SaveJobSyncFile')).toEqual([['job-3', 'f1', 'field_data.gpkg']]);
    expect($('jobs-detail-status').textContent).toBe('Saved “field_data.gpkg”.');

    $('jobs-reset').click();
    await settle();
    expect(document.querySelector('[role="dialog"] p')?.textContent).toBe(
      'Reset local synchronization state for this Job? The PostGIS destination schema will not be dropped.',
    );
    dialogButton('Reset').click();
    await settle();
    expect(bridge.callsOf('ResetJobSync')).toEqual([['job-3']]);
    expect($('jobs-detail-status').textContent).toBe('Synchronization state reset.');
  });
});

describe('Reinitialize', { timeout: 30000 }, () => {
  async function typeSchema(text: string) {
    button(rowOf('Tree survey sync'), 'Reinitialize').click();
    await settle();
    expect(document.querySelector('#jobs-reinit-dialog p')?.textContent).toBe(
      'Reinitialize PostGIS schema "Fieldloop_Trees"? This replaces destination data in that schema. Local synchronization state will also be cleared.',
    );
    ($('jobs-schema-confirm') as HTMLInputElement).value = text;
    dialogButton('Reinitialize').click();
    await settle();
  }

  it.each([
    ['fieldloop_trees', false],
    ['Fieldloop_Trees ', false],
    ['', false],
    ['Fieldloop_Trees', true],
  ])('typing %j calls the server: %s', async (typed, calls) => {
    const { bridge } = await jobsPage((b) => b.answer('ReinitializeJobSync', undefined));
    await typeSchema(typed);
    expect(bridge.callsOf('ReinitializeJobSync')).toEqual(calls ? [['job-3', 'Fieldloop_Trees']] : []);
    expect($('jobs-status').textContent).toBe(calls ? 'Destination schema reinitialized.' : 'Schema confirmation did not match.');
  });

  it('a Job without a destination schema stops at once', async () => {
    const { bridge } = await jobsPage((b) => b.answer('ListJobs', [{ ...TREES, destination_target: {} }]));
    button(rowOf('Tree survey sync'), 'Reinitialize').click();
    await settle();
    expect($('jobs-error').textContent).toBe('This Job has no destination schema.');
    expect(document.querySelector('[role="dialog"]')).toBeNull();
    expect(bridge.callsOf('ReinitializeJobSync')).toEqual([]);
  });
});

describe('Edit Job', { timeout: 30000 }, () => {
  it('a SQL Job opens the dialog and saves its own values with the new name and schedule', async () => {
    const { bridge } = await jobsPage((b) => b.answer('GetJob', REPORT).answer('UpdateJob', (_id: string, body: Job) => ({ ...REPORT, ...body, id: 'job-2' })));
    button(rowOf('SQL report'), 'Edit').click();
    await settle();
    expect(document.querySelector('[role="dialog"] h2')?.textContent).toBe('Edit Job');
    const name = $('pd-job-name') as HTMLInputElement;
    expect(name.value).toBe('SQL report');

    name.value = '  ' + 'x'.repeat(121) + '  ';
    dialogButton('Save changes').click();
    await settle();
    expect($('pd-job-error').textContent).toBe('Job name must be 120 characters or fewer.');
    expect(bridge.callsOf('UpdateJob')).toEqual([]);

    name.value = '  Weekly report  ';
    const kind = $('pd-job-kind') as HTMLSelectElement;
    kind.value = 'daily';
    kind.dispatchEvent(new Event('change'));
    ($('pd-job-time') as HTMLInputElement).value = '06:15';
    $('pd-job-time').dispatchEvent(new Event('input'));
    ($('pd-job-auto') as HTMLInputElement).checked = true;
    $('pd-job-auto').dispatchEvent(new Event('change'));
    dialogButton('Save changes').click();
    await settle();
    const [[id, body]] = bridge.callsOf('UpdateJob') as [string, Job][];
    expect(id).toBe('job-2');
    expect(body).toMatchObject({
      name: 'Weekly report',
      enabled: true,
      sql: 'select * from parcels',
      source_resource: { table: 'public.parcels' },
      destination_target: { schema: 'out' },
      output_fields: null,
      transform_mode: 'manual',
      notifications: { email: { enabled: false }, webhook: { enabled: false } },
      prepare: { version: 1, operations: [] },
      schedule: { kind: 'daily', timezone: 'UTC', hour: 6, minute: 15 },
    });
    expect($('jobs-status').textContent).toBe('Job updated.');
    expect(document.querySelector('[role="dialog"]')).toBeNull();
  });

  it('a synchronization Job edits its interval instead of a schedule', async () => {
    const { bridge } = await jobsPage((b) => b.answer('GetJob', TREES).answer('UpdateJob', (_id: string, body: Job) => ({ ...TREES, ...body })));
    button(rowOf('Tree survey sync'), 'Edit').click();
    await settle();
    expect(document.getElementById('pd-schedule-form')).toBeNull();
    expect(($('pd-job-interval') as HTMLInputElement).value).toBe('15');
    ($('pd-job-interval') as HTMLInputElement).value = '30';
    ($('pd-job-enabled') as HTMLInputElement).checked = false;
    dialogButton('Save changes').click();
    await settle();
    const [[, body]] = bridge.callsOf('UpdateJob') as [string, Job][];
    expect(body.enabled).toBe(false);
    expect(body.schedule).toEqual({ kind: 'interval', timezone: 'UTC', interval: 30, minute: 0 } satisfies JobSchedule);
  });

  it('a failed save keeps the dialog open with the job error wording', async () => {
    await jobsPage((b) => b.answer('GetJob', REPORT).fail('UpdateJob', `Upstream said password=hunter2 for ${TOKEN}`));
    button(rowOf('SQL report'), 'Edit').click();
    await settle();
    dialogButton('Save changes').click();
    await settle();
    expect($('pd-job-error').textContent).toBe('Upstream said password=•••• for orv_••••');
  });
});
