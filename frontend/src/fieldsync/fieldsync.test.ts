import { describe, expect, it, vi } from 'vitest';
import type { Job } from '../records';
import { settle } from '../testing/fake-bridge';
import { $, SESSION, bootPage, choose, shown, startingBridge } from '../testing/page';
import { availableProviders, fieldloopText, intervalColumn, jobBody, newWizard, parsedInterval, sizeText, stepProblem } from './rules';

const SOURCES = [
  { id: 'src-q', name: 'Field cloud', type: 'qfieldcloud' },
  { id: 'src-m', name: 'Mergin team', type: 'merginmaps' },
  { id: 'src-p', name: 'City DB', type: 'postgis' },
];
const DESTINATIONS = [
  { id: 'dst-w', name: 'Warehouse', type: 'postgis' },
  { id: 'dst-s', name: 'Bucket', type: 's3' },
];
const PROJECTS = [
  { id: 'pa', name: 'Trees' },
  { id: 'pb', name: 'Hydrants', path: 'utilities/hydrants' },
];

const SYNC_JOB: Job = {
  id: 'job-s',
  name: 'Trees sync',
  kind: 'sync',
  enabled: true,
  source: { id: 'src-q', name: 'Field cloud', type: 'qfieldcloud' },
  destination: { id: 'dst-w', name: 'Warehouse', type: 'postgis' },
  source_resource: '{"project_name":"Trees","gpkg_path":"data/trees.gpkg"}' as never,
  destination_target: { schema: 'field' },
  schedule: { kind: 'interval', timezone: 'UTC', interval: 1, minute: 0 },
  map_available: false,
};

describe('Fieldloop rules', () => {
  it.each([
    [{ mergin: true }, ['merginmaps']],
    [{ mergin_sync: false, qfield: true }, ['qfieldcloud']],
    [{ qfield_sync: true, mergin_sync: true }, ['qfieldcloud', 'merginmaps']],
    [null, []],
  ])('features %j offer %j', (features, ids) => {
    expect(availableProviders(features).map((p) => p.id)).toEqual(ids);
  });

  it.each([
    ['0', 5],
    ['1441', 5],
    ['2.5', 5],
    ['abc', 5],
    ['1', 1],
    ['1440', 1440],
  ])('interval %j from 5 is %d', (typed, n) => {
    expect(parsedInterval(typed, 5)).toBe(n);
  });

  it('a stored invalid interval or a long name stops its step', () => {
    const w = { ...newWizard('UTC'), interval: 0 };
    expect(stepProblem(w, 5, {})).toBe('Set a Sync interval of at least 1 minute.');
    expect(stepProblem({ ...w, name: 'x'.repeat(121) }, 6, {})).toBe('Job name must be 120 characters or fewer.');
    expect(stepProblem({ ...w, providerId: 'merginmaps' }, 1, { qfield: true })).toBe('Mergin Maps is not available for this account.');
  });

  it.each([
    [{ ...SYNC_JOB }, 'Every 1 minute'],
    [{ ...SYNC_JOB, schedule: { ...SYNC_JOB.schedule!, interval: 15 } }, 'Every 15 minutes'],
    [{ ...SYNC_JOB, enabled: false, review: { schedule: 'Every 15 minutes' } }, 'Manual · Every 15 minutes'],
    [{ ...SYNC_JOB, enabled: false }, 'Manual / No schedule'],
  ])('interval column of %#', (job, text) => {
    expect(intervalColumn(job as Job)).toBe(text);
  });

  it.each([
    [512, '512 B'],
    [1536, '1.5 KB'],
    [20 * 1024, '20 KB'],
    [5 * 1024 * 1024, '5.0 MB'],
    [3 * 1024 ** 3, '3.0 GB'],
  ])('size %d reads %j', (bytes, text) => {
    expect(sizeText(bytes)).toBe(text);
  });

  it.each([
    ['Your token lacks jobs:write (HTTP 403)', 'Your token does not have permission to create or change Jobs. Add the jobs:write scope.'],
    ['feature_disabled', 'This Fieldloop provider is not available for this account.'],
    ['', 'Projects could not be listed.'],
    ['Something went wrong.', 'Projects could not be listed.'],
  ])('failure %j reads %j', (text, message) => {
    expect(fieldloopText(text, 'Projects could not be listed.')).toBe(message);
  });

  it('the body sends attachment keys only when they say something', () => {
    const base = { ...newWizard('Europe/Oslo'), providerId: 'merginmaps', sourceId: 's', destinationId: 'd', schema: ' field ', name: ' Trees ' };
    const project = { id: 'p', name: 'Trees', path: '' };
    const resource = { name: 'trees.gpkg', path: '' };
    const on = jobBody({ ...base, project, resource, direction: 'bidirectional' });
    expect(on.source_resource).toEqual({ project_id: 'p', project_name: 'Trees', project_path: 'Trees', gpkg: 'trees.gpkg', gpkg_path: 'trees.gpkg', direction: 'bidirectional' });
    expect(on).toMatchObject({ name: 'Trees', kind: 'sync', destination_target: { schema: 'field' }, schedule: { kind: 'interval', timezone: 'Europe/Oslo', interval: 5, minute: 0 } });
    const off = jobBody({ ...base, providerId: 'qfieldcloud', project, resource, direction: 'bidirectional', attachments: false, attachmentDir: ' /srv/photos ' });
    expect(off.source_resource).toMatchObject({ direction: 'pull', attachments: false, attachment_dir: '/srv/photos' });
  });
});

