import { describe, expect, it } from 'vitest';
import { columnsBefore, convertValue, offeredOps, opLabel, paramLabel, validateList, visibleParams, wireEntry, withDefaults } from './ops';
import { TEST_CATALOG as cat } from './testing-catalog';

const ids = (ops: { id: string }[]) => ops.map((o) => o.id);

describe('transformation forms', () => {
  it('offers the allow-listed operations of the dataset type, without geometry steps for a table', () => {
    expect(ids(offeredOps(cat, 'vector', { name: 'roads', has_geometry: true }))).toEqual(['rename_column', 'compute_column', 'trim_whitespace', 'filter_rows', 'clip', 'buffer']);
    expect(ids(offeredOps(cat, 'vector', { name: 'owners', has_geometry: false }))).toEqual(['rename_column', 'compute_column', 'trim_whitespace', 'filter_rows']);
    expect(ids(offeredOps(cat, 'raster', { name: 'dem' }))).toEqual(['clip', 'resample']);
    expect(opLabel(cat.transformations.find((o) => o.id === 'clip')!)).toBe('Clip / Crop');
    expect([paramLabel('from'), paramLabel('quadrant_segments'), paramLabel('snap_to_grid')]).toEqual(['Column', 'Quadrant segments', 'Snap To Grid']);
  });

  it('shows Values instead of Value for "in" and splits them on commas and lines', () => {
    const entry = { type: 'filter_rows', mode: 'simple', column: 'name', operator: 'in', value: 'x', values: 'a, b\nc' };
    const names = visibleParams(cat.transformations[3], entry).map((p) => p.name);
    expect(names).toContain('values');
    expect(names).not.toContain('value');
    expect(names).not.toContain('expression');
    expect(wireEntry(cat, entry)).toEqual({ type: 'filter_rows', mode: 'simple', column: 'name', operator: 'in', values: ['a', 'b', 'c'] });
    expect(validateList(cat, [{ ...entry, values: ' , \n' }])).toBe('Filter rows needs Values.');
    expect(wireEntry(cat, { type: 'filter_rows', mode: 'expression', expression: 'a > 1', column: 'x' })).toEqual({ type: 'filter_rows', mode: 'expression', expression: 'a > 1' });
  });

  it.each([
    ['number', '', undefined],
    ['number', '1e999', undefined],
    ['number', 'abc', undefined],
    ['number', '2.5', 2.5],
    ['integer', '-7.9', -7],
    ['boolean', '', undefined],
    ['boolean', 'true', true],
    ['boolean', 'no', false],
    ['string[]', ['a'], ['a']],
    ['string', '', undefined],
    ['crs', 'EPSG:4326', 'EPSG:4326'],
  ])('converts a %s value %j to %j', (type, raw, expected) => {
    expect(convertValue(type, raw)).toEqual(expected);
  });

  it('omits empty and non-finite optional numbers from the request', () => {
    expect(wireEntry(cat, { type: 'buffer', distance: '10', quadrant_segments: '' })).toEqual({ type: 'buffer', distance: 10 });
    expect(wireEntry(cat, { type: 'buffer', distance: '10', quadrant_segments: '9'.repeat(400) })).toEqual({ type: 'buffer', distance: 10 });
  });

  it('follows renames, kept columns and new columns down the list', () => {
    const list = [
      { type: 'rename_column', from: 'a', to: 'b' },
      { type: 'compute_column', target_column: 'area', expression: '1' },
      { type: 'trim_whitespace', columns: ['b', 'area'] },
      { type: 'filter_rows' },
    ];
    expect(columnsBefore(cat, ['a', 'c'], list, 1)).toEqual(['b', 'c']);
    expect(columnsBefore(cat, ['a', 'c'], list, 2)).toEqual(['b', 'c', 'area']);
    expect(columnsBefore(cat, ['a', 'c'], list, 3)).toEqual(['b', 'area']);
  });

  it('validates the list and completes entries with defaults', () => {
    expect(validateList(cat, [{ type: 'nope' }])).toBe('The pipeline includes an unknown transformation.');
    expect(validateList(cat, [{ type: 'rename_column', from: 'a', to: '' }])).toBe('Rename column needs New name.');
    expect(validateList(cat, [{ type: 'clip', mode: 'bbox', min_x: 1, min_y: 2, max_x: 3 }])).toBe('Clip needs Max Y.');
    expect(validateList(cat, [{ type: 'clip', mode: 'geometry', geometry: 'POLYGON((0 0,1 0,1 1,0 0))' }])).toBe('');
    expect(withDefaults(cat, { type: 'buffer', distance: 5 })).toEqual({ type: 'buffer', distance: 5, quadrant_segments: 8 });
    expect(withDefaults(cat, { type: 'other', x: 1 })).toEqual({ type: 'other', x: 1 });
  });
});
