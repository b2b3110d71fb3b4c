import { describe, expect, it } from 'vitest';
import type { FormatCatalog } from '../records';
import { MSG_NO_CATALOG, MSG_SHAPEFILE_PART, MSG_UNSUPPORTED, fileExtension, fileLine, formatSize, uploadRefusal } from './files';

const catalog: FormatCatalog = {
  vector: {
    input: [
      { id: 'gpkg', extensions: ['gpkg'], read: true },
      { id: 'geojson', extensions: ['.GeoJSON', 'json'], read: true },
      { id: 'osm', extensions: ['osm'], read: false },
    ],
  },
  raster: { input: [{ id: 'gtiff', extensions: ['tif', 'tiff'] }] },
};

describe('fileExtension', () => {
  it.each([
    ['/data/roads.GPKG', 'gpkg'],
    ['/data/archive.tar.gz', 'gz'],
    ['C:\\data\\roads.shp', 'shp'],
    ['/data/.gpkg', ''],
    ['/data/roads.', ''],
    ['/data/roads', ''],
    ['/data.d/roads', ''],
  ])('%s', (path, want) => expect(fileExtension(path)).toBe(want));
});

describe('uploadRefusal', () => {
  it.each([
    ['/d/roads.gpkg', null],
    ['/d/roads.geojson', null],
    ['/d/scan.TIF', null],
    ['/d/roads.zip', null],
    ['/d/roads.shp', MSG_SHAPEFILE_PART],
    ['/d/roads.DBF', MSG_SHAPEFILE_PART],
    ['/d/roads', MSG_UNSUPPORTED],
    ['/d/.gpkg', MSG_UNSUPPORTED],
    ['/d/planet.osm', MSG_UNSUPPORTED],
    ['/d/notes.txt', MSG_UNSUPPORTED],
  ])('%s', (path, want) => expect(uploadRefusal(path, catalog)).toBe(want));

  it('refuses every file while no readable format is known', () => {
    const unreadable: FormatCatalog = { vector: { input: [{ id: 'osm', extensions: ['osm'], read: false }] } };
    for (const c of [null, {}, unreadable]) expect(uploadRefusal('/d/roads.zip', c)).toBe(MSG_NO_CATALOG);
  });
});

describe('file line', () => {
  it.each([
    [0, '0 B'],
    [1023, '1023 B'],
    [1024, '1.0 KB'],
    [10 * 1024 - 1, '10.0 KB'],
    [10 * 1024, '10 KB'],
    [1024 * 1024 - 1, '1024 KB'],
    [1024 * 1024, '1.0 MB'],
    [15.6 * 1024 * 1024, '16 MB'],
  ])('%d bytes read %s', (bytes, want) => expect(formatSize(bytes)).toBe(want));

  it('joins name, size and what the server found', () => {
    expect(fileLine('/d/roads.gpkg', { id: 'w', size: 2048, format: 'GeoPackage', driver: 'GPKG' })).toBe(
      'roads.gpkg · 2.0 KB · GeoPackage',
    );
    expect(fileLine('/d/roads.gpkg', { id: 'w', driver: 'GPKG' })).toBe('roads.gpkg · GPKG');
  });
});
