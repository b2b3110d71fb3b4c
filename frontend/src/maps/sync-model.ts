// What the synchronization map viewer decides without a map: its basemaps and their tile
// addresses, layer colours, which layers are large, table paging and the popup's rows.

import type { JobMapLayer } from '../records';

export const ROWS_PER_PAGE = 50;
export const FEATURE_LIMIT = 2000;
export const MSG_LIMITED = 'Showing a limited set of features. Pan the map to load more.';
export const MSG_NO_TABLES = 'This project has no spatial tables.';
export const MSG_NOT_LOADED = 'The map viewer is not loaded.';

export interface SyncBasemap {
  id: string;
  title: string;
  service: string;
  reference?: string;
  credit: string;
}

export const SYNC_BASEMAPS: SyncBasemap[] = [
  {
    id: 'esri-streets',
    title: 'Esri World Street Map',
    service: 'World_Street_Map',
    credit:
      'Sources: Esri, HERE, Garmin, USGS, Intermap, INCREMENT P, NRCan, Esri Japan, METI, Esri China (Hong Kong), Esri Korea, Esri (Thailand), NGCC, (c) OpenStreetMap contributors, and the GIS User Community',
  },
  {
    id: 'esri-imagery',
    title: 'Esri World Imagery',
    service: 'World_Imagery',
    credit: 'Source: Esri, Vantor, Earthstar Geographics, and the GIS User Community',
  },
  {
    id: 'esri-topo',
    title: 'Esri World Topographic Map',
    service: 'World_Topo_Map',
    credit:
      'Sources: Esri, HERE, Garmin, Intermap, increment P Corp., GEBCO, USGS, FAO, NPS, NRCAN, GeoBase, IGN, Kadaster NL, Ordnance Survey, Esri Japan, METI, Esri China (Hong Kong), (c) OpenStreetMap contributors, and the GIS User Community',
  },
  {
    id: 'esri-gray',
    title: 'Esri World Gray Canvas',
    service: 'Canvas/World_Light_Gray_Base',
    reference: 'Canvas/World_Light_Gray_Reference',
    credit: 'Esri, HERE, Garmin, (c) OpenStreetMap contributors, and the GIS user community',
  },
];
export const DEFAULT_SYNC_BASEMAP = 'esri-streets';
export const TILE_MAX_ZOOM = 19;

export function syncBasemap(id: string): SyncBasemap {
  return SYNC_BASEMAPS.find((b) => b.id === id) ?? SYNC_BASEMAPS[0];
}

// The root of the raster tile services: the last of the tile addresses the program wrote into
// the page; empty when it wrote none.
export function tileRoot(): string {
  const content = document.querySelector('meta[name="orvanta-basemap-tiles"]')?.getAttribute('content') ?? '';
  const addresses = content.split(/\s+/).filter((a) => /^https?:\/\//i.test(a));
  return (addresses[addresses.length - 1] ?? '').replace(/\/+$/, '');
}

export function tileURL(root: string, service: string): string {
  return `${root}/ArcGIS/rest/services/${service}/MapServer/tile/{z}/{y}/{x}`;
}

export function layerColour(geometryType: string): string {
  return /point/i.test(geometryType ?? '') ? '#45B7D1' : '#1b7f3a';
}

export function layerCount(layer: JobMapLayer): number {
  const n = typeof layer.spatial_count === 'number' ? layer.spatial_count : layer.feature_count;
  return typeof n === 'number' && Number.isFinite(n) ? n : 0;
}

export function isLarge(layer: JobMapLayer): boolean {
  return layerCount(layer) > FEATURE_LIMIT;
}

// The page line, "first–last of total", and which of Previous / Next can be used.
export function pageState(offset: number, rows: number, total: number): { text: string; previous: boolean; next: boolean } {
  const first = rows > 0 ? offset + 1 : 0;
  const last = rows > 0 ? offset + rows : 0;
  return { text: `${first}–${last} of ${total}`, previous: offset > 0, next: offset + ROWS_PER_PAGE < total };
}

export function valueText(v: unknown): string {
  if (v === null || v === undefined) return 'null';
  if (typeof v === 'object') return JSON.stringify(v);
  return String(v);
}

export const LAYER_TAG = '__orvanta_layer';
// Set to 1 on the selected feature of a layer drawn with WebGL, whose style reads it (a name
// that can be a shader identifier: no two underscores in a row).
export const SELECTED_TAG = 'orvantaSelected';

// The popup's rows: layer, feature id, then every property but the geometry and the layer tag,
// sorted by name.
export function popupRows(layer: string, id: unknown, properties: Record<string, unknown>): [string, string, boolean][] {
  const rows: [string, string, boolean][] = [
    ['Layer', layer, false],
    ['Feature ID', valueText(id), id === null || id === undefined],
  ];
  for (const name of Object.keys(properties).sort()) {
    if (name === 'geometry' || name === LAYER_TAG || name === SELECTED_TAG) continue;
    const v = properties[name];
    rows.push([name, valueText(v), v === null || v === undefined]);
  }
  return rows;
}

export function copyText(rows: [string, string, boolean][]): string {
  return rows.map(([name, value]) => `${name}: ${value}`).join('\n');
}

// Answers carry the generation they were asked in; only the current one is drawn.
export class Generations {
  private n = 0;
  next(): number {
    return ++this.n;
  }
  get current(): number {
    return this.n;
  }
  isCurrent(n: number): boolean {
    return n === this.n;
  }
}
