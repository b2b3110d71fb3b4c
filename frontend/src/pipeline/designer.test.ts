import { beforeEach, describe, expect, it } from 'vitest';
import type { Workspace } from '../records';
import { TEST_CATALOG } from '../transform/testing-catalog';
import { settle } from '../testing/fake-bridge';
import type { FakeBridge } from '../testing/fake-bridge';
import { $, bootPage, choose, SESSION, shown, startingBridge } from '../testing/page';

const roads: Workspace = {
  id: 'ws1',
  filename: 'roads.geojson',
  size: 2048,
  format: 'GeoJSON',
  dataset_type: 'vector',
  layers: [
    { name: 'roads', has_geometry: true, fields: [{ name: 'name', type: 'String' }, { name: 'lanes', type: 'Integer' }] },
    { name: 'owners', has_geometry: false, fields: [{ name: 'owner', type: 'String' }] },
  ],
};

const cards = () => [...document.querySelectorAll<HTMLElement>('.pd-card')];
const card = (kind: string) => document.querySelector<HTMLElement>(`.pd-card[data-kind="${kind}"]`)!;
const word = (kind: string) => card(kind).querySelector('.pd-card-word')!.textContent;
const click = (el: Element) => (el as HTMLElement).click();
const button = (text: string, root: ParentNode = document) => [...root.querySelectorAll('button')].find((b) => b.textContent?.trim() === text)!;

let bridge: FakeBridge;

async function dropped(): Promise<void> {
  bridge.emit('files-dropped', ['/data/roads.geojson']);
  await settle(10);
}

beforeEach(async () => {
  bridge = startingBridge()
    .answer('TransformationCatalog', TEST_CATALOG)
    .answer('UploadWorkspace', roads)
    .answer('GetSession', SESSION)
    .answer('GetTransformations', { operations: [] })
    .answer('SetTransformations', { layers: ['roads'], operations: [] })
    .answer('ConvertWorkspace', { filename: 'roads.gpkg' })
    .answer('NewWorkspace', SESSION);
  await bootPage(bridge, '#create/pipeline');
});

