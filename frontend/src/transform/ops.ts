// Transformation lists built from the server's catalog: which operations the picker offers,
// which columns each step sees, which parameters show and are required, and the list's wire
// form and validation.

import type { Catalog, CatalogOp, Layer, TransformOperation } from '../records';

export interface CatalogParam {
  name: string;
  type: string;
  required?: boolean;
  default?: unknown;
  enum?: unknown[];
  description?: string;
}

export const ALLOW_LISTS: Record<string, string[]> = {
  vector: ['rename_column', 'replace_text', 'compute_column', 'trim_whitespace', 'convert_type', 'filter_rows', 'clip', 'simplify', 'buffer'],
  raster: ['clip', 'reproject', 'resample'],
};

export const OP_ICONS: Record<string, string> = {
  rename_column: 'edit',
  replace_text: 'find_replace',
  compute_column: 'functions',
  trim_whitespace: 'text_fields',
  convert_type: 'swap_horiz',
  filter_rows: 'filter_alt',
  clip: 'crop',
  simplify: 'timeline',
  buffer: 'adjust',
  reproject: 'public',
  resample: 'grid_on',
};

export const CATEGORY_LABELS: [string, string][] = [
  ['fields', 'Fields'],
  ['rows', 'Rows'],
  ['geometry', 'Geometry'],
  ['raster', 'Raster'],
];

const PARAM_LABELS: Record<string, string> = {
  from: 'Column',
  to: 'New name',
  column: 'Column',
  columns: 'Columns',
  target_column: 'Target column',
  target_type: 'Target type',
  target_crs: 'Target CRS',
  find: 'Find',
  replace: 'Replace',
  expression: 'Expression',
  operator: 'Operator',
  value: 'Value',
  values: 'Values',
  mode: 'Mode',
  min_x: 'Min X',
  min_y: 'Min Y',
  max_x: 'Max X',
  max_y: 'Max Y',
  geometry: 'Geometry',
  tolerance: 'Tolerance',
  preserve_topology: 'Preserve topology',
  units: 'Units',
  distance: 'Distance',
  quadrant_segments: 'Quadrant segments',
  method: 'Method',
  resolution_x: 'Resolution X',
  resolution_y: 'Resolution Y',
  keep_square: 'Keep square',
};

export const COLUMN_CHOOSERS = ['column', 'from', 'columns'];
export const SINGLE_CHOOSERS = ['column', 'from'];
const IN_OPERATORS = ['in', 'not_in'];

export const MSG_UNKNOWN_OP = 'The pipeline includes an unknown transformation.';

export function paramLabel(name: string): string {
  return PARAM_LABELS[name] ?? name.split('_').map((w) => (w ? w[0].toUpperCase() + w.slice(1) : w)).join(' ');
}

export function opLabel(op: CatalogOp): string {
  return op.id === 'clip' ? 'Clip / Crop' : op.name || op.id;
}

export const paramsOf = (op: CatalogOp | undefined): CatalogParam[] => (Array.isArray(op?.parameters) ? (op!.parameters as CatalogParam[]) : []);

export const findOp = (catalog: Catalog | null, id: string): CatalogOp | undefined => catalog?.transformations?.find((o) => o.id === id);

export const datasetKind = (datasetType: string | undefined): string => (datasetType === 'raster' ? 'raster' : 'vector');

// The operations the picker offers for a layer of a workspace of the given dataset type, in the
// allow-list's order.
export function offeredOps(catalog: Catalog | null, datasetType: string | undefined, layer: Layer | undefined): CatalogOp[] {
  const kind = datasetKind(datasetType);
  const ops = catalog?.transformations ?? [];
  const out: CatalogOp[] = [];
  for (const id of ALLOW_LISTS[kind]) {
    const op = ops.find((o) => o.id === id);
    if (!op) continue;
    const representation = op['representation'];
    if (representation !== undefined && representation !== null && representation !== 'operation') continue;
    if (Array.isArray(op.dataset_types) && op.dataset_types.length > 0 && !op.dataset_types.includes(kind)) continue;
    if (kind === 'vector' && op.requires_geometry && layer?.has_geometry !== true) continue;
    out.push(op);
  }
  return out;
}

const hasParam = (op: CatalogOp | undefined, name: string) => paramsOf(op).some((p) => p.name === name);
const paramNamed = (op: CatalogOp | undefined, name: string) => paramsOf(op).find((p) => p.name === name);

// The columns operation `index` sees: the layer's fields changed by every earlier operation.
export function columnsBefore(catalog: Catalog | null, fields: string[], list: TransformOperation[], index: number): string[] {
  let cols = [...fields];
  for (const entry of list.slice(0, index)) {
    const op = findOp(catalog, entry.type);
    const from = entry['from'];
    const to = entry['to'];
    if (typeof from === 'string' && typeof to === 'string' && from && to) {
      cols = cols.map((c) => (c === from ? to : c));
    }
    const keep = entry['columns'];
    if (Array.isArray(keep) && keep.length > 0) cols = cols.filter((c) => keep.includes(c));
    const target = entry['target_column'];
    if (typeof target === 'string' && target && !cols.includes(target)) cols.push(target);
    const column = entry['column'];
    if (op?.changes_schema && typeof column === 'string' && column && hasParam(op, 'column') && !hasParam(op, 'target_type') && !hasParam(op, 'from')) {
      cols = cols.filter((c) => c !== column);
    }
  }
  return cols;
}

