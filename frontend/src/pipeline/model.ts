// The designer's cards as data: the node rules (what may be added, in which order), the row
// layout, the card texts and states, readiness texts, and the wording of failures.

import type { Workspace } from '../records';
import { connectorOf, RAW_FILE_TYPES } from './connectors';

export type Kind = 'source' | 'prepare' | 'transform' | 'convert' | 'destination';
export const KINDS: Kind[] = ['source', 'prepare', 'transform', 'convert', 'destination'];

export interface PipelineNode {
  id: string;
  kind: Kind;
  subtype: string;
  label: string;
  x: number;
  y: number;
  sourceId: string;
  sourceResource: Record<string, unknown>;
  destId: string;
  destTarget: Record<string, unknown>;
  status: '' | 'ok' | 'error';
}

export const CARD_W = 176;
export const CARD_H = 192;
export const GAP = 64;
export const LEFT = 48;
export const TOP = 80;

export const KIND_LABELS: Record<Exclude<Kind, 'source' | 'destination'>, string> = {
  prepare: 'Prepare',
  transform: 'Transform',
  convert: 'Convert',
};

export const KIND_ICONS: Record<Exclude<Kind, 'source' | 'destination'>, string> = {
  prepare: 'rule',
  transform: 'auto_fix_high',
  convert: 'swap_horiz',
};

export function labelOf(kind: Kind, subtype: string): string {
  if (kind === 'source' || kind === 'destination') return connectorOf(kind, subtype).label;
  return KIND_LABELS[kind];
}

export function makeNode(id: string, kind: Kind, subtype = ''): PipelineNode {
  return { id, kind, subtype, label: labelOf(kind, subtype), x: 0, y: TOP, sourceId: '', sourceResource: {}, destId: '', destTarget: {}, status: '' };
}

export const sortByKind = (nodes: PipelineNode[]): PipelineNode[] => [...nodes].sort((a, b) => KINDS.indexOf(a.kind) - KINDS.indexOf(b.kind));

// Every card in its kind's place in the row.
export function layout(nodes: PipelineNode[]): PipelineNode[] {
  return sortByKind(nodes).map((n, i) => ({ ...n, x: LEFT + i * (CARD_W + GAP), y: TOP }));
}

export function worldSize(nodes: PipelineNode[]): { width: number; height: number } {
  let width = Math.max(720, nodes.length ? LEFT + nodes.length * CARD_W + (nodes.length - 1) * GAP + 48 : 0);
  let height = 360;
  for (const n of nodes) {
    width = Math.max(width, n.x + CARD_W + 48);
    height = Math.max(height, n.y + CARD_H + 64);
  }
  return { width, height };
}

export const isRawFile = (subtype: string): boolean => RAW_FILE_TYPES.includes(subtype);

// Whether a Prepare, Transform or Convert card may be added now.
export function canAdd(nodes: PipelineNode[], kind: Kind): boolean {
  if (nodes.some((n) => n.kind === kind)) return false;
  if (kind === 'prepare') {
    const source = nodes.find((n) => n.kind === 'source');
    return !source || isRawFile(source.subtype);
  }
  return true;
}

// A move counts once the card is more than 2 px from where it started.
export const movedEnough = (dx: number, dy: number): boolean => Math.hypot(dx, dy) > 2;

// Cards never go closer than 16 px to the top or left edge.
export const clampPosition = (x: number, y: number) => ({ x: Math.max(16, Math.round(x)), y: Math.max(16, Math.round(y)) });

const plural = (n: number, word: string) => (n === 0 ? 'No operations' : `${n} ${word}${n === 1 ? '' : 's'}`);
export const countText = (n: number): string => plural(n, 'operation');

export function sizeText(bytes: number | undefined): string {
  const b = Number(bytes ?? 0);
  if (!b) return '—';
  if (b < 1024) return `${b} B`;
  if (b < 1024 * 1024) return `${(b / 1024).toFixed(1)} KB`;
  return `${(b / (1024 * 1024)).toFixed(1)} MB`;
}

