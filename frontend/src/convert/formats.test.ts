import { describe, expect, it } from 'vitest';
import type { FormatCatalog, PublicFormat, Workspace } from '../records';
import { formatIds, formatLabel, keepOrFirst, layerHasGeometry, outputFormats } from './formats';

const out = (id: string, extra: Partial<PublicFormat> = {}): PublicFormat => ({ id, name: id, write: true, ...extra });

const catalog: FormatCatalog = {
  vector: {
    output: [
      out('gpkg', { driver: 'GPKG', name: 'GeoPackage', common: true, label: 'GeoPackage (.gpkg)' }),
      out('geojson', { driver: 'GeoJSON', common: true }),
      out('esri shapefile', { driver: 'ESRI Shapefile', common: true }),
      out('kml', { driver: 'LIBKML', common: true }),
      out('csv', { driver: 'CSV' }),
      out('gpx', { driver: 'GPX' }),
      out('pgdump', { write: false }),
      out(''),
    ],
  },
  raster: { output: [out('gtiff', { driver: 'GTiff', common: true }), out('png', { driver: 'PNG' })] },
};

const point = { name: 'roads', has_geometry: true, geometry_type: 'LineString' };
const table = { name: 'owners', has_geometry: false };

describe('outputFormats', () => {
  it('groups common formats first and never offers the file its own format', () => {
    const ws: Workspace = { id: 'w', driver: ' gpkg ', layers: [point] };
    expect(outputFormats(catalog, ws, '')).toEqual([
      { label: 'Common', options: [
        { id: 'geojson', label: 'geojson' },
        { id: 'esri shapefile', label: 'esri shapefile' },
        { id: 'kml', label: 'kml' },
      ] },
      { label: 'More formats', options: [{ id: 'csv', label: 'csv' }, { id: 'gpx', label: 'gpx' }] },
    ]);
  });

  it.each([
    ['by driver', { driver: 'GPKG' }],
    ['by name', { driver: 'geopackage' }],
    ['by format without driver', { format: 'GPKG' }],
  ])('matches its own format %s', (_name, fields) => {
    const ids = formatIds(outputFormats(catalog, { id: 'w', layers: [point], ...fields }, ''));
    expect(ids).not.toContain('gpkg');
  });

  it('drops formats that need geometry when the considered layers have none', () => {
    const ws: Workspace = { id: 'w', driver: 'GPKG', layers: [point, table] };
    expect(formatIds(outputFormats(catalog, ws, 'owners'))).toEqual(['geojson', 'csv']);
    expect(formatIds(outputFormats(catalog, ws, '*'))).toContain('esri shapefile');
    expect(formatIds(outputFormats(catalog, { id: 'w', layers: [] }, ''))).toContain('kml');
  });

  it('offers raster outputs for raster data, whatever its layers say', () => {
    const ws: Workspace = { id: 'w', dataset_type: ' Raster ', driver: 'GTiff', layers: [table] };
    expect(outputFormats(catalog, ws, '')).toEqual([{ label: null, options: [{ id: 'png', label: 'png' }] }]);
  });

  it('shows one flat list when every format is common', () => {
    const allCommon: FormatCatalog = { vector: { output: [out('a', { common: true }), out('b', { common: true })] } };
    expect(outputFormats(allCommon, { id: 'w' }, '')).toEqual([
      { label: null, options: [{ id: 'a', label: 'a' }, { id: 'b', label: 'b' }] },
    ]);
    expect(outputFormats(null, { id: 'w' }, '')).toEqual([]);
  });

  it('keeps the chosen format while it is offered', () => {
    const groups = outputFormats(catalog, { id: 'w', driver: 'GPKG', layers: [point] }, '');
    expect(keepOrFirst(groups, 'csv')).toBe('csv');
    expect(keepOrFirst(groups, 'gpkg')).toBe('geojson');
    expect(keepOrFirst([], 'csv')).toBe('');
  });
});

describe('helpers', () => {
  it.each([
    [{ name: 'a', has_geometry: true }, true],
    [{ name: 'a', geometry_type: 'Multi Polygon' }, true],
    [{ name: 'a', geometry_type: ' None ' }, false],
    [{ name: 'a', geometry_type: 'WKB' }, false],
    [{ name: 'a', geometry_type: 'blob' }, false],
    [{ name: 'a' }, false],
  ])('layerHasGeometry(%j)', (layer, want) => expect(layerHasGeometry(layer)).toBe(want));

  it.each([
    [{ id: 'gpkg', label: 'GeoPackage (.gpkg)', name: 'GeoPackage' }, 'GeoPackage (.gpkg)'],
    [{ id: 'fgb', name: 'FlatGeobuf', extensions: ['.fgb', 'x'] }, 'FlatGeobuf (.fgb)'],
    [{ id: 'fgb', extensions: ['fgb'] }, 'fgb (.fgb)'],
    [{ id: 'mem', name: 'Memory' }, 'Memory'],
  ])('formatLabel(%j)', (format, want) => expect(formatLabel(format)).toBe(want));
});
