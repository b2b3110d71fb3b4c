import { describe, expect, it } from 'vitest';
import type { Workspace } from '../records';
import { MSG_NO_USABLE_CRS, crsPlan, normalizeCrs } from './crs';
import { convertRequest, initialState } from './state';

const layer = (name: string, crs: Partial<{ crs: string; epsg: string | number }>) => ({ name, has_geometry: true, ...crs });
const reprojectFrom = (from: string) => ({
  kind: 'reproject',
  target: 'EPSG:4326',
  note: `This format is written as WGS 84 (EPSG:4326). Coordinates will be reprojected from ${from}.`,
});
const block = { kind: 'block', message: MSG_NO_USABLE_CRS };

describe('crsPlan', () => {
  const mixed: Workspace = { id: 'w', layers: [layer('a', { crs: 'EPSG:3857' }), layer('b', { epsg: '4326' })] };

  it.each([
    ['KML from web mercator', 'KML', { id: 'w', layers: [layer('a', { crs: 'EPSG:3857' })] }, '', reprojectFrom('EPSG:3857')],
    ['GPX from a bare code', 'gpx', { id: 'w', layers: [layer('a', { epsg: 25832 })] }, '', reprojectFrom('EPSG:25832')],
    ['KML already in WGS 84', 'kml', { id: 'w', layers: [layer('a', { crs: ' epsg : 4326 ' })] }, '', { kind: 'keep' }],
    ['KML in CRS84', 'libkml', { id: 'w', layers: [layer('a', { crs: 'OGC:CRS84' })] }, '', { kind: 'keep' }],
    ['layers that differ', 'kml', mixed, '*', block],
    ['one layer of those', 'kml', mixed, 'a', reprojectFrom('EPSG:3857')],
    ['the other layer', 'kml', mixed, 'b', { kind: 'keep' }],
    ['the same system spelled twice', 'kml', { id: 'w', layers: [layer('a', { epsg: '3857' }), layer('b', { crs: 'EPSG:3857' })] }, '', reprojectFrom('EPSG:3857')],
    ['a layer without a system', 'kml', { id: 'w', layers: [layer('a', { crs: 'EPSG:3857' }), layer('b', {})] }, '', block],
    ['no layers: the workspace decides', 'kml', { id: 'w', crs: 'EPSG:2056' }, '', reprojectFrom('EPSG:2056')],
    ['no layers and no system', 'kml', { id: 'w' }, '', block],
    ['raster: the workspace decides', 'kml', { id: 'w', dataset_type: 'raster', epsg: '4326', layers: [layer('a', {})] }, '', { kind: 'keep' }],
    ['other formats never reproject', 'gpkg', { id: 'w' }, '', { kind: 'keep' }],
  ] as [string, string, Workspace, string, unknown][])('%s', (_name, format, ws, chosen, want) => {
    expect(crsPlan(format, ws, chosen)).toEqual(want);
  });

  it.each([
    [' epsg:4326 ', 'EPSG:4326'],
    ['4326', 'EPSG:4326'],
    ['ogc: crs84', 'OGC:CRS84'],
  ])('normalizeCrs(%j)', (text, want) => expect(normalizeCrs(text)).toBe(want));
});

describe('convertRequest', () => {
  const ready = { ...initialState(), workspace: { id: 'w' }, formatId: 'kml', status: 'ready' as const };

  it('sends the target system only when reprojecting and the layer only when one is chosen', () => {
    expect(convertRequest({ ...ready, layer: 'roads' }, reprojectFrom('EPSG:3857') as never)).toEqual({
      output_format: 'kml',
      target_crs: 'EPSG:4326',
      layers: ['roads'],
    });
    expect(convertRequest({ ...ready, layer: '*' }, { kind: 'keep' })).toEqual({ output_format: 'kml' });
    expect(convertRequest({ ...ready, layer: '' }, { kind: 'keep' })).toEqual({ output_format: 'kml' });
  });
});
