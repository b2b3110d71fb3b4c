// The output formats Simple Conversion offers for a loaded file.

import type { FormatCatalog, Layer, PublicFormat, Workspace } from '../records';

// Formats that only hold features with geometry, by id in lower case.
export const GEOMETRY_ONLY_FORMATS: readonly string[] = [
  'esri shapefile', 'flatgeobuf', 'kml', 'libkml', 'gpx', 'dxf', 'gml', 'geojsonseq', 'dgn', 'cad',
];

const NO_GEOMETRY_TYPES = ['none', 'null', 'binary', 'wkb', 'bytea', 'blob'];

export const ALL_LAYERS = '*';

export interface FormatOption {
  id: string;
  label: string;
}

// Options in groups; a group without a label stands for one flat list.
export interface FormatGroup {
  label: string | null;
  options: FormatOption[];
}

export function isRaster(workspace: Workspace): boolean {
  return (workspace.dataset_type ?? '').trim().toLowerCase() === 'raster';
}

export function layerHasGeometry(layer: Layer): boolean {
  if (layer.has_geometry === true) return true;
  const type = (layer.geometry_type ?? '').toLowerCase().replace(/\s+/g, '');
  return type !== '' && !NO_GEOMETRY_TYPES.includes(type);
}

// The layers a choice covers: the chosen one when it exists, else all of them.
export function consideredLayers(workspace: Workspace, layer: string): Layer[] {
  const layers = workspace.layers ?? [];
  if (layer !== '' && layer !== ALL_LAYERS) {
    const chosen = layers.filter((l) => l.name === layer);
    if (chosen.length > 0) return chosen.slice(0, 1);
  }
  return layers;
}

export function formatLabel(format: PublicFormat): string {
  if (format.label) return format.label;
  const base = format.name || format.id;
  const first = format.extensions?.[0]?.replace(/^\./, '');
  return first ? `${base} (.${first})` : base;
}

const same = (a: string | undefined, b: string) => (a ?? '').trim().toLowerCase() === b;

export function outputFormats(catalog: FormatCatalog | null | undefined, workspace: Workspace, layer: string): FormatGroup[] {
  const raster = isRaster(workspace);
  const candidates = (raster ? catalog?.raster?.output : catalog?.vector?.output) ?? [];
  // A file is never converted into its own format.
  const own = (workspace.driver || workspace.format || '').trim().toLowerCase();
  const layers = consideredLayers(workspace, layer);
  const needsGeometryDropped = !raster && layers.length > 0 && !layers.some(layerHasGeometry);
  const kept = candidates.filter((f) => {
    if (f.write === false || !f.id) return false;
    if (own !== '' && (same(f.id, own) || same(f.driver, own) || same(f.name, own))) return false;
    if (needsGeometryDropped && GEOMETRY_ONLY_FORMATS.includes(f.id.toLowerCase())) return false;
    return true;
  });
  const option = (f: PublicFormat): FormatOption => ({ id: f.id, label: formatLabel(f) });
  const common = kept.filter((f) => f.common === true).map(option);
  const more = kept.filter((f) => f.common !== true).map(option);
  if (common.length === 0 || more.length === 0) return kept.length ? [{ label: null, options: kept.map(option) }] : [];
  return [
    { label: 'Common', options: common },
    { label: 'More formats', options: more },
  ];
}

export function formatIds(groups: FormatGroup[]): string[] {
  return groups.flatMap((g) => g.options.map((o) => o.id));
}

// The chosen format when the list still offers it, else the list's first entry.
export function keepOrFirst(groups: FormatGroup[], chosen: string): string {
  const ids = formatIds(groups);
  return ids.includes(chosen) ? chosen : ids[0] ?? '';
}
