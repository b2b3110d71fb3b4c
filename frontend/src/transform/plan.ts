// The preparation plan: a small declarative rewrite of a raw downloaded file before the server
// reads it. Validation gives the first problem in the user's words; a valid plan is sent
// normalised.

import type { JsonObject } from '../records';

export interface PlanStep {
  op: string;
  path?: string;
  decoder?: { type: string; width: number; separator: string };
}

export interface PrepPlan {
  version: number;
  description: string;
  input_kind: string;
  output_kind: string;
  operations: PlanStep[];
}

export const PLAN_OPS: [string, string][] = [
  ['extract_javascript_assignment', 'Extract JSON from JavaScript wrapper'],
  ['extract_json', 'Extract JSON object or array'],
  ['select_json_path', 'Select JSON path'],
  ['decode_geometry_coordinates', 'Decode coordinate strings'],
  ['coerce_coordinates_to_number', 'Convert coordinates to numbers'],
  ['as_feature_collection', 'Build a FeatureCollection'],
];

export const MAX_STEPS = 16;
export const MSG_PLAN_VALID = 'Plan is valid.';
export const MSG_PLAN_INVALID = 'The preparation plan is not valid.';

export const emptyPlan = (): PrepPlan => ({ version: 1, description: '', input_kind: 'text', output_kind: 'geojson', operations: [] });

// A new step of an operation with that operation's own keys and defaults.
export function newStep(op: string): PlanStep {
  if (op === 'select_json_path') return { op, path: '$' };
  if (op === 'decode_geometry_coordinates') return { op, decoder: { type: 'decimal_character_codes', width: 4, separator: '' } };
  return { op };
}

const lower = (v: unknown) => String(v ?? '').trim().toLowerCase();

export function validatePlan(plan: PrepPlan | null | undefined): string {
  if (!plan || !Array.isArray(plan.operations) || plan.operations.length === 0) return 'Add at least one preparation operation.';
  if (plan.version !== 1) return 'This preparation plan version is not supported.';
  if (plan.operations.length > MAX_STEPS) return 'A preparation plan can contain at most 16 operations.';
  if (!['text', 'json'].includes(lower(plan.input_kind))) return 'Preparation input must be text or JSON.';
  if (!['geojson', 'json'].includes(lower(plan.output_kind))) return 'Preparation output must be GeoJSON or JSON.';
  for (const step of plan.operations) {
    const op = String(step?.op ?? '').trim();
    if (!PLAN_OPS.some(([id]) => id === op)) return `Preparation operation ${op || '(blank)'} is not supported.`;
    if (op === 'select_json_path' && !String(step.path ?? '').trim().startsWith('$')) return 'JSON path must start with $.';
    if (op === 'decode_geometry_coordinates') {
      const d = step.decoder;
      if (!d || d.type !== 'decimal_character_codes') return 'Coordinate decoding must use decimal character codes.';
      const w = Number(d.width);
      if (!Number.isInteger(w) || w < 2 || w > 6) return 'Coordinate code width must be from 2 to 6.';
      if (String(d.separator ?? '').length > 4) return 'Coordinate separator is too long.';
    }
  }
  return '';
}

// The plan as sent: trimmed description, lower-cased kinds, each step with only its own keys.
export function normalisePlan(plan: PrepPlan): JsonObject {
  return {
    version: 1,
    description: plan.description.trim(),
    input_kind: lower(plan.input_kind),
    output_kind: lower(plan.output_kind),
    operations: plan.operations.map((s) => {
      if (s.op === 'select_json_path') return { op: s.op, path: String(s.path ?? '').trim() };
      if (s.op === 'decode_geometry_coordinates') {
        return { op: s.op, decoder: { type: s.decoder!.type, width: Number(s.decoder!.width), separator: s.decoder!.separator ?? '' } };
      }
      return { op: s.op };
    }),
  };
}