async function openTab(features: Record<string, boolean> = { qfield_sync: true, mergin: true }, jobs: Job[] = []) {
  const bridge = startingBridge({ ...SESSION, features })
    .answer('ListSources', SOURCES)
    .answer('ListDestinations', DESTINATIONS)
    .answer('ListJobs', jobs)
    .answer('ListSourceProjects', PROJECTS)
    .answer('DiscoverDestination', { host: 'h', database: 'd', schemas: ['public', 'field'] });
  const page = await bootPage(bridge, '#create/synchronization');
  await settle();
  return { bridge, ...page };
}

const cards = () => Array.from(document.querySelectorAll<HTMLElement>('.fs-card')).map((c) => c.dataset.provider);
const typeInto = (id: string, value: string, event = 'input') => {
  const input = $(id) as HTMLInputElement;
  input.value = value;
  input.dispatchEvent(new Event(event));
};

describe('the Synchronization tab', { timeout: 30000 }, () => {
  it('offers Mergin Maps for the mergin flag alone and checks each step', async () => {
    await openTab({ mergin: true });
    expect(shown('fs-list-pane')).toBe(true);
    expect($('fs-list').textContent).toBe('No Fieldloop projects yet. Existing synchronization Jobs appear here automatically.');
    $('fs-new').click();
    await settle();
    expect(cards()).toEqual(['merginmaps']);
    $('fs-next').click();
    expect($('fs-wizard-error').textContent).toBe('Choose a provider.');
    document.querySelector<HTMLElement>('[data-provider="merginmaps"]')!.click();
    $('fs-next').click();
    expect($('fs-step-title').textContent).toBe('Connection');
    expect(Array.from(($('fs-source') as HTMLSelectElement).options).map((o) => o.textContent)).toEqual(['Choose connection', 'Mergin team']);
    $('fs-next').click();
    expect($('fs-wizard-error').textContent).toBe('Choose a saved Mergin Maps connection.');
  });

  it('drops a late inspection of a project no longer chosen', async () => {
    const { bridge } = await openTab();
    $('fs-new').click();
    await settle();
    document.querySelector<HTMLElement>('[data-provider="qfieldcloud"]')!.click();
    $('fs-next').click();
    choose('fs-source', 'src-q');
    $('fs-next').click();
    await settle();
    expect($('fs-project-status').textContent).toBe('2 projects');
    const slowA = bridge.hold('InspectSourceProject');
    bridge.answerOnce('InspectSourceProject', { project: PROJECTS[1], geopackages: [{ name: 'hydrants.gpkg', path: 'utilities/hydrants.gpkg' }] });
    choose('fs-project', 'pa');
    choose('fs-project', 'pb');
    await settle();
    expect(bridge.callsOf('InspectSourceProject')[1][1]).toMatchObject({ project_id: 'pb', project_name: 'Hydrants', project_path: 'utilities/hydrants' });
    expect(($('fs-resource') as HTMLSelectElement).value).toBe('utilities/hydrants.gpkg');
    expect($('fs-resource-status').textContent).toBe('GeoPackage selected');
    slowA.resolve({ project: PROJECTS[0], geopackages: [{ name: 'trees.gpkg' }] });
    await settle();
    expect(Array.from(($('fs-resource') as HTMLSelectElement).options).map((o) => o.textContent)).toEqual(['Choose GeoPackage', 'hydrants.gpkg']);
    expect(($('fs-project') as HTMLSelectElement).value).toBe('pb');
  });

  it('creates a Job through every step and opens its detail', async () => {
    const { bridge } = await openTab();
    bridge.answer('InspectSourceProject', { project: PROJECTS[0], geopackages: [{ name: 'a.gpkg' }, { name: 'b.gpkg', path: 'data/b.gpkg' }] });
    bridge.answer('CreateJob', (job: Job) => ({ ...job, id: 'job-new', source: SOURCES[0], destination: DESTINATIONS[0], map_available: true }));
    $('fs-new').click();
    await settle();
    document.querySelector<HTMLElement>('[data-provider="qfieldcloud"]')!.click();
    $('fs-next').click();
    choose('fs-source', 'src-q');
    $('fs-next').click();
    await settle();
    choose('fs-project', 'pa');
    await settle();
    expect($('fs-resource-status').textContent).toBe('Choose a GeoPackage');
    $('fs-next').click();
    expect($('fs-wizard-error').textContent).toBe('Choose a GeoPackage.');
    choose('fs-resource', 'data/b.gpkg');
    $('fs-next').click();
    choose('fs-dest', 'dst-w');
    await settle();
    expect($('fs-schema-status').textContent).toBe('2 schemas');
    typeInto('fs-schema', 'Field');
    expect(shown('fs-schema-hint')).toBe(false);
    typeInto('fs-schema', 'survey');
    expect($('fs-schema-hint').textContent).toBe('New schema — will be created on first synchronization');
    $('fs-next').click();
    typeInto('fs-interval', '0', 'change');
    expect(($('fs-interval') as HTMLInputElement).value).toBe('5');
    typeInto('fs-interval', '1441', 'change');
    typeInto('fs-interval', '15', 'change');
    $('fs-next').click();
    expect(($('fs-name') as HTMLInputElement).value).toBe('QFieldCloud · Trees');
    const review = Array.from($('fs-review').querySelectorAll('dt')).map((dt) => `${dt.textContent}: ${dt.nextElementSibling?.textContent}`);
    expect(review).toEqual([
      'Provider: QFieldCloud',
      'Connection: Field cloud',
      'Project: Trees',
      'GeoPackage: b.gpkg',
      'PostGIS: Warehouse',
      'Schema: survey',
      'Schedule: Every 15 minutes',
      'Enabled: Yes',
      'Attachments: Enabled',
      'Attachment directory: Job-private directory',
    ]);
    $('fs-create').click();
    await settle();
    const [body] = bridge.callsOf('CreateJob')[0] as [Job];
    expect(body.source_resource).toEqual({ project_id: 'pa', project_name: 'Trees', project_path: 'Trees', gpkg: 'b.gpkg', gpkg_path: 'data/b.gpkg', direction: 'pull' });
    expect(body.schedule).toMatchObject({ kind: 'interval', interval: 15 });
    expect(shown('fs-detail-pane')).toBe(true);
    expect($('fs-detail-title').textContent).toBe('QFieldCloud · Trees');
    expect(shown('fs-view-map')).toBe(true);
  });

  it('a Job without a map opens its detail; the files tab lists what was synchronized', async () => {
    const { bridge } = await openTab({ qfield_sync: true }, [SYNC_JOB, { ...SYNC_JOB, id: 'c', kind: 'convert' }]);
    bridge.answer('ListJobSyncFiles', [{ id: 'f1', name: 'trees.gpkg', category: 'current', size: 1536, modified_at: '2026-01-01T00:00:00Z' }]);
    const rows = $('fs-list').querySelectorAll('tbody tr');
    expect(rows).toHaveLength(1);
    expect(Array.from(rows[0].querySelectorAll('td')).map((td) => td.textContent).slice(1, 7)).toEqual(['QFieldCloud', 'Trees', 'data/trees.gpkg', 'Warehouse · field', 'Enabled', 'Every 1 minute']);
    expect(rows[0].textContent).not.toContain('View Map');
    (rows[0].querySelector('td:nth-child(3)') as HTMLElement).click();
    expect(shown('fs-detail-pane')).toBe(true);
    expect(document.getElementById('fs-view-map')).toBeNull();
    $('fs-tab-files').click();
    await settle();
    expect(Array.from($('fs-detail-body').querySelectorAll('td')).map((td) => td.textContent).slice(0, 3)).toEqual(['trees.gpkg', 'Current', '1.5 KB']);
  });
});

