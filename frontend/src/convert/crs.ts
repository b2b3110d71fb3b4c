// Formats written only in WGS 84: when the data is in another coordinate system the conversion
// reprojects it, and when the data says nothing usable about its system, Orvanta refuses rather
// than guess.

import type { Workspace } from '../records';
import { consideredLayers, isRaster } from './formats';

export const WGS84_ONLY_FORMATS: readonly string[] = ['kml', 'libkml', 'gpx'];
const WGS84_NAMES = ['EPSG:4326', 'CRS84', 'OGC:CRS84'];
export const WGS84_TARGET = 'EPSG:4326';

export const MSG_NO_USABLE_CRS =
  'This format has to be WGS 84 (EPSG:4326), and this file has no usable coordinate system. Orvanta will not guess one.';

export type CrsPlan =
  | { kind: 'keep' }
  | { kind: 'reproject'; target: string; note: string }
  | { kind: 'block'; message: string };

export function normalizeCrs(text: string): string {
  const t = text.trim().toUpperCase().replace(/\s+/g, '');
  return /^\d+$/.test(t) ? 'EPSG:' + t : t;
}

// How a coordinate system reads in a note: as the server gave it, with a bare code made an EPSG code.
function displayCrs(text: string): string {
  const t = text.trim();
  return /^\d+$/.test(t) ? 'EPSG:' + t : t;
}

function crsOf(item: { crs?: string; epsg?: string | number }): string {
  const crs = (item.crs ?? '').trim();
  if (crs) return crs;
  return item.epsg === undefined || item.epsg === null ? '' : String(item.epsg).trim();
}

export type CrsFacts = { state: 'missing' } | { state: 'mixed' } | { state: 'known'; value: string };

export function crsFacts(workspace: Workspace, layer: string): CrsFacts {
  const layers = consideredLayers(workspace, layer);
  if (isRaster(workspace) || layers.length === 0) {
    const value = crsOf(workspace);
    return value ? { state: 'known', value } : { state: 'missing' };
  }
  const values = layers.map(crsOf);
  if (values.some((v) => v === '')) return { state: 'missing' };
  const first = normalizeCrs(values[0]);
  if (values.some((v) => normalizeCrs(v) !== first)) return { state: 'mixed' };
  return { state: 'known', value: values[0] };
}

export function crsPlan(formatId: string, workspace: Workspace, layer: string): CrsPlan {
  if (!WGS84_ONLY_FORMATS.includes(formatId.trim().toLowerCase())) return { kind: 'keep' };
  const facts = crsFacts(workspace, layer);
  if (facts.state !== 'known') return { kind: 'block', message: MSG_NO_USABLE_CRS };
  if (WGS84_NAMES.includes(normalizeCrs(facts.value))) return { kind: 'keep' };
  const from = displayCrs(facts.value);
  return {
    kind: 'reproject',
    target: WGS84_TARGET,
    note: `This format is written as WGS 84 (EPSG:4326). Coordinates will be reprojected from ${from}.`,
  };
}
