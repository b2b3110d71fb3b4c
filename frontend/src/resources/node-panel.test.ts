import { describe, expect, it } from 'vitest';
import type { PostGISDiscovery, Workspace } from '../records';
import { settle } from '../testing/fake-bridge';
import { $, bootPage, choose, SESSION, startingBridge } from '../testing/page';

const roads: Workspace = { id: 'ws1', filename: 'roads.geojson', size: 10, format: 'GeoJSON', dataset_type: 'vector', layers: [{ name: 'roads', has_geometry: true, fields: [] }] };
const WAREHOUSE = { id: 'dst-1', name: 'Warehouse', type: 'postgis', configuration: { host: 'w.test', database: 'wh', has_password: true } };
const PARCELS = { id: 'src-1', name: 'Parcels', type: 'postgis', configuration: { host: 'db.test', database: 'gis' } };

const schemas = (schema = '', tables: PostGISDiscovery['tables'] = []): PostGISDiscovery => ({ host: 'w.test', database: 'wh', schemas: ['public', 'field'], schema, tables });
const options = (id: string) => [...document.querySelectorAll<HTMLOptionElement>(`#${id} option`)].map((o) => o.value);
// The suggestions a combo box offers when it takes the focus.
const suggestions = (id: string) => {
  $(id).dispatchEvent(new Event('focus'));
  return [...document.querySelectorAll<HTMLElement>(`#${id}-list [role="option"]`)].map((li) => li.dataset.value);
};

async function designer() {
  const bridge = startingBridge()
    .answer('UploadWorkspace', roads)
    .answer('GetSession', SESSION)
    .answer('GetTransformations', { operations: [] })
    .answer('ListSources', [PARCELS])
    .answer('ListDestinations', [WAREHOUSE]);
  await bootPage(bridge, '#/create/pipeline');
  return bridge;
}

