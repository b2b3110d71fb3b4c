import { describe, expect, it } from 'vitest';
import type { Job } from '../records';
import { TEST_CATALOG } from '../transform/testing-catalog';
import { settle } from '../testing/fake-bridge';
import type { FakeBridge } from '../testing/fake-bridge';
import { $, bootPage, SESSION, startingBridge } from '../testing/page';
import { makeNode } from './model';
import type { Kind, PipelineNode } from './model';

const NEED_SAVED = 'Jobs require a saved Source and saved Destination.';

const node = (id: string, kind: Kind, subtype: string, extra: Partial<PipelineNode> = {}): PipelineNode => ({ ...makeNode(id, kind, subtype), ...extra });
const savedSource = () => node('n1', 'source', 'postgis', { sourceId: 'src-1', sourceResource: { schema: 'public', table: 'parcels' } });
const savedDest = () => node('n3', 'destination', 'postgis', { destId: 'dst-1', destTarget: { schema: 'out', table: 'parcels', write_mode: 'replace', note: '' } });

const dialogButton = (label: string) => Array.from(document.querySelectorAll<HTMLButtonElement>('[role="dialog"] button')).find((b) => b.textContent === label)!;

async function designer(configure: (b: FakeBridge) => void = () => undefined) {
  const bridge = startingBridge().answer('TransformationCatalog', TEST_CATALOG).answer('ListTimezones', ['UTC']).answer('PreviewSchedule', { next_runs: [] }).answer('ListJobs', []);
  configure(bridge);
  const page = await bootPage(bridge, '#create/pipeline');
  const d = await import('./designer');
  const put = (nodes: PipelineNode[]) => {
    d.st.nodes = nodes;
    d.redraw();
  };
  return { bridge, d, put, ...page };
}

const saveButton = () => $('pd-save-job') as HTMLButtonElement;

