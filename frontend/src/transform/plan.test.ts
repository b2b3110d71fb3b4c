import { describe, expect, it } from 'vitest';
import { emptyPlan, newStep, normalisePlan, validatePlan } from './plan';
import type { PrepPlan } from './plan';

const plan = (over: Partial<PrepPlan>): PrepPlan => ({ ...emptyPlan(), operations: [newStep('extract_json')], ...over });
const decode = (width: number, separator = '') => ({ op: 'decode_geometry_coordinates', decoder: { type: 'decimal_character_codes', width, separator } });

describe('preparation plan', () => {
  it.each([
    ['no steps', emptyPlan(), 'Add at least one preparation operation.'],
    ['17 steps', plan({ operations: Array.from({ length: 17 }, () => newStep('extract_json')) }), 'A preparation plan can contain at most 16 operations.'],
    ['another version', plan({ version: 2 }), 'This preparation plan version is not supported.'],
    ['an input kind', plan({ input_kind: 'xml' }), 'Preparation input must be text or JSON.'],
    ['an output kind', plan({ output_kind: 'csv' }), 'Preparation output must be GeoJSON or JSON.'],
    ['an unknown step', plan({ operations: [{ op: '' }] }), 'Preparation operation (blank) is not supported.'],
    ['a path without $', plan({ operations: [{ op: 'select_json_path', path: 'data.items' }] }), 'JSON path must start with $.'],
    ['a code width of 7', plan({ operations: [decode(7)] }), 'Coordinate code width must be from 2 to 6.'],
    ['a long separator', plan({ operations: [decode(4, ';;;;;')] }), 'Coordinate separator is too long.'],
    ['16 good steps', plan({ operations: Array.from({ length: 16 }, () => decode(6)) }), ''],
  ])('%s', (_name, p, message) => {
    expect(validatePlan(p)).toBe(message);
  });

  it('is sent normalised', () => {
    const p = plan({ description: '  roads ', input_kind: 'JSON', operations: [{ op: 'select_json_path', path: ' $.data ', decoder: { type: 'x', width: 1, separator: '' } }, { op: 'extract_json', path: '$' }] });
    expect(normalisePlan(p)).toEqual({
      version: 1,
      description: 'roads',
      input_kind: 'json',
      output_kind: 'geojson',
      operations: [{ op: 'select_json_path', path: '$.data' }, { op: 'extract_json' }],
    });
  });
});