// Walks a fresh QFieldCloud wizard to the step: Field cloud, Trees with its one GeoPackage.
async function wizardAt(bridge: Awaited<ReturnType<typeof openTab>>['bridge'], step: 2 | 4) {
  bridge.answer('InspectSourceProject', { project: PROJECTS[0], geopackages: [{ name: 'trees.gpkg' }] });
  $('fs-new').click();
  await settle();
  document.querySelector<HTMLElement>('[data-provider="qfieldcloud"]')!.click();
  $('fs-next').click();
  if (step === 2) return;
  choose('fs-source', 'src-q');
  $('fs-next').click();
  await settle();
  choose('fs-project', 'pa');
  await settle();
  $('fs-next').click();
  expect($('fs-step-title').textContent).toBe('PostGIS destination');
}

const dialogTitle = () => document.querySelector('[role="dialog"] h2, [role="dialog"] .dialog-title')?.textContent;
const optionValues = (id: string) => Array.from(($(id) as HTMLSelectElement).options).map((o) => o.value);

describe('the wizard buttons', { timeout: 30000 }, () => {
  it('"Add Connection" saves a Source of the provider type and chooses it', async () => {
    const { bridge } = await openTab();
    await wizardAt(bridge, 2);
    const added = { id: 'src-new', name: 'New cloud', type: 'qfieldcloud' };
    bridge.answer('CreateSource', added).answer('ListSources', [...SOURCES, added]);
    $('fs-add-source').click();
    expect(dialogTitle()).toBe('Add Source');
    (document.getElementById('rs-name') as HTMLInputElement).value = ' New cloud ';
    $('rs-save').click();
    await settle();
    expect(bridge.callsOf('CreateSource')[0].slice(0, 2)).toEqual(['New cloud', 'qfieldcloud']);
    expect(document.getElementById('rs-name')).toBeNull();
    expect(optionValues('fs-source')).toEqual(['', 'src-q', 'src-new']);
    expect(($('fs-source') as HTMLSelectElement).value).toBe('src-new');
    $('fs-next').click();
    await settle();
    expect(bridge.callsOf('ListSourceProjects').pop()).toEqual(['src-new']);
  });

  it('"Add Destination" saves a PostGIS Destination, chooses it and lists its schemas', async () => {
    const { bridge } = await openTab();
    await wizardAt(bridge, 4);
    const added = { id: 'dst-new', name: 'Survey DB', type: 'postgis' };
    bridge.answer('CreateDestination', added).answer('ListDestinations', [...DESTINATIONS, added]);
    $('fs-add-dest').click();
    expect(dialogTitle()).toBe('Add Destination');
    (document.getElementById('rs-name') as HTMLInputElement).value = 'Survey DB';
    $('rs-save').click();
    await settle();
    expect(bridge.callsOf('CreateDestination')[0].slice(0, 2)).toEqual(['Survey DB', 'postgis']);
    expect(optionValues('fs-dest')).toEqual(['', 'dst-w', 'dst-new']);
    expect(($('fs-dest') as HTMLSelectElement).value).toBe('dst-new');
    expect(bridge.callsOf('DiscoverDestination').pop()).toEqual(['dst-new', '']);
    expect($('fs-schema-status').textContent).toBe('2 schemas');
  });

  it.each([
    { step: 2 as const, button: 'fs-test-source', select: 'fs-source', id: 'src-q', op: 'TestSavedSource' as const, status: 'fs-source-status', none: 'Choose a connection.', ok: 'Reached the source.', failed: 'The connection could not be tested.' },
    { step: 4 as const, button: 'fs-test-dest', select: 'fs-dest', id: 'dst-w', op: 'TestSavedDestination' as const, status: 'fs-dest-status', none: 'Choose a PostGIS Destination.', ok: 'Connected.', failed: 'The Destination could not be tested.' },
  ])('$button tests the chosen record and shows the answer', async ({ step, button, select, id, op, status, none, ok, failed }) => {
    const { bridge } = await openTab();
    await wizardAt(bridge, step);
    $(button).click();
    await settle();
    expect($('fs-wizard-error').textContent).toBe(none);
    expect(bridge.callsOf(op)).toEqual([]);

    choose(select, id);
    await settle();
    const held = bridge.hold(op);
    $(button).click();
    expect($(status).textContent).toBe('Testing…');
    held.resolve({ ok: true, message: 'Reached it in 20 ms.' });
    await settle();
    expect(bridge.callsOf(op)).toEqual([[id]]);
    expect([$(status).textContent, $('fs-wizard-error').textContent]).toEqual(['Reached it in 20 ms.', '']);

    const cases: [() => void, string, string][] = [
      [() => bridge.answerOnce(op, { ok: true }), ok, ''],
      [() => bridge.failOnce(op, ''), '', failed],
      [() => bridge.failOnce(op, 'Your token lacks sources:read'), '', 'Your token does not have permission to list Sources. Add the sources:read scope.'],
    ];
    for (const [answer, statusText, errorText] of cases) {
      answer();
      $(button).click();
      await settle();
      expect([$(status).textContent, $('fs-wizard-error').textContent]).toEqual([statusText, errorText]);
    }
  });
});

