// Which local files Simple Conversion accepts, and how a loaded file is described.

import type { FormatCatalog, PublicFormat, Workspace } from '../records';

// Parts of a Shapefile that the server cannot read on their own: they have to come zipped.
export const SHAPEFILE_PARTS: readonly string[] = ['shp', 'shx', 'dbf', 'prj', 'cpg', 'qpj', 'sbn', 'sbx'];

export const MSG_NO_CATALOG = 'Supported formats could not be loaded. Refresh and try again.';
export const MSG_SHAPEFILE_PART = 'Zip the Shapefile components (.shp, .shx, and .dbf) and upload the ZIP.';
export const MSG_UNSUPPORTED = 'This file type is not supported.';

// The last element of a path, for either separator.
export function baseName(path: string): string {
  const cut = Math.max(path.lastIndexOf('/'), path.lastIndexOf('\\'));
  return path.slice(cut + 1);
}

// The lower-cased text after the file name's last "."; empty when the name has none, starts with
// its only "." (".gpkg") or ends with ".".
export function fileExtension(path: string): string {
  const name = baseName(path);
  const dot = name.lastIndexOf('.');
  if (dot <= 0 || dot === name.length - 1) return '';
  return name.slice(dot + 1).toLowerCase();
}

function readableInputs(catalog: FormatCatalog | null | undefined): PublicFormat[] {
  if (!catalog) return [];
  return [...(catalog.vector?.input ?? []), ...(catalog.raster?.input ?? [])].filter((f) => f.read !== false);
}

// Why a file cannot be uploaded, or null when it can.
export function uploadRefusal(path: string, catalog: FormatCatalog | null | undefined): string | null {
  const inputs = readableInputs(catalog);
  if (inputs.length === 0) return MSG_NO_CATALOG;
  const ext = fileExtension(path);
  if (SHAPEFILE_PARTS.includes(ext)) return MSG_SHAPEFILE_PART;
  if (ext === '') return MSG_UNSUPPORTED;
  if (ext === 'zip') return null;
  const known = inputs.some((f) => (f.extensions ?? []).some((e) => e.replace(/^\./, '').toLowerCase() === ext));
  return known ? null : MSG_UNSUPPORTED;
}

function oneUnit(value: number, unit: string): string {
  return (value < 10 ? value.toFixed(1) : Math.round(value).toString()) + ' ' + unit;
}

export function formatSize(bytes: number): string {
  if (bytes < 1024) return `${bytes} B`;
  if (bytes < 1024 * 1024) return oneUnit(bytes / 1024, 'KB');
  return oneUnit(bytes / (1024 * 1024), 'MB');
}

// "roads.gpkg · 1.2 MB · GPKG": the file's name, its size and what the server found it to be.
export function fileLine(path: string, workspace: Workspace | null | undefined): string {
  const parts = [baseName(path) || workspace?.filename || ''];
  if (workspace?.size) parts.push(formatSize(workspace.size));
  const kind = workspace?.format || workspace?.driver;
  if (kind) parts.push(kind);
  return parts.filter((p) => p !== '').join(' · ');
}