function modeOf(op: CatalogOp | undefined, values: Record<string, unknown>): string {
  const v = values['mode'];
  if (v !== undefined && v !== null && v !== '') return String(v);
  const d = paramNamed(op, 'mode')?.default;
  return d === undefined || d === null ? '' : String(d);
}

const enumHas = (op: CatalogOp | undefined, name: string, ...vals: string[]) => {
  const e = paramNamed(op, name)?.enum ?? [];
  return vals.every((v) => e.includes(v));
};

export function visibleParams(op: CatalogOp | undefined, values: Record<string, unknown>): CatalogParam[] {
  const mode = modeOf(op, values);
  const hidden = new Set<string>();
  if (hasParam(op, 'column') && hasParam(op, 'expression') && enumHas(op, 'mode', 'simple', 'expression')) {
    if (mode === 'expression') ['column', 'operator', 'value', 'values'].forEach((n) => hidden.add(n));
    else hidden.add('expression');
  }
  if (enumHas(op, 'mode', 'bbox', 'geometry')) {
    if (mode === 'geometry') ['min_x', 'min_y', 'max_x', 'max_y'].forEach((n) => hidden.add(n));
    else hidden.add('geometry');
  }
  const operator = String(values['operator'] ?? '');
  if (IN_OPERATORS.includes(operator)) hidden.add('value');
  else hidden.add('values');
  return paramsOf(op).filter((p) => !hidden.has(p.name));
}

export function isRequired(op: CatalogOp | undefined, param: CatalogParam, values: Record<string, unknown>): boolean {
  if (param.required) return true;
  const mode = modeOf(op, values);
  const operator = String(values['operator'] ?? '');
  const hasColumn = hasParam(op, 'column');
  const both = hasColumn && hasParam(op, 'expression');
  switch (param.name) {
    case 'expression':
      return hasColumn && mode === 'expression';
    case 'column':
    case 'operator':
      return both && mode !== 'expression';
    case 'value':
      return mode !== 'expression' && operator !== '' && !IN_OPERATORS.includes(operator);
    case 'values':
      return IN_OPERATORS.includes(operator);
    case 'min_x':
    case 'min_y':
    case 'max_x':
    case 'max_y':
      return mode !== 'geometry';
    case 'geometry':
      return mode === 'geometry';
    default:
      return false;
  }
}

// A raw form value in the parameter's type; undefined leaves the key out.
export function convertValue(type: string, value: unknown): unknown {
  if (value === undefined || value === null) return undefined;
  switch (type) {
    case 'boolean':
      if (value === '') return undefined;
      return value === true || value === 'true';
    case 'number':
    case 'integer': {
      if (typeof value === 'string' && value.trim() === '') return undefined;
      const n = typeof value === 'number' ? value : Number(value);
      if (!Number.isFinite(n)) return undefined;
      return type === 'integer' ? Math.trunc(n) : n;
    }
    case 'string[]': {
      const list = Array.isArray(value)
        ? value
        : String(value)
            .split(/[\r\n,]+/)
            .map((s) => s.trim())
            .filter((s) => s !== '');
      return list.length === 0 ? undefined : list;
    }
    default: {
      const text = String(value);
      return text === '' ? undefined : text;
    }
  }
}

export function wireEntry(catalog: Catalog | null, entry: TransformOperation): TransformOperation {
  const op = findOp(catalog, entry.type);
  if (!op) return { ...entry };
  const out: TransformOperation = { type: entry.type };
  for (const p of visibleParams(op, entry)) {
    const v = convertValue(p.type, entry[p.name]);
    if (v !== undefined) out[p.name] = v;
  }
  return out;
}

export const wireList = (catalog: Catalog | null, list: TransformOperation[]): TransformOperation[] => list.map((e) => wireEntry(catalog, e));

// The first problem of the list, or '' when it can be sent.
export function validateList(catalog: Catalog | null, list: TransformOperation[]): string {
  for (const entry of list) {
    const op = findOp(catalog, entry.type);
    if (!op) return MSG_UNKNOWN_OP;
    for (const p of visibleParams(op, entry)) {
      if (!isRequired(op, p, entry)) continue;
      const v = convertValue(p.type, entry[p.name]);
      if (v === undefined || (Array.isArray(v) && v.length === 0)) return `${op.name} needs ${paramLabel(p.name)}.`;
    }
  }
  return '';
}

export function withDefaults(catalog: Catalog | null, entry: TransformOperation): TransformOperation {
  const op = findOp(catalog, entry.type);
  if (!op) return { ...entry };
  const base: TransformOperation = { type: op.id };
  for (const p of paramsOf(op)) if (p.default !== undefined && p.default !== null) base[p.name] = p.default;
  return { ...base, ...entry };
}

export const newEntry = (catalog: Catalog | null, id: string): TransformOperation => withDefaults(catalog, { type: id });

// Empty single-column choosers take the first column available at the entry's position.
export function fillChoosers(catalog: Catalog | null, entry: TransformOperation, columns: string[]): TransformOperation {
  const out = { ...entry };
  const op = findOp(catalog, entry.type);
  for (const name of SINGLE_CHOOSERS) {
    if (hasParam(op, name) && (out[name] === undefined || out[name] === '') && columns.length > 0) out[name] = columns[0];
  }
  return out;
}