describe('the way to and from the Jobs page', { timeout: 30000 }, () => {
  it('"Open in Jobs" shows the Jobs page with that Job highlighted', async () => {
    const other: Job = { ...SYNC_JOB, id: 'job-t', name: 'Other sync' };
    const { store } = await openTab({ qfield_sync: true }, [SYNC_JOB, other]);
    (Array.from($('fs-list').querySelectorAll('button')).find((b) => b.textContent === 'Trees sync') as HTMLElement).click();
    $('fs-open-jobs').click();
    await settle();
    expect(store.state.route.page).toBe('jobs');
    expect(shown('view-jobs')).toBe(true);
    const highlighted = Array.from(document.querySelectorAll<HTMLElement>('#jobs-list tbody tr.is-current')).map((r) => r.dataset.jobId);
    expect(highlighted).toEqual(['job-s']);
  });

  it('the Jobs page\'s "Open map" opens the synchronization map of a Job with a map', async () => {
    const mapped: Job = { ...SYNC_JOB, map_available: true };
    const plain: Job = { ...SYNC_JOB, id: 'job-p', name: 'No map sync' };
    const bridge = startingBridge({ ...SESSION, features: { qfield_sync: true } })
      .answer('ListJobs', [mapped, plain])
      .answer('ListJobRuns', [])
      .answer('ListJobSyncFiles', [])
      .answer('ListTimezones', ['UTC']);
    const { store } = await bootPage(bridge, '#jobs');
    await settle();
    const viewer = { open: vi.fn((_job: unknown, _options: unknown) => Promise.resolve()), close: vi.fn() };
    window.OrvantaSyncMap = viewer as never;
    const history = (name: string) => {
      const row = Array.from(document.querySelectorAll<HTMLTableRowElement>('#jobs-list tbody tr')).find((r) => r.textContent?.includes(name))!;
      return Array.from(row.querySelectorAll('button')).find((b) => b.textContent === 'History')!;
    };

    history('No map sync').click();
    await settle();
    expect(document.getElementById('jobs-open-map')).toBeNull();

    $('jobs-back').click();
    await settle();
    history('Trees sync').click();
    await settle();
    $('jobs-open-map').click();
    await settle();
    expect(store.state.route).toMatchObject({ page: 'create', mode: 'synchronization' });
    expect(shown('fs-map-pane')).toBe(true);
    expect(viewer.open).toHaveBeenCalledTimes(1);
    expect(viewer.open.mock.calls[0][0]).toEqual({ id: 'job-s', name: 'Trees sync' });
  });
});