describe('the saved-resource panels of the designer', { timeout: 20000 }, () => {
  it('discover a destination schema typed in capitals and list its tables', async () => {
    const bridge = await designer();
    bridge.answer('DiscoverDestination', schemas());
    (document.querySelector('.pd-item[data-kind="destination"][data-subtype="postgis"]') as HTMLElement).click();
    await settle(10);
    bridge.answer('DiscoverDestination', schemas('public', [{ schema: 'public', name: 'parcels', has_geometry: true, geometry_type: 'MultiPolygon' }]));
    choose('pd-saved-destination', 'dst-1');
    await settle(10);
    // An empty schema takes "public" when it is listed, and its tables are offered.
    expect(bridge.callsOf('DiscoverDestination')).toEqual([['dst-1', ''], ['dst-1', 'public']]);
    expect(($('pd-disc-schema') as HTMLInputElement).value).toBe('public');
    expect(suggestions('pd-disc-table')).toEqual(['parcels']);

    bridge.answer('DiscoverDestination', schemas('field', [{ schema: 'field', name: 'observations', has_geometry: true }]));
    const input = $('pd-disc-schema') as HTMLInputElement;
    input.value = 'FIELD';
    input.dispatchEvent(new Event('input'));
    await new Promise((r) => setTimeout(r, 400));
    await settle(10);
    expect(bridge.callsOf('DiscoverDestination').slice(-1)[0]).toEqual(['dst-1', 'field']);
    expect(suggestions('pd-disc-table')).toEqual(['observations']);
    expect($('pd-disc-hint').hidden).toBe(true);

    // Typing filters the suggestions; Down and Enter take one and discover it at once.
    bridge.answer('DiscoverDestination', schemas('public', [{ schema: 'public', name: 'parcels', has_geometry: true }]));
    const box = $('pd-disc-schema') as HTMLInputElement;
    box.value = 'UB';
    box.dispatchEvent(new Event('input'));
    expect([...document.querySelectorAll<HTMLElement>('#pd-disc-schema-list [role="option"]')].map((li) => li.dataset.value)).toEqual(['public']);
    box.dispatchEvent(new KeyboardEvent('keydown', { key: 'ArrowDown' }));
    box.dispatchEvent(new KeyboardEvent('keydown', { key: 'Enter' }));
    await settle(10);
    expect(bridge.callsOf('DiscoverDestination').slice(-1)[0]).toEqual(['dst-1', 'public']);
    expect(($('pd-disc-schema') as HTMLInputElement).value).toBe('public');

    const typed = $('pd-disc-schema') as HTMLInputElement;
    typed.value = 'staging';
    typed.dispatchEvent(new Event('input'));
    expect($('pd-disc-hint').textContent).toBe('New schema — will be created when the destination runs');
    expect(suggestions('pd-disc-table')).toEqual([]);

    // A typed table readies the card at once, and the panel keeps the focus.
    const word = () => document.querySelector('.pd-card[data-kind="destination"] .pd-card-word')?.textContent;
    const before = word();
    const table = $('pd-disc-table') as HTMLInputElement;
    table.focus();
    table.value = 'parcels_copy';
    table.dispatchEvent(new Event('input'));
    expect(word()).not.toBe(before);
    expect(document.activeElement).toBe(table);
  });

  it('test the chosen source as saved and show the answer under the summary', async () => {
    const bridge = await designer();
    bridge.answer('DiscoverSource', schemas()).answer('TestSavedSource', { ok: false, message: 'Could not connect to db.test.' });
    (document.querySelector('.pd-item[data-kind="source"][data-subtype="postgis"]') as HTMLElement).click();
    await settle(10);
    expect(($('pd-res-test') as HTMLButtonElement).disabled).toBe(true);
    choose('pd-saved-source', 'src-1');
    await settle(10);
    expect(options('pd-disc-schema')).toEqual(['', 'public', 'field']);
    $('pd-res-test').click();
    await settle(10);
    expect(bridge.callsOf('TestSavedSource')).toEqual([['src-1']]);
    expect($('pd-res-result').textContent).toBe('Could not connect to db.test.');
    expect([...document.querySelectorAll('.pd-summary dt')].map((d) => d.textContent)).toEqual(['Name', 'Type', 'Host', 'Database']);
  });

  it('offer the saved source name as the object key and take it on Enter', async () => {
    const bridge = await designer();
    bridge.answer('ListSources', [{ ...PARCELS, name: 'Parcels 2024 (final)' }]).answer('ListDestinations', [{ id: 'dst-2', name: 'Bucket', type: 's3', configuration: { bucket: 'b' } }]).answer('DiscoverSource', schemas());
    const item = (kind: string, subtype: string) => document.querySelector(`.pd-item[data-kind="${kind}"][data-subtype="${subtype}"]`) as HTMLElement;
    item('source', 'postgis').click();
    await settle(10);
    $('pd-res-refresh').click();
    await settle(10);
    choose('pd-saved-source', 'src-1');
    await settle(10);
    const designerModule = await import('../pipeline/designer');
    designerModule.st.formatId = 'gpkg';
    item('destination', 's3').click();
    await settle(10);
    choose('pd-saved-destination', 'dst-2');
    await settle(10);
    expect($('pd-suggest-text').textContent).toBe('Save as parcels-2024-final.gpkg?');
    const input = $('pd-suggest-input') as HTMLInputElement;
    input.value = ' parcels/final.gpkg ';
    input.dispatchEvent(new KeyboardEvent('keydown', { key: 'Enter' }));
    await settle(10);
    expect(designerModule.st.nodes.find((n) => n.kind === 'destination')?.destTarget).toEqual({ key: 'parcels/final.gpkg', write_mode: 'create' });
    expect(document.getElementById('pd-suggest')).toBeNull();
  });

  it('delete the chosen source after the confirmation and clear the choice', async () => {
    const bridge = await designer();
    bridge.answer('DiscoverSource', schemas()).answer('DeleteSource', null);
    (document.querySelector('.pd-item[data-kind="source"][data-subtype="postgis"]') as HTMLElement).click();
    await settle(10);
    choose('pd-saved-source', 'src-1');
    await settle(10);
    $('pd-res-delete').click();
    await settle();
    expect(document.querySelector('[role="dialog"] p')?.textContent).toBe(
      'Delete source "Parcels"? This permanently removes it from your Orvanta account. Removing a canvas node does not delete the saved source.',
    );
    bridge.answer('ListSources', []);
    [...document.querySelectorAll<HTMLButtonElement>('[role="dialog"] button')].find((b) => b.textContent === 'Delete')!.click();
    await settle(10);
    expect(bridge.callsOf('DeleteSource')).toEqual([['src-1']]);
    expect(($('pd-saved-source') as HTMLSelectElement).value).toBe('');
    expect(document.querySelector('#pd-panel-body')?.textContent).toContain('No saved PostGIS sources on this account.');
  });
});
