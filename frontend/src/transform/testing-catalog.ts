// A transformation catalog for tests, shaped as the server sends it.
import type { Catalog, CatalogOp } from '../records';

const p = (name: string, type: string, required = false, def: unknown = null, en: unknown[] = []) => ({ name, type, required, default: def, enum: en, description: '' });
const op = (id: string, name: string, category: string, types: string[], geometry: boolean, changesSchema: boolean, parameters: unknown[]): CatalogOp => ({
  id,
  name,
  category,
  dataset_types: types,
  requires_geometry: geometry,
  changes_schema: changesSchema,
  changes_crs: false,
  previewable: true,
  representation: 'operation',
  parameters,
});

export const TEST_CATALOG: Catalog = {
  transformations: [
    op('rename_column', 'Rename column', 'fields', ['vector'], false, true, [p('from', 'column', true), p('to', 'string', true)]),
    op('compute_column', 'Compute column', 'fields', ['vector'], false, true, [p('target_column', 'string', true), p('expression', 'string', true), p('target_type', 'string', false, 'string', ['string', 'integer'])]),
    op('trim_whitespace', 'Trim whitespace', 'fields', ['vector'], false, false, [p('columns', 'string[]')]),
    op('filter_rows', 'Filter rows', 'rows', ['vector'], false, false, [
      p('mode', 'string', false, 'simple', ['simple', 'expression']),
      p('column', 'column'),
      p('operator', 'string', false, '=', ['=', '!=', 'in', 'not_in']),
      p('value', 'string'),
      p('values', 'string[]'),
      p('expression', 'string'),
    ]),
    op('clip', 'Clip', 'geometry', ['vector', 'raster'], true, false, [
      p('mode', 'string', true, 'bbox', ['bbox', 'geometry']),
      p('min_x', 'number'),
      p('min_y', 'number'),
      p('max_x', 'number'),
      p('max_y', 'number'),
      p('geometry', 'string'),
    ]),
    op('buffer', 'Buffer', 'geometry', ['vector'], true, true, [p('distance', 'number', true), p('quadrant_segments', 'integer', false, 8)]),
    op('resample', 'Resample', 'raster', ['raster'], false, false, [p('resolution_x', 'number', true)]),
    { ...op('sql', 'SQL query', 'advanced', ['vector'], false, true, []), representation: 'sql' },
  ],
};
