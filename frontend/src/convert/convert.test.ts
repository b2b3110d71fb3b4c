import { beforeEach, describe, expect, it } from 'vitest';
import type { FormatCatalog, Workspace } from '../records';
import { settle } from '../testing/fake-bridge';
import type { FakeBridge } from '../testing/fake-bridge';
import { $, bootPage, choose, shown, startingBridge } from '../testing/page';

const catalog: FormatCatalog = {
  vector: {
    input: [{ id: 'geojson', extensions: ['.geojson'], read: true }, { id: 'gpkg', extensions: ['.gpkg'], read: true }],
    output: [
      { id: 'gpkg', name: 'GeoPackage', extensions: ['.gpkg'], write: true, common: true },
      { id: 'kml', name: 'KML', extensions: ['.kml'], write: true },
    ],
  },
};

const workspace = (crs: string[]): Workspace => ({
  id: 'ws1',
  filename: 'roads.geojson',
  size: 2048,
  format: 'GeoJSON',
  driver: 'GeoJSON',
  layers: crs.map((c, i) => ({ name: 'layer' + i, has_geometry: true, crs: c })),
});

let bridge: FakeBridge;
const drop = async (path: string) => {
  bridge.emit('files-dropped', [path]);
  await settle();
};

beforeEach(() => {
  bridge = startingBridge().answer('Formats', catalog).answer('UploadWorkspace', workspace(['EPSG:3857']));
});

describe('Simple Conversion', () => {
  it('shows the reprojection note, and hides the note when it would repeat the blocking error', async () => {
    await bootPage(bridge);
    await drop('/data/roads.geojson');
    expect($('sc-file-name').textContent).toBe('roads.geojson · 2.0 KB · GeoJSON');
    choose('sc-format', 'kml');
    expect(shown('sc-crs-note')).toBe(true);
    expect($('sc-crs-note').textContent).toBe('This format is written as WGS 84 (EPSG:4326). Coordinates will be reprojected from EPSG:3857.');
    expect(shown('sc-error')).toBe(false);

    bridge.answer('UploadWorkspace', workspace(['EPSG:3857', 'EPSG:2056']));
    await drop('/data/mixed.geojson');
    choose('sc-format', 'kml');
    expect($('sc-error').textContent).toMatch(/^This format has to be WGS 84/);
    expect(shown('sc-crs-note')).toBe(false);
    expect(($('sc-convert') as HTMLButtonElement).disabled).toBe(true);
  });

  it('shows a failed conversion, releases the flow, and converts again after a new choice', async () => {
    await bootPage(bridge);
    await drop('/data/roads.geojson');
    bridge.failOnce('ConvertWorkspace', 'The conversion failed. (internal_error, HTTP 500)');
    $('sc-convert').click();
    await settle();
    expect($('sc-error').textContent).toBe('The conversion failed. (internal_error, HTTP 500)');
    expect(shown('sc-progress')).toBe(false);
    expect(($('sc-browse') as HTMLButtonElement).disabled).toBe(false);
    expect(($('sc-format') as HTMLSelectElement).disabled).toBe(false);

    choose('sc-format', 'gpkg');
    expect(($('sc-convert') as HTMLButtonElement).disabled).toBe(false);
    bridge.answer('ConvertWorkspace', { filename: 'roads.gpkg' }).answer('SaveConvertedFile', '/out/roads.gpkg');
    $('sc-convert').click();
    await settle();
    expect(shown('sc-result')).toBe(true);
    expect(bridge.callsOf('ConvertWorkspace')).toEqual([[{ output_format: 'gpkg' }], [{ output_format: 'gpkg' }]]);
  });

  it('never hides a failure: an empty or non-text error reads "Something went wrong."', async () => {
    await bootPage(bridge);
    for (const failure of ['', { code: 'x', nested: { a: 1 } }]) {
      bridge.failOnce('UploadWorkspace', failure);
      await drop('/data/roads.geojson');
      expect(shown('sc-error')).toBe(true);
      expect($('sc-error').textContent).toMatch(/^Something went wrong\./);
    }
  });

  it('keeps the last file chosen while the catalog loads and drops the earlier pick', async () => {
    // The catalog asked for on entering the app screen is still on its way.
    const held = bridge.hold('Formats');
    await bootPage(bridge);
    bridge.answer('ChooseUploadFile', '/data/picked.geojson');
    await drop('/data/first.geojson');
    $('sc-browse').click();
    await settle();
    held.resolve(catalog);
    await settle();
    expect(bridge.callsOf('UploadWorkspace')).toEqual([['/data/picked.geojson']]);
    expect(shown('sc-fields')).toBe(true);
  });

  it('reads the page-wide format catalog: a new catalog changes the offered formats', async () => {
    const { store } = await bootPage(bridge);
    await drop('/data/roads.geojson');
    const offered = () => [...($('sc-format') as HTMLSelectElement).options].map((o) => o.value);
    expect(offered()).toEqual(['gpkg', 'kml']);
    store.update({ formats: { vector: { input: catalog.vector!.input, output: [{ id: 'csv', name: 'CSV', write: true }] } } });
    expect(offered()).toEqual(['csv']);
  });

  it('returns to ready after a cancelled save, and Save again writes once more', async () => {
    bridge.answer('ConvertWorkspace', { filename: 'roads.gpkg' });
    await bootPage(bridge);
    await drop('/data/roads.geojson');
    bridge.answerOnce('SaveConvertedFile', '');
    $('sc-convert').click();
    await settle();
    expect(shown('sc-result')).toBe(false);
    expect(shown('sc-error')).toBe(false);
    expect(($('sc-convert') as HTMLButtonElement).disabled).toBe(false);

    bridge.answer('SaveConvertedFile', '/out/roads.gpkg');
    $('sc-convert').click();
    await settle();
    $('sc-download').click();
    await settle();
    expect(shown('sc-result')).toBe(true);
    expect(bridge.callsOf('SaveConvertedFile')).toHaveLength(3);
  });

  it('takes drops only on its own tab; elsewhere a drop goes to the Pipeline canvas', async () => {
    await bootPage(bridge, '#jobs');
    await drop('/data/roads.geojson');
    expect(bridge.callsOf('UploadWorkspace')).toEqual([['/data/roads.geojson']]);
    expect(shown('sc-file-meta')).toBe(false);
  });
});
