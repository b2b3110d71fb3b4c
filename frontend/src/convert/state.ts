// The Simple Conversion state and the decisions taken on it, apart from the page.

import type { ConvertRequest, Workspace } from '../records';
import type { CrsPlan } from './crs';
import { ALL_LAYERS } from './formats';

export type ConvertStatus = 'idle' | 'uploading' | 'ready' | 'converting' | 'success' | 'error';

export interface ConvertState {
  path: string;
  workspace: Workspace | null;
  layer: string; // empty or "*" means all layers
  formatId: string;
  status: ConvertStatus;
  message: string;
  savedPath: string;
}

export function initialState(): ConvertState {
  return { path: '', workspace: null, layer: '', formatId: '', status: 'idle', message: '', savedPath: '' };
}

export function freshState(path: string, status: ConvertStatus, message = ''): ConvertState {
  return { ...initialState(), path, status, message };
}

// An upload or conversion in flight owns the server workspace; a second file would race it.
export function busy(state: ConvertState): boolean {
  return state.status === 'uploading' || state.status === 'converting';
}

export function canConvert(state: ConvertState): boolean {
  return !busy(state) && state.status !== 'error' && state.workspace !== null && state.formatId !== '';
}

export function convertRequest(state: ConvertState, plan: CrsPlan): ConvertRequest {
  const request: ConvertRequest = { output_format: state.formatId };
  if (plan.kind === 'reproject') request.target_crs = plan.target;
  if (state.layer !== '' && state.layer !== ALL_LAYERS) request.layers = [state.layer];
  return request;
}