// Each case boots the whole page; a loaded machine needs more than the default five seconds.
describe('Pipeline designer', { timeout: 30000 }, () => {
  it('builds Upload → Transform → Convert → Download from a file dropped on the empty canvas', async () => {
    expect(shown('pd-empty')).toBe(true);
    expect($('pd-subtitle').textContent).toBe('Drop a file or add a Source to start.');
    await dropped();
    expect(cards().map((c) => c.dataset.kind)).toEqual(['source', 'transform', 'convert', 'destination']);
    expect(bridge.callsOf('UploadWorkspace')).toEqual([['/data/roads.geojson']]);
    expect(shown('pd-empty')).toBe(false);
    expect(card('source').querySelector('.pd-card-title')!.textContent).toBe('roads.geojson');
    expect(card('source').querySelector('.pd-card-meta')!.textContent).toBe('GeoJSON · vector');
    expect(word('source')).toBe('Configured');
    expect(word('destination')).toBe('Not configured');
    expect(card('convert').querySelector('.pd-card-title')!.textContent).toBe('Keep source format');
    expect(card('source').classList.contains('is-selected')).toBe(true);
    expect(document.querySelectorAll('.pd-arrow')).toHaveLength(3);
  });

  it('runs without an output format, marks the cards and offers the result for saving', async () => {
    await dropped();
    bridge.answer('SaveConvertedFile', '/home/me/out/roads.gpkg');
    click($('pd-run'));
    await settle(10);
    expect(bridge.callsOf('SetTransformations')).toEqual([[{ layers: ['roads'], operations: [] }]]);
    expect(bridge.callsOf('ConvertWorkspace')).toEqual([[{ target_crs: '', layers: ['roads'] }]]);
    expect(['source', 'transform', 'convert', 'destination'].map(word)).toEqual(['Configured', 'Configured', 'Configured', 'Configured']);
    expect(card('destination').querySelector('.pd-card-title')!.textContent).toBe('roads');
    expect($('pd-ready').textContent).toBe('Ready: roads.gpkg');
    click($('pd-save-as'));
    await settle();
    expect(bridge.callsOf('SaveConvertedFile')).toHaveLength(1);
    expect(store().busy.run).toBe(false);
  });

  it.each([
    ['a plain failure', 'bad layer (HTTP 500)', 'Conversion failed\nbad layer (HTTP 500)'],
    ['a failure already prefixed', 'Conversion failed: the driver refused', 'Conversion failed: the driver refused'],
  ])('shows %s of the conversion once, on the Convert card', async (_n, failure, shownText) => {
    await dropped();
    bridge.failOnce('ConvertWorkspace', failure);
    click($('pd-run'));
    await settle(10);
    expect($('pd-error').textContent).toBe(shownText);
    expect(word('convert')).toBe('Error');
    expect(word('destination')).toBe('Not configured');
    expect(($('pd-run') as HTMLButtonElement).disabled).toBe(false);
  });

  it('marks only the destination when the delivery fails after the conversion', async () => {
    bridge.answer('ListDestinations', [{ id: 'dst-1', name: 'Shared drive', type: 's3', configuration: { bucket: 'exports' } }]);
    await dropped();
    click(document.querySelector('.pd-item[data-kind="destination"][data-subtype="s3"]')!);
    await settle(10);
    expect(($('pd-run') as HTMLButtonElement).title).toBe('Enter the required destination details.');
    choose('pd-saved-destination', 'dst-1');
    const key = document.querySelector<HTMLInputElement>('#pd-panel-body input[type="text"]')!;
    key.value = 'exports/roads.gpkg';
    key.dispatchEvent(new Event('input'));
    bridge.failOnce('DeliverWorkspace', 'The bucket refused the object. (forbidden, HTTP 403)');
    click($('pd-run'));
    await settle(10);
    expect(bridge.callsOf('DeliverWorkspace')).toEqual([['dst-1', { key: 'exports/roads.gpkg', write_mode: 'create' }]]);
    expect($('pd-error').textContent).toBe('Conversion finished. Delivery did not complete. The bucket refused the object. (forbidden, HTTP 403)');
    expect(['source', 'transform', 'convert', 'destination'].map(word)).toEqual(['Configured', 'Configured', 'Configured', 'Error']);
    expect(card('destination').classList.contains('is-selected')).toBe(true);
  });

  it('adds two transformations through their forms, offering the renamed column downstream', async () => {
    await dropped();
    click(card('transform'));
    click($('pd-add-transformation'));
    await settle();
    click(document.querySelector('.pd-pick[data-op="rename_column"]')!);
    const to = [...document.querySelectorAll<HTMLInputElement>('#pd-add-form input')][0];
    to.value = 'title';
    to.dispatchEvent(new Event('input'));
    click(button('Save', $('pd-add-dialog')));
    await settle();
    click($('pd-add-transformation'));
    await settle();
    expect([...document.querySelectorAll('.pd-pick')].map((b) => (b as HTMLElement).dataset.op)).toEqual(['rename_column', 'compute_column', 'trim_whitespace', 'filter_rows', 'clip', 'buffer']);
    click(document.querySelector('.pd-pick[data-op="filter_rows"]')!);
    const column = document.querySelector<HTMLSelectElement>('#pd-add-form select[id^="pd-f-column"]')!;
    expect([...column.options].map((o) => o.value)).toEqual(['title', 'lanes']);
    click(button('Save', $('pd-add-dialog')));
    await settle();
    expect($('pd-add-error').textContent).toBe('Filter rows needs Value.');
    const operator = document.querySelector<HTMLSelectElement>('#pd-add-form select[id^="pd-f-operator"]')!;
    operator.value = 'in';
    operator.dispatchEvent(new Event('change'));
    const values = document.querySelector<HTMLTextAreaElement>('#pd-add-form textarea')!;
    values.value = 'A1, A2\nB7';
    values.dispatchEvent(new Event('input'));
    click(button('Save', $('pd-add-dialog')));
    await settle();
    expect(card('transform').querySelector('.pd-card-title')!.textContent).toBe('2 operations');
    click($('pd-run'));
    await settle(10);
    expect(bridge.callsOf('SetTransformations')[0][0]).toEqual({
      layers: ['roads'],
      operations: [
        { type: 'rename_column', from: 'name', to: 'title' },
        { type: 'filter_rows', mode: 'simple', column: 'title', operator: 'in', values: ['A1', 'A2', 'B7'] },
      ],
    });
  });

  it('keeps each layer its own list, and does not offer a buffer for a table', async () => {
    await dropped();
    click(card('transform'));
    click($('pd-add-transformation'));
    await settle();
    click(document.querySelector('.pd-pick[data-op="trim_whitespace"]')!);
    click(button('Save', $('pd-add-dialog')));
    await settle();
    choose('pd-layer', 'owners');
    expect(card('transform').querySelector('.pd-card-title')!.textContent).toBe('No operations');
    click($('pd-add-transformation'));
    await settle();
    expect(document.querySelector('.pd-pick[data-op="buffer"]')).toBeNull();
    click(button('Cancel', $('pd-add-dialog')));
    choose('pd-layer', 'roads');
    expect(card('transform').querySelector('.pd-card-title')!.textContent).toBe('1 operation');
  });

  it('previews raw and transformed data and drops a late answer after a layer change', async () => {
    await dropped();
    const rows = Array.from({ length: 250 }, (_, i) => ({ name: `r${i}`, lanes: i % 3 === 0 ? null : i }));
    const data = (layer: string) => ({ workspace_id: 'ws1', layer, fields: [{ name: 'name', type: 'String' }, { name: 'lanes', type: 'Integer' }], has_geometry: true, row_count: 250, preview_row_count: 250, limit: 250, truncated: true, rows });
    bridge.answer('PreviewResult', { state: { layers: ['roads'], operations: [] } });
    const held = bridge.hold('DataPreview');
    click($('pd-preview-button'));
    await settle(10);
    expect(shown('pd-preview')).toBe(true);
    expect($('pd-preview-data').textContent).toBe('Loading preview…');
    // The layer changes while the first answer is on its way: the late answer is not drawn.
    choose('pd-preview-layer', 'owners');
    await settle();
    held.resolve(data('roads'));
    await settle();
    expect(document.querySelector('#pd-preview-table')).toBeNull();
    bridge.answer('DataPreview', data('owners'));
    choose('pd-preview-layer', 'roads');
    await settle();
    expect(document.querySelectorAll('#pd-preview-table tbody tr')).toHaveLength(100);
    expect($('pd-page-label').textContent).toBe('Rows 1–100 of 250');
    expect(document.querySelector('#pd-preview-table td.is-null')!.textContent).toBe('null');
    expect($('pd-preview-data').textContent).toContain('Preview is truncated. Convert to download the full result.');
    const calls = bridge.callsOf('DataPreview').length;
    click($('pd-page-next'));
    click($('pd-preview-transformed'));
    click($('pd-preview-source'));
    await settle();
    expect(bridge.callsOf('DataPreview').length).toBe(calls);
  });

  it('shows the records in place of the map when the view has no WebGL, and no map for a layer without geometry', async () => {
    await dropped();
    const data = { workspace_id: 'ws1', layer: 'roads', fields: [{ name: 'name', type: 'String' }], has_geometry: true, row_count: 2, preview_row_count: 2, limit: 2, truncated: false, rows: [{ name: 'a' }, { name: 'b' }] };
    bridge.answer('PreviewResult', { state: { layers: ['roads'], operations: [] } }).answer('DataPreview', data);
    click($('pd-preview-button'));
    await settle(10);
    click($('pd-preview-kind-map'));
    await settle(10);
    expect($('pd-no-webgl').textContent).toBe('The map cannot be shown on this computer (WebGL is not available).');
    expect(document.querySelectorAll('#pd-preview-table tbody tr')).toHaveLength(2);
    expect(bridge.callsOf('SpatialPreview')).toHaveLength(0);
    choose('pd-preview-layer', 'owners');
    await settle(10);
    expect(document.getElementById('pd-no-webgl')).toBeNull();
    expect($('pd-preview-error').textContent).toBe('This layer has no geometry.');
    click($('pd-preview-kind-data'));
    await settle(10);
    expect(document.getElementById('pd-no-webgl')).toBeNull();
  });

  it('asks before replacing a source that holds a workspace, and clears the canvas on consent', async () => {
    await dropped();
    click(document.querySelector('.pd-item[data-kind="source"][data-subtype="postgis"]')!);
    await settle();
    expect(document.querySelector('.dialog p')!.textContent).toBe('Replace Upload with PostGIS?');
    click(button('Cancel', document.querySelector('.dialog')!));
    await settle();
    expect(card('source').querySelector('.pd-card-title')!.textContent).toBe('roads.geojson');
    expect(document.querySelector<HTMLButtonElement>('.pd-item[data-kind="prepare"]')!.disabled).toBe(true);
    click($('pd-clear'));
    await settle();
    expect(document.querySelector('.dialog p')!.textContent).toBe('This will remove the current source, processing steps, destination, and unsaved settings.');
    click(button('Clear canvas', document.querySelector('.dialog')!));
    await settle(10);
    expect(bridge.callsOf('NewWorkspace')).toHaveLength(1);
    expect(cards()).toHaveLength(0);
    expect(shown('pd-empty')).toBe(true);
    expect(shown('pd-clear')).toBe(false);
    expect(($('pd-run') as HTMLButtonElement).title).toBe('Upload a file first.');
  });

  it('undoes and redoes card edits with the keyboard', async () => {
    await dropped();
    const remove = card('convert').querySelector<HTMLButtonElement>('.pd-card-remove')!;
    expect(remove.getAttribute('aria-label')).toBe('Remove Convert');
    remove.click();
    expect(cards()).toHaveLength(3);
    card('source').dispatchEvent(new KeyboardEvent('keydown', { key: 'z', ctrlKey: true, bubbles: true }));
    expect(cards()).toHaveLength(4);
    card('source').dispatchEvent(new KeyboardEvent('keydown', { key: 'Z', ctrlKey: true, shiftKey: true, bubbles: true }));
    expect(cards()).toHaveLength(3);
    card('transform').dispatchEvent(new KeyboardEvent('keydown', { key: 'Enter', bubbles: true }));
    expect(card('transform').classList.contains('is-selected')).toBe(true);
    const x = card('transform').style.left;
    card('transform').dispatchEvent(new KeyboardEvent('keydown', { key: 'ArrowRight', bubbles: true }));
    expect(parseInt(card('transform').style.left)).toBe(parseInt(x) + 8);
    card('transform').dispatchEvent(new KeyboardEvent('keydown', { key: 'Delete', bubbles: true }));
    expect(cards().map((c) => c.dataset.kind)).toEqual(['source', 'destination']);
  });
});

let storeRef: { state: { busy: { run: boolean } } } | null = null;
const store = () => storeRef!.state;
beforeEach(async () => {
  storeRef = (await import('../shell/store')).store;
});