describe('Save as Job', { timeout: 30000 }, () => {
  it.each<[string, () => PipelineNode[], string]>([
    ['an empty canvas', () => [], 'Add a Source first.'],
    ['an Upload source', () => [node('n1', 'source', 'upload'), savedDest()], NEED_SAVED],
    ['no saved Source chosen', () => [node('n1', 'source', 'postgis'), savedDest()], NEED_SAVED],
    ['a Source without its table', () => [node('n1', 'source', 'postgis', { sourceId: 'src-1' }), savedDest()], 'Choose the Source resource before saving a Job.'],
    ['a Download destination', () => [savedSource(), node('n3', 'destination', 'download')], NEED_SAVED],
    ['a duckdb destination', () => [savedSource(), node('n3', 'destination', 'duckdb', { destId: 'dst-9' })], NEED_SAVED],
    ['a Destination without its table', () => [savedSource(), node('n3', 'destination', 's3', { destId: 'dst-2' })], 'Choose the Destination target before saving a Job.'],
    ['a Prepare step on a database source', () => [savedSource(), node('n2', 'prepare', ''), savedDest()], 'Preparation is available for sources that keep the original downloaded file.'],
    ['a saved Source and Destination', () => [savedSource(), savedDest()], 'Save this pipeline as a reusable Job.'],
  ])('%s: %s', async (_name, nodes, title) => {
    const { put, d } = await designer();
    if (nodes().some((n) => n.kind === 'prepare')) d.st.plan = { version: 1, description: '', input_kind: 'text', output_kind: 'geojson', operations: [{ op: 'extract_json' }] };
    put(nodes());
    expect(saveButton().title).toBe(title);
    expect(saveButton().disabled).toBe(title !== 'Save this pipeline as a reusable Job.');
  });

  it('a token without jobs:write is told so', async () => {
    const { put, store } = await designer();
    store.notePermissions('needs jobs:write');
    put([savedSource(), savedDest()]);
    expect(saveButton().title).toBe('Your token does not have permission to save Jobs. Add the jobs:write scope.');
    expect(saveButton().disabled).toBe(true);
  });

  it('saves a manual Job disabled, with the canvas body and a trimmed name', async () => {
    const { put, bridge, d } = await designer((b) => b.answer('CreateJob', (body: Job) => ({ ...body, id: 'job-7' })));
    d.st.formatId = 'GPKG';
    put([savedSource(), node('n2', 'convert', ''), savedDest()]);
    saveButton().click();
    await settle();
    expect(document.querySelector('[role="dialog"] h2')?.textContent).toBe('Save as Job');
    expect($('pd-job-hint').textContent).toBe('New Jobs stay off until you enable automatic execution. Manual Jobs run from Run Now.');
    expect(document.activeElement?.id).toBe('pd-job-name');

    ($('pd-job-name') as HTMLInputElement).value = '';
    dialogButton('Save Job').click();
    await settle();
    expect($('pd-job-error').textContent).toBe('Enter a Job name.');

    ($('pd-job-name') as HTMLInputElement).value = '  Nightly parcels  ';
    dialogButton('Save Job').click();
    await settle();
    const [[body]] = bridge.callsOf('CreateJob') as [Job][];
    expect(body).toEqual({
      name: 'Nightly parcels',
      description: '',
      enabled: false,
      kind: 'convert',
      source_id: 'src-1',
      source_resource: { schema: 'public', table: 'parcels' },
      transform_mode: 'manual',
      recipe_id: '',
      operations: [],
      sql: '',
      python_script: '',
      python_filename: '',
      output_fields: null,
      output_format: 'GPKG',
      target_crs: '',
      pipeline: { transform: false, convert: true, python: false },
      destination_id: 'dst-1',
      destination_target: { schema: 'out', table: 'parcels', write_mode: 'replace' },
      schedule: { kind: 'manual', timezone: 'UTC', minute: 0 },
      notifications: { email: { enabled: false }, webhook: { enabled: false } },
    });
    expect($('pd-error').textContent).toBe('Saved Job “Nightly parcels”.');
    expect(document.querySelector('[role="dialog"]')).toBeNull();
  });

  it('a Job opened on the canvas saves its changes with Save changes', async () => {
    const job: Job = {
      id: 'job-1',
      name: 'Parcels',
      enabled: true,
      kind: 'convert',
      source_id: 'src-2',
      source_resource: { key: 'exports/parcels.js' },
      destination_id: 'dst-1',
      destination_target: { schema: 'out', table: 'parcels' },
      output_format: 'GPKG',
      operations: [],
      prepare: '{"version":1,"description":"","input_kind":"text","output_kind":"geojson","operations":[{"op":"extract_json"}]}',
      source: { id: 'src-2', name: 'Bucket', type: 's3' },
      destination: { id: 'dst-1', name: 'Warehouse', type: 'postgis' },
      schedule: { kind: 'daily', timezone: 'UTC', hour: 2, minute: 30 },
    };
    const prepared = { id: 'ws9', filename: 'normalized.geojson', dataset_type: 'vector', layers: [{ name: 'parcels', has_geometry: true }] };
    const { bridge, shell } = await designer((b) =>
      b
        .answer('ListJobs', [job])
        .answer('GetJob', job)
        .answer('UpdateJob', (_id: string, body: Job) => ({ ...job, ...body }))
        .answer('ImportPreparedSource', prepared)
        .answer('GetSession', SESSION)
        .answer('GetTransformations', { operations: [] }),
    );
    shell.navigate('jobs');
    await settle();
    Array.from(document.querySelectorAll<HTMLButtonElement>('#jobs-list button')).find((b) => b.textContent === 'Edit')!.click();
    await settle();
    expect(location.hash).toBe('#create/pipeline');
    expect(Array.from(document.querySelectorAll<HTMLElement>('.pd-card')).map((c) => c.dataset.kind)).toEqual(['source', 'prepare', 'convert', 'destination']);
    await settle(10);
    expect($('pd-error').textContent).toBe('Editing “Parcels” on the Pipeline canvas.');
    // A prepared raw-file source is imported with its plan at once.
    expect(bridge.callsOf('ImportPreparedSource')).toEqual([['src-2', { key: 'exports/parcels.js' }, { version: 1, description: '', input_kind: 'text', output_kind: 'geojson', operations: [{ op: 'extract_json' }] }]]);
    expect(document.querySelector('.pd-card[data-kind="source"] .pd-card-word')?.textContent).toBe('Configured');
    expect(saveButton().textContent).toBe('Save changes');
    saveButton().click();
    await settle(10);
    expect(($('pd-job-auto') as HTMLInputElement).checked).toBe(true);
    dialogButton('Save changes').click();
    await settle(10);
    const [[id, body]] = bridge.callsOf('UpdateJob') as [string, Job][];
    expect(id).toBe('job-1');
    expect(body).toMatchObject({
      name: 'Parcels',
      enabled: true,
      source_resource: { key: 'exports/parcels.js' },
      output_format: 'GPKG',
      schedule: { kind: 'daily', hour: 2, minute: 30 },
      prepare: { version: 1, operations: [{ op: 'extract_json' }] },
    });
    expect($('pd-error').textContent).toBe('Saved changes to “Parcels”.');
  });
});