export function uploadMeta(ws: Workspace): string {
  const parts = [ws.format || ws.driver, ws.dataset_type].filter((p): p is string => !!p);
  return parts.length ? parts.join(' · ') : 'Detected';
}

export function splitName(name: string): { stem: string; ext: string } {
  const dot = name.lastIndexOf('.');
  if (dot <= 0) return { stem: name, ext: '' };
  return { stem: name.slice(0, dot), ext: name.slice(dot + 1) };
}

export interface CardLook {
  style: 'accent' | 'red' | 'green' | 'neutral';
  mark: string;
  word: string;
}

export function cardLook(node: PipelineNode, running: boolean, ready: boolean): CardLook {
  const destNotReady = node.kind === 'destination' && !ready;
  const style = running ? 'accent' : node.status === 'error' ? 'red' : destNotReady ? 'neutral' : node.status === 'ok' || ready ? 'green' : 'neutral';
  const mark = node.status === 'error' ? '!' : destNotReady ? '' : node.status === 'ok' || ready ? '✓' : '';
  const word =
    node.status === 'error' ? 'Error' : running ? 'Running' : destNotReady ? 'Not configured' : node.status === 'ok' || ready ? 'Configured' : 'Not configured';
  return { style, mark, word };
}

// The prefix rule: an error already beginning with the prefix is shown as is.
export function withPrefix(prefix: string, text: string): string {
  if (!prefix) return text;
  if (text === '') return prefix;
  if (text.toLowerCase().startsWith(prefix.toLowerCase())) return text;
  return `${prefix}\n${text}`;
}

export type Phase = 'import' | 'prepare' | 'save' | 'convert' | 'deliver';

export const PHASE_PREFIX: Record<Phase, string> = {
  import: 'Could not import the saved Source.',
  prepare: 'Preparation failed',
  save: '',
  convert: 'Conversion failed',
  deliver: 'Delivery failed',
};

export function resourceErrorText(text: string, phase: Phase): string {
  const t = text.toLowerCase();
  if (t.includes('expired')) return 'This workspace has expired. Import the saved Source or upload the file again.';
  if (t.includes('sources:write')) return 'Your token does not have permission to create saved Sources. Add the sources:write scope.';
  if (t.includes('destinations:write')) return 'Your token does not have permission to create saved Destinations. Add the destinations:write scope.';
  if (t.includes('sources:read') || (t.includes('permission') && t.includes('source'))) {
    return 'Your token does not have permission to read saved Sources. Add the sources:read scope.';
  }
  if (t.includes('destinations:read') || (t.includes('permission') && t.includes('destination'))) {
    return 'Your token does not have permission to read saved Destinations. Add the destinations:read scope.';
  }
  if (t.includes('source not found') || t.includes('source_not_found')) return 'Source not found.';
  if (t.includes('destination not found') || t.includes('destination_not_found')) return 'Destination not found.';
  if (phase === 'import' && ['source_resource', 'invalid_source', 'invalid_parameter'].some((k) => t.includes(k))) return text || 'Enter the required source resource.';
  if (phase === 'deliver' && ['destination_target', 'invalid_destination'].some((k) => t.includes(k))) return text || 'Enter the required destination target.';
  return text || 'Something went wrong.';
}

export const MSG_DELIVERY_FAILED = 'Conversion finished. Delivery did not complete. ';
export const MSG_DELIVERY_NOT_RUN = 'Conversion finished. Delivery was not run. Enter the required destination details.';
export const MSG_NEED_DESTINATION = 'Add a Destination from Components.';
export const MSG_INSPECT = 'Inspect the dataset before requesting a preview.';
export const MSG_UPLOAD_FIRST = 'Upload a file first.';
export const MSG_SELECT_SOURCE = 'Select a saved Source.';
export const MSG_IMPORT_FIRST = 'Import a dataset first.';
