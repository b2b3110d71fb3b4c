// The Pipeline designer: a row of cards from a source to a destination on a scrollable canvas,
// the properties panel of the selected card, the toolbar (Clear canvas, Preview, Run) and the
// run itself. The transformation forms, the preparation plan and the Preview dialog are in
// panels.ts and preview.ts.

import { app } from '../bridge';
import type { Catalog, DeliverResult, Session, TransformOperation, TransformState, Workspace } from '../records';
import { formatCatalog, transformationCatalog } from '../shell/catalogs';
import { byId, h, icon, setErrorLine, setLine } from '../shell/dom';
import { errorText } from '../shell/errors';
import { closeDialog, confirmDialog } from '../shell/modal';
import type { Screen } from '../shell/screens';
import { store } from '../shell/store';
import { currentTransfer, renderTransfer, watchTransfers } from '../shell/transfer';
import { outputFormats } from '../convert/formats';
import { validateList, wireList, withDefaults } from '../transform/ops';
import { emptyPlan, MSG_PLAN_INVALID, normalisePlan, validatePlan } from '../transform/plan';
import type { PrepPlan } from '../transform/plan';
import { connectorOf, defaultsOf, DESTINATION_CONNECTORS, missingLabels, RESOURCE_FIELDS, SOURCE_CONNECTORS, TARGET_FIELDS, withoutEmpty } from './connectors';
import type { Connector } from './connectors';
import {
  CARD_H,
  CARD_W,
  canAdd,
  cardLook,
  clampPosition,
  countText,
  isRawFile,
  KIND_ICONS,
  KIND_LABELS,
  KINDS,
  labelOf,
  layout,
  makeNode,
  movedEnough,
  MSG_DELIVERY_FAILED,
  MSG_DELIVERY_NOT_RUN,
  MSG_IMPORT_FIRST,
  MSG_INSPECT,
  MSG_NEED_DESTINATION,
  MSG_SELECT_SOURCE,
  MSG_UPLOAD_FIRST,
  PHASE_PREFIX,
  resourceErrorText,
  splitName,
  uploadMeta,
  withPrefix,
  worldSize,
} from './model';
import type { Kind, Phase, PipelineNode } from './model';
import { drawSaveButton, forgetEditedJob, wireJobs } from './job';
import { renderPanel } from './panels';
import { closePreview, openPreview, previewLayerChanged } from './preview';

export const SUB_EMPTY = 'Drop a file or add a Source to start.';
export const SUB_READY = 'Run this conversion without saving. Save as Job is optional.';

// ---- designer state ------------------------------------------------------------------------

export interface PreviewCache {
  sourceData?: import('../records').DataPreview;
  transformedData?: import('../records').DataPreview;
  sourceMap?: import('../records').SpatialPreview;
  transformedMap?: import('../records').SpatialPreview;
}

export interface DesignerState {
  nodes: PipelineNode[];
  counter: number;
  selected: string;
  paletteOpen: boolean;
  layer: string;
  formatId: string;
  crs: string;
  finished: boolean;
  outputName: string;
  delivery: DeliverResult | null;
  plan: PrepPlan | null;
  planRemoved: boolean;
  lists: Record<string, TransformOperation[]>;
  saved: TransformState;
  caches: Record<string, PreviewCache>;
  signature: string;
  mode: 'source' | 'transformed';
  busyStep: { kind: Kind; label: string } | null;
  message: string;
  messageIsError: boolean;
  // Field names learnt from a data preview, per layer, for layers whose record has none.
  fieldNames: Record<string, string[]>;
}

export function initialDesigner(): DesignerState {
  return {
    nodes: [],
    counter: 0,
    selected: '',
    paletteOpen: true,
    layer: '',
    formatId: '',
    crs: '',
    finished: false,
    outputName: '',
    delivery: null,
    plan: null,
    planRemoved: false,
    lists: {},
    saved: { operations: [] },
    caches: {},
    signature: '',
    mode: 'source',
    busyStep: null,
    message: '',
    messageIsError: true,
    fieldNames: {},
  };
}

export const st: DesignerState = initialDesigner();

// Undo and redo keep snapshots of the cards and operation lists for the page session.
interface Snapshot {
  nodes: PipelineNode[];
  counter: number;
  selected: string;
  lists: Record<string, TransformOperation[]>;
  plan: PrepPlan | null;
}
const undoStack: Snapshot[] = [];
const redoStack: Snapshot[] = [];
const snap = (): Snapshot => structuredClone({ nodes: st.nodes, counter: st.counter, selected: st.selected, lists: st.lists, plan: st.plan });

// Call before an edit that Undo should take back.
export function remember(): void {
  undoStack.push(snap());
  if (undoStack.length > 100) undoStack.shift();
  redoStack.length = 0;
}

function restore(s: Snapshot): void {
  st.nodes = s.nodes;
  st.counter = s.counter;
  st.selected = s.selected;
  st.lists = s.lists;
  st.plan = s.plan;
  redraw();
}

export function undo(): void {
  const s = undoStack.pop();
  if (!s) return;
  redoStack.push(snap());
  restore(s);
}

export function redo(): void {
  const s = redoStack.pop();
  if (!s) return;
  undoStack.push(snap());
  restore(s);
}

// ---- accessors -----------------------------------------------------------------------------

export const workspace = (): Workspace | undefined => store.state.session?.workspace;
export const nodeOf = (kind: Kind): PipelineNode | undefined => st.nodes.find((n) => n.kind === kind);
export const selectedNode = (): PipelineNode | undefined => st.nodes.find((n) => n.id === st.selected);
export const catalog = (): Catalog | null => store.state.transformations;
export const currentList = (): TransformOperation[] => st.lists[st.layer] ?? [];
export const currentLayer = () => workspace()?.layers?.find((l) => l.name === st.layer);

export function setList(list: TransformOperation[]): void {
  st.lists = { ...st.lists, [st.layer]: list };
  if (JSON.stringify({ layer: st.layer, list: wireList(catalog(), list) }) !== st.signature) st.mode = 'source';
}

export function fieldsOfLayer(): string[] {
  const layer = currentLayer();
  if (layer?.fields?.length) return layer.fields.map((f) => f.name);
  const cached = st.caches[st.layer]?.sourceData;
  if (cached) return cached.fields.filter((f) => !f.geometry).map((f) => f.name);
  return st.fieldNames[st.layer] ?? [];
}

function sourceConfigured(node: PipelineNode | undefined): boolean {
  if (!node || node.kind !== 'source' || node.subtype === 'upload') return false;
  return node.sourceId !== '' && missingLabels(RESOURCE_FIELDS[node.subtype], node.sourceResource).length === 0;
}

export function nodeReady(node: PipelineNode): boolean {
  const ws = workspace();
  switch (node.kind) {
    case 'source':
      return node.subtype === 'upload' ? !!ws : sourceConfigured(node) && !!ws;
    case 'prepare':
      return validatePlan(st.plan) === '';
    case 'transform':
    case 'convert':
      return true;
    case 'destination':
      if (node.subtype === 'download') return st.finished && st.outputName !== '';
      return node.destId !== '' && missingLabels(TARGET_FIELDS[node.subtype], node.destTarget).length === 0;
  }
}

export function previewReadiness(): string {
  const source = nodeOf('source');
  const ws = workspace();
  const ready = !!ws && (!source || source.subtype === 'upload' || sourceConfigured(source));
  if (ready) return (ws!.layers ?? []).length > 0 ? '' : MSG_INSPECT;
  if (!source || source.subtype === 'upload') return MSG_UPLOAD_FIRST;
  if (!sourceConfigured(source)) return MSG_SELECT_SOURCE;
  return MSG_IMPORT_FIRST;
}

export function runReadiness(): string {
  if (nodeOf('prepare')) {
    const problem = validatePlan(st.plan);
    if (problem) return problem || MSG_PLAN_INVALID;
  }
  const preview = previewReadiness();
  if (preview) return preview;
  const dest = nodeOf('destination');
  if (!dest) return MSG_NEED_DESTINATION;
  if (dest.subtype !== 'download' && !nodeReady(dest)) {
    const missing = dest.destId ? missingLabels(TARGET_FIELDS[dest.subtype], dest.destTarget) : [];
    return missing.length ? `Enter ${missing.join(', ')}.` : 'Enter the required destination details.';
  }
  return '';
}

// ---- messages and busy steps ---------------------------------------------------------------

export function showMessage(text: string, isError = true): void {
  st.message = text;
  st.messageIsError = isError;
  const line = byId('pd-error');
  if (!text) setLine(line, '');
  else if (isError) setErrorLine(line, text);
  else {
    line.classList.add('is-positive');
    setLine(line, text);
  }
}

export function beginStep(kind: Kind, label: string): void {
  st.busyStep = { kind, label };
  store.update({ busy: { ...store.state.busy, general: true }, progressLabel: label });
  drawCanvas();
}

export function endStep(): void {
  st.busyStep = null;
  store.setBusy('general', false);
  drawCanvas();
}

export function setFlag(flag: 'preview' | 'run', on: boolean): void {
  store.setBusy(flag, on);
}

// ---- workspace loading ---------------------------------------------------------------------

function defaultPipeline(): void {
  st.counter = 0;
  const next = () => `n${++st.counter}`;
  st.nodes = layout([makeNode(next(), 'source', 'upload'), makeNode(next(), 'transform'), makeNode(next(), 'convert'), makeNode(next(), 'destination', 'download')]);
  st.selected = st.nodes[0].id;
  // The row of cards needs the room; Components brings the palette back.
  st.paletteOpen = false;
}

function setSession(session: Session | null): void {
  store.update({ session });
}

// Takes the workspace of a session (or none) onto the canvas.
export async function loadWorkspace(ws: Workspace | undefined, fresh: boolean): Promise<void> {
  if (!ws) {
    st.layer = '';
    closePreview();
    if (fresh) resetForFresh();
    redraw();
    return;
  }
  if (fresh) {
    if (st.nodes.length === 0) defaultPipeline();
    resetForFresh();
    st.layer = ws.layers?.[0]?.name ?? '';
    redraw();
    try {
      await transformationCatalog();
    } catch {
      // The forms say so when they open.
    }
    try {
      st.saved = await app.GetTransformations();
    } catch {
      st.saved = { operations: [] };
    }
    takeSavedList();
    const layer = currentLayer();
    if (layer && !layer.fields?.length) {
      const name = layer.name;
      try {
        const preview = await app.DataPreview(name);
        st.fieldNames[name] = preview.fields.filter((f) => !f.geometry).map((f) => f.name);
      } catch {
        // Field names stay unknown; the forms offer none.
      }
    }
  } else {
    st.delivery = null;
    st.finished = false;
    st.caches = {};
    const names = (ws.layers ?? []).map((l) => l.name);
    if (!names.includes(st.layer)) switchLayer(names[0] ?? '');
  }
  redraw();
}

function resetForFresh(): void {
  st.lists = {};
  st.saved = { operations: [] };
  st.caches = {};
  st.signature = '';
  st.mode = 'source';
  st.delivery = null;
  st.finished = false;
  st.outputName = '';
  st.formatId = '';
  st.crs = '';
  st.fieldNames = {};
  closeDialog();
}

// The current layer's list from the saved state (a state for other layers gives an empty list).
export function takeSavedList(): void {
  const layers = st.saved.layers ?? [];
  const foreign = layers.length > 0 && !layers.includes(st.layer);
  st.lists = { ...st.lists, [st.layer]: foreign ? [] : (st.saved.operations ?? []).map((e) => withDefaults(catalog(), e)) };
}

export function switchLayer(name: string): void {
  if (name === st.layer) return;
  st.layer = name;
  if (!(name in st.lists)) takeSavedList();
  st.mode = 'source';
  previewLayerChanged();
  redraw();
}

// ---- adding, replacing and removing cards --------------------------------------------------

function holdsSomething(node: PipelineNode): boolean {
  if (node.kind === 'source') return node.subtype === 'upload' ? !!workspace() : node.sourceId !== '';
  if (node.kind === 'destination') return node.subtype === 'download' ? st.finished : node.destId !== '';
  return false;
}

export function paletteAllowed(kind: Kind): boolean {
  if (kind === 'source' || kind === 'destination') return true;
  if (kind === 'prepare') return canAdd(st.nodes, 'prepare') || !!nodeOf('prepare');
  return true;
}

export async function addNode(kind: Kind, subtype = ''): Promise<void> {
  const existing = nodeOf(kind);
  if ((kind === 'source' || kind === 'destination') && existing) {
    if (existing.subtype === subtype) return select(existing.id);
    return replaceNode(existing, subtype);
  }
  if (existing) return select(existing.id);
  if (!canAdd(st.nodes, kind)) return;
  remember();
  const node = makeNode(`n${++st.counter}`, kind, subtype);
  if (kind === 'destination') node.destTarget = defaultsOf(TARGET_FIELDS[subtype]);
  if (kind === 'source') node.sourceResource = defaultsOf(RESOURCE_FIELDS[subtype]);
  if (kind === 'prepare') {
    st.plan = st.plan ?? emptyPlan();
    st.planRemoved = false;
  }
  st.nodes = layout([...st.nodes, node]);
  st.selected = node.id;
  redraw();
}

async function replaceNode(node: PipelineNode, subtype: string): Promise<void> {
  const newLabel = labelOf(node.kind, subtype);
  if (holdsSomething(node)) {
    const ok = await confirmDialog({ title: 'Replace component', message: `Replace ${node.label} with ${newLabel}?`, confirmLabel: 'Replace' });
    if (!ok) return;
  }
  remember();
  st.nodes = st.nodes.map((n) =>
    n.id === node.id
      ? {
          ...n,
          subtype,
          label: newLabel,
          sourceId: '',
          destId: '',
          sourceResource: n.kind === 'source' ? defaultsOf(RESOURCE_FIELDS[subtype]) : {},
          destTarget: n.kind === 'destination' ? defaultsOf(TARGET_FIELDS[subtype]) : {},
          status: '',
        }
      : n,
  );
  st.selected = node.id;
  redraw();
  if (node.kind === 'source' && subtype !== 'upload' && workspace()) await newEmptyWorkspace();
}

export async function newEmptyWorkspace(): Promise<void> {
  try {
    const session = await app.NewWorkspace();
    setSession(session);
    await loadWorkspace(session.workspace, true);
  } catch (err) {
    showMessage(errorText(err));
  }
}

export function removeNode(id: string): void {
  const node = st.nodes.find((n) => n.id === id);
  if (!node || node.kind === 'source' || node.kind === 'destination') return;
  remember();
  st.nodes = layout(st.nodes.filter((n) => n.id !== id));
  if (st.selected === id) st.selected = st.nodes[0]?.id ?? '';
  if (node.kind === 'prepare') void prepareRemoved();
  redraw();
}

async function prepareRemoved(): Promise<void> {
  st.plan = null;
  st.planRemoved = true;
  if (workspace()?.filename !== 'normalized.geojson') return;
  beginStep('source', 'Restoring source…');
  try {
    const ws = await app.PrepareWorkspace(null);
    putWorkspace(ws);
    await loadWorkspace(ws, false);
  } catch (err) {
    const session = store.state.session;
    if (session) setSession({ ...session, workspace: undefined });
    showMessage(resourceErrorText(errorText(err), 'import'));
  } finally {
    endStep();
  }
}

export function select(id: string): void {
  st.selected = id;
  redraw();
}

function putWorkspace(ws: Workspace): void {
  const session = store.state.session;
  if (session) setSession({ ...session, workspace: ws });
}

// ---- upload ------------------------------------------------------------------------------

export async function uploadFile(path: string): Promise<void> {
  if (store.state.busy.general) return;
  beginStep('source', 'Uploading…');
  try {
    if (st.nodes.length === 0) defaultPipeline();
    const source = nodeOf('source')!;
    if (source.subtype !== 'upload') {
      st.nodes = st.nodes.map((n) => (n.kind === 'source' ? { ...n, subtype: 'upload', label: 'Upload', sourceId: '', sourceResource: {}, status: '' } : n));
    }
    showMessage('');
    redraw();
    const ws = await app.UploadWorkspace(path);
    const session = await app.GetSession();
    const next = { ...session, workspace: ws };
    setSession(next);
    await loadWorkspace(ws, true);
    st.selected = nodeOf('source')!.id;
  } catch (err) {
    showMessage(errorText(err));
  } finally {
    endStep();
    redraw();
  }
}

export async function chooseAndUpload(): Promise<void> {
  try {
    const path = await app.ChooseUploadFile();
    if (path) await uploadFile(path);
  } catch (err) {
    showMessage(errorText(err));
  }
}

// ---- importing, running, saving ----------------------------------------------------------

export async function importSource(): Promise<void> {
  const source = nodeOf('source');
  if (!source || source.subtype === 'upload') {
    if (!workspace()) throw new Error(MSG_UPLOAD_FIRST);
    return;
  }
  if (!source.sourceId) throw new Error(MSG_SELECT_SOURCE);
  const missing = missingLabels(RESOURCE_FIELDS[source.subtype], source.sourceResource);
  if (missing.length) throw new Error(`Enter ${missing.join(', ')}.`);
  const resource = withoutEmpty(source.sourceResource);
  const prep = nodeOf('prepare');
  const ws =
    prep && st.plan && validatePlan(st.plan) === '' && isRawFile(source.subtype)
      ? await app.ImportPreparedSource(source.sourceId, resource, normalisePlan(st.plan))
      : await app.ImportFromSource(source.sourceId, resource);
  const session = await app.GetSession();
  setSession({ ...session, workspace: ws });
  await loadWorkspace(ws, false);
}

function setStatus(kind: Kind, status: PipelineNode['status']): void {
  st.nodes = st.nodes.map((n) => (n.kind === kind ? { ...n, status } : n));
}

export async function run(): Promise<void> {
  if (store.state.busy.run || store.state.busy.preview) return;
  const ready = runReadiness();
  if (ready) return showMessage(ready);
  let cat: Catalog | null = null;
  try {
    await formatCatalog();
    cat = await transformationCatalog();
  } catch (err) {
    return showMessage(errorText(err));
  }
  const problem = validateList(cat, currentList());
  if (problem) {
    showMessage(problem);
    const t = nodeOf('transform');
    if (t) select(t.id);
    return;
  }
  setFlag('run', true);
  const finishedBefore = st.finished;
  st.finished = false;
  let phase: Phase = 'import';
  beginStep('source', 'Importing…');
  showMessage('');
  try {
    if (!workspace()) await importSource();
    setStatus('source', 'ok');
    if (nodeOf('prepare')) {
      const bad = validatePlan(st.plan);
      if (bad) throw new Error(bad);
      phase = 'prepare';
      beginStep('prepare', 'Preparing source…');
      const ws = await app.PrepareWorkspace(normalisePlan(st.plan!));
      putWorkspace(ws);
      await loadWorkspace(ws, false);
      setStatus('prepare', 'ok');
    } else if (st.planRemoved && workspace()?.filename === 'normalized.geojson') {
      phase = 'prepare';
      beginStep('prepare', 'Restoring source…');
      const ws = await app.PrepareWorkspace(null);
      putWorkspace(ws);
      await loadWorkspace(ws, false);
    }
    const layer = st.layer;
    if (!layer) throw new Error('Select a layer.');
    phase = 'save';
    beginStep('convert', 'Saving pipeline…');
    const list = currentList();
    st.saved = await app.SetTransformations({ layers: [layer], operations: wireList(catalog(), list) });
    st.lists = { ...st.lists, [layer]: list };
    setStatus('transform', 'ok');
    phase = 'convert';
    beginStep('destination', 'Converting…');
    const request: { output_format: string; target_crs: string; layers: string[] } = { target_crs: st.crs, layers: [layer] } as never;
    if (st.formatId) request.output_format = st.formatId;
    const result = await app.ConvertWorkspace(request);
    st.finished = true;
    st.outputName = result.filename || workspace()?.filename || 'download';
    setStatus('convert', 'ok');
    const dest = nodeOf('destination');
    if (dest && dest.subtype !== 'download') {
      if (!nodeReady(dest)) {
        setStatus('destination', '');
        showMessage(MSG_DELIVERY_NOT_RUN);
      } else {
        phase = 'deliver';
        beginStep('destination', 'Delivering…');
        st.delivery = await app.DeliverWorkspace(dest.destId, withoutEmpty(dest.destTarget));
        const session = await app.GetSession();
        setSession(session);
        setStatus('destination', 'ok');
        showMessage('');
      }
    } else {
      setStatus('destination', 'ok');
      showMessage('');
    }
    if (dest) st.selected = dest.id;
  } catch (err) {
    const text = resourceErrorText(errorText(err), phase);
    const dest = nodeOf('destination');
    if (phase === 'deliver' && st.finished && dest) {
      setStatus('destination', 'error');
      showMessage(MSG_DELIVERY_FAILED + text);
      st.selected = dest.id;
    } else {
      const failedKind: Kind = phase === 'import' ? 'source' : phase === 'prepare' ? 'prepare' : phase === 'save' ? 'transform' : phase === 'convert' ? 'convert' : 'destination';
      setStatus(failedKind, 'error');
      showMessage(withPrefix(PHASE_PREFIX[phase], text));
      st.finished = finishedBefore;
    }
  } finally {
    setFlag('run', false);
    endStep();
    redraw();
    // The button was disabled while the run went on, which took the keyboard focus away.
    if (document.activeElement === document.body || document.activeElement === null) el.run().focus();
  }
}

export const MSG_SAVE_FAILED = 'Could not save the converted file.';

export async function saveResult(): Promise<void> {
  if (store.state.busy.run || !st.finished) return;
  setFlag('run', true);
  beginStep('destination', 'Saving file…');
  try {
    const saved = await app.SaveConvertedFile();
    if (saved) {
      st.outputName = saved.split(/[\\/]/).pop() || st.outputName;
      showMessage(`Saved ${st.outputName}.`, false);
    }
  } catch (err) {
    showMessage(withPrefix(MSG_SAVE_FAILED, errorText(err)));
  } finally {
    setFlag('run', false);
    endStep();
    redraw();
  }
}

async function clearCanvas(): Promise<void> {
  const ok = await confirmDialog({
    title: 'Clear canvas?',
    message: 'This will remove the current source, processing steps, destination, and unsaved settings.',
    confirmLabel: 'Clear canvas',
    danger: true,
  });
  if (!ok) return;
  remember();
  forgetEditedJob();
  st.plan = null;
  st.planRemoved = false;
  st.nodes = [];
  st.counter = 0;
  st.selected = '';
  showMessage('');
  try {
    const session = await app.NewWorkspace();
    setSession(session);
    st.nodes = [];
    await loadWorkspace(session.workspace, true);
    st.nodes = [];
    st.selected = '';
  } catch (err) {
    showMessage(errorText(err));
  }
  redraw();
}

// ---- drawing -----------------------------------------------------------------------------

const el = {
  root: () => byId('pipeline-designer'),
  world: () => byId('pd-world'),
  canvas: () => byId('pd-canvas'),
  arrows: () => byId('pd-arrows'),
  empty: () => byId('pd-empty'),
  palette: () => byId('pd-palette'),
  panel: () => byId('pd-panel'),
  panelTitle: () => byId('pd-panel-title'),
  panelBody: () => byId('pd-panel-body'),
  subtitle: () => byId('pd-subtitle'),
  clear: () => byId<HTMLButtonElement>('pd-clear'),
  preview: () => byId<HTMLButtonElement>('pd-preview-button'),
  run: () => byId<HTMLButtonElement>('pd-run'),
};

function cardTexts(node: PipelineNode): { title: string; meta: string } {
  const ws = workspace();
  switch (node.kind) {
    case 'source':
      if (node.subtype === 'upload') return ws ? { title: ws.filename || 'Upload', meta: uploadMeta(ws) } : { title: 'Choose a file', meta: 'Drop or browse' };
      {
        const rec = store.state.sources.find((s) => s.id === node.sourceId);
        if (!node.sourceId) return { title: node.label, meta: 'Select a saved source' };
        return { title: rec?.name || node.label, meta: summaryLine(rec?.configuration) };
      }
    case 'prepare':
      return { title: countText(st.plan?.operations.length ?? 0), meta: 'Before GDAL' };
    case 'transform':
      return { title: countText(currentList().length), meta: 'Output Fields' };
    case 'convert': {
      const groups = (ws ? outputFormats(store.state.formats, ws, st.layer) : []);
      const label = groups.flatMap((g) => g.options).find((o) => o.id === st.formatId)?.label;
      return { title: st.formatId ? label || st.formatId : 'Keep source format', meta: st.crs || 'Source CRS' };
    }
    case 'destination':
      if (node.subtype === 'download') {
        if (!st.finished) return { title: 'Download', meta: 'Filename' };
        const { stem, ext } = splitName(st.outputName);
        return { title: stem || 'Download', meta: ext || 'Filename' };
      }
      {
        const rec = store.state.destinations.find((s) => s.id === node.destId);
        if (!node.destId) return { title: node.label, meta: 'Select saved destination' };
        return { title: rec?.name || node.label, meta: summaryLine(rec?.configuration) };
      }
  }
}

function summaryLine(cfg: Record<string, unknown> | undefined): string {
  if (!cfg) return '';
  const parts = ['host', 'database', 'bucket', 'url', 'account', 'container'].map((k) => cfg[k]).filter((v) => typeof v === 'string' && v);
  return parts.slice(0, 2).join(' / ');
}

function iconOf(node: PipelineNode): { name: string; colour: string } {
  if (node.kind === 'source' || node.kind === 'destination') {
    const c = connectorOf(node.kind, node.subtype);
    return { name: c.icon, colour: c.colour };
  }
  const colours = { prepare: '#7c3aed', transform: '#7c3aed', convert: '#7c3aed' } as const;
  return { name: KIND_ICONS[node.kind], colour: colours[node.kind] };
}

let drag: { id: string; startX: number; startY: number; nodeX: number; nodeY: number; moved: boolean; pointer: number } | null = null;

// The transfer a card shows while its step runs: the upload on the source, the save on the
// destination.
function cardTransfer(kind: Kind) {
  if (st.busyStep?.kind !== kind) return null;
  return currentTransfer(kind === 'source' ? ['UploadWorkspace'] : kind === 'destination' ? ['SaveConvertedFile'] : []);
}

function cardElement(node: PipelineNode, index: number): HTMLElement {
  const { title, meta } = cardTexts(node);
  const running = st.busyStep?.kind === node.kind;
  const look = cardLook(node, running, nodeReady(node));
  const ic = iconOf(node);
  const isSelected = node.id === st.selected;
  const card = h(
    'div',
    {
      class: `pd-card is-${look.style}${isSelected ? ' is-selected' : ''}`,
      id: `pd-node-${node.id}`,
      tabIndex: 0,
      dataset: { node: node.id, kind: node.kind },
      attrs: { role: 'group', 'aria-label': `${node.label}: ${title}, ${look.word}${isSelected ? ', selected' : ''}`, 'aria-roledescription': 'card' },
    },
    h('div', { class: 'pd-card-kind', text: node.label }),
    h('span', { class: 'pd-card-icon', attrs: { style: `background:${ic.colour}` } }, icon(ic.name)),
    h('div', { class: 'pd-card-title', text: title }),
    h('div', { class: 'pd-card-meta', text: meta }),
    h('div', { class: 'pd-card-status' }, h('span', { class: 'pd-card-mark', text: look.mark, attrs: { 'aria-hidden': 'true' } }), h('span', { class: 'pd-card-word', text: look.word })),
  );
  if (running) {
    const slot = h('div', { class: 'pd-card-transfer', id: `pd-card-transfer-${node.kind}`, hidden: true });
    renderTransfer(slot, `pd-card-${node.kind}`, cardTransfer(node.kind), false);
    card.append(slot);
  }
  card.style.left = `${node.x}px`;
  card.style.top = `${node.y}px`;
  if (node.kind !== 'source') {
    const prev = st.nodes[index - 1];
    card.append(
      h('button', {
        type: 'button',
        class: 'pd-socket pd-socket-in',
        attrs: { 'aria-label': `Input of ${node.label}${prev ? `, from ${prev.label}` : ''}` },
        on: { click: (e) => { e.stopPropagation(); if (prev) focusCard(prev.id, true); } },
      }),
    );
  }
  if (node.kind !== 'destination') {
    card.append(
      h('button', {
        type: 'button',
        class: 'pd-socket pd-socket-out',
        attrs: { 'aria-label': `Output of ${node.label}: add a component after it` },
        on: { click: (e) => { e.stopPropagation(); openPalette(); } },
      }),
    );
  }
  if (node.kind === 'transform' || node.kind === 'convert') {
    card.append(
      h('button', {
        type: 'button',
        class: 'pd-card-remove',
        text: '×',
        attrs: { 'aria-label': `Remove ${node.label}` },
        on: { click: (e) => { e.stopPropagation(); removeNode(node.id); } },
      }),
    );
  }
  card.addEventListener('click', (e) => {
    e.stopPropagation();
    if (drag?.moved) return;
    if (st.selected !== node.id) select(node.id);
  });
  card.addEventListener('keydown', (e) => cardKey(e, node));
  card.addEventListener('pointerdown', (e) => startDrag(e, node));
  return card;
}

function focusCard(id: string, selectIt = false): void {
  if (selectIt) select(id);
  document.getElementById(`pd-node-${id}`)?.focus();
}

function cardKey(e: KeyboardEvent, node: PipelineNode): void {
  if (e.target !== e.currentTarget) return;
  const step = e.shiftKey ? 40 : 8;
  const moves: Record<string, [number, number]> = { ArrowLeft: [-step, 0], ArrowRight: [step, 0], ArrowUp: [0, -step], ArrowDown: [0, step] };
  if (e.key === 'Enter' || e.key === ' ') {
    e.preventDefault();
    focusCard(node.id, true);
  } else if (e.key === 'Delete' || e.key === 'Backspace') {
    e.preventDefault();
    const i = st.nodes.findIndex((n) => n.id === node.id);
    removeNode(node.id);
    const next = st.nodes[Math.min(i, st.nodes.length - 1)];
    if (next) focusCard(next.id);
  } else if (moves[e.key] && st.selected === node.id) {
    e.preventDefault();
    remember();
    const [dx, dy] = moves[e.key];
    const pos = clampPosition(node.x + dx, node.y + dy);
    st.nodes = st.nodes.map((n) => (n.id === node.id ? { ...n, ...pos } : n));
    drawCanvas();
    focusCard(node.id);
  }
}

function startDrag(e: PointerEvent, node: PipelineNode): void {
  if (e.button !== 0 || (e.target as HTMLElement).closest('button')) return;
  drag = { id: node.id, startX: e.clientX, startY: e.clientY, nodeX: node.x, nodeY: node.y, moved: false, pointer: e.pointerId };
  (e.currentTarget as HTMLElement).setPointerCapture?.(e.pointerId);
  const move = (ev: PointerEvent) => {
    if (!drag) return;
    const dx = ev.clientX - drag.startX;
    const dy = ev.clientY - drag.startY;
    if (!drag.moved && !movedEnough(dx, dy)) return;
    if (!drag.moved) remember();
    drag.moved = true;
    const pos = clampPosition(drag.nodeX + dx, drag.nodeY + dy);
    st.nodes = st.nodes.map((n) => (n.id === drag!.id ? { ...n, ...pos } : n));
    const cardEl = document.getElementById(`pd-node-${drag.id}`);
    if (cardEl) {
      cardEl.style.left = `${pos.x}px`;
      cardEl.style.top = `${pos.y}px`;
      cardEl.classList.add('is-dragging');
    }
    drawArrows();
  };
  const up = () => {
    window.removeEventListener('pointermove', move);
    window.removeEventListener('pointerup', up);
    const moved = drag?.moved;
    if (moved) {
      drawCanvas();
      // The click that follows the release is not a selection.
      setTimeout(() => (drag = null), 0);
    } else drag = null;
  };
  window.addEventListener('pointermove', move);
  window.addEventListener('pointerup', up);
}

const SVG = 'http://www.w3.org/2000/svg';

function drawArrows(): void {
  const svg = el.arrows();
  const size = worldSize(st.nodes);
  const world = el.world();
  world.style.width = `${size.width}px`;
  world.style.height = `${size.height}px`;
  svg.setAttribute('width', String(size.width));
  svg.setAttribute('height', String(size.height));
  const ordered = [...st.nodes].sort((a, b) => KINDS.indexOf(a.kind) - KINDS.indexOf(b.kind));
  const parts: Element[] = [];
  const defs = document.createElementNS(SVG, 'defs');
  for (const [id, colour] of [['pd-head-blue', '#3b82f6'], ['pd-head-purple', '#7c3aed']]) {
    const marker = document.createElementNS(SVG, 'marker');
    marker.setAttribute('id', id);
    marker.setAttribute('viewBox', '0 0 10 10');
    marker.setAttribute('refX', '9');
    marker.setAttribute('refY', '5');
    marker.setAttribute('markerWidth', '8');
    marker.setAttribute('markerHeight', '8');
    marker.setAttribute('orient', 'auto');
    const path = document.createElementNS(SVG, 'path');
    path.setAttribute('d', 'M0,0 L10,5 L0,10 z');
    path.setAttribute('fill', colour);
    marker.append(path);
    defs.append(marker);
  }
  parts.push(defs);
  for (let i = 0; i + 1 < ordered.length; i++) {
    const a = ordered[i];
    const b = ordered[i + 1];
    const line = document.createElementNS(SVG, 'line');
    line.setAttribute('x1', String(a.x + CARD_W));
    line.setAttribute('y1', String(a.y + CARD_H / 2));
    line.setAttribute('x2', String(b.x));
    line.setAttribute('y2', String(b.y + CARD_H / 2));
    const fromSource = a.kind === 'source';
    line.setAttribute('stroke', fromSource ? '#3b82f6' : '#94a3b8');
    line.setAttribute('stroke-width', '2');
    line.setAttribute('marker-end', `url(#${fromSource ? 'pd-head-blue' : 'pd-head-purple'})`);
    line.classList.add('pd-arrow');
    parts.push(line);
  }
  svg.replaceChildren(...parts);
}

export function drawCanvas(): void {
  const world = el.world();
  const focused = document.activeElement instanceof HTMLElement ? document.activeElement.id : '';
  world.querySelectorAll('.pd-card').forEach((c) => c.remove());
  const ordered = [...st.nodes].sort((a, b) => KINDS.indexOf(a.kind) - KINDS.indexOf(b.kind));
  ordered.forEach((n, i) => world.append(cardElement(n, i)));
  el.empty().hidden = st.nodes.length > 0;
  drawArrows();
  drawPalette();
  drawToolbar();
  if (focused.startsWith('pd-node-')) document.getElementById(focused)?.focus();
}

function drawToolbar(): void {
  el.subtitle().textContent = st.nodes.length === 0 ? SUB_EMPTY : SUB_READY;
  el.clear().hidden = st.nodes.length === 0;
  const busy = store.state.busy.run || store.state.busy.preview;
  const pr = previewReadiness();
  const rr = runReadiness();
  el.preview().disabled = pr !== '' || busy;
  el.preview().title = pr;
  el.run().disabled = rr !== '' || busy;
  el.run().title = rr;
  drawSaveButton();
}

function paletteItems(): { section: string; open: boolean; items: { kind: Kind; c: Connector | { type: string; label: string; icon: string } }[] }[] {
  return [
    {
      section: 'Sources',
      open: true,
      items: [connectorOf('source', 'upload'), ...SOURCE_CONNECTORS].map((c) => ({ kind: 'source' as Kind, c })),
    },
    {
      section: 'Transform',
      open: false,
      items: (['prepare', 'transform', 'convert'] as const).map((k) => ({ kind: k as Kind, c: { type: '', label: KIND_LABELS[k], icon: KIND_ICONS[k] } })),
    },
    {
      section: 'Destinations',
      open: false,
      items: [connectorOf('destination', 'download'), ...DESTINATION_CONNECTORS].map((c) => ({ kind: 'destination' as Kind, c })),
    },
  ];
}

let paletteBuilt = false;

function drawPalette(): void {
  const pal = el.palette();
  pal.hidden = !st.paletteOpen;
  byId('pd-components').setAttribute('aria-expanded', String(st.paletteOpen));
  if (!paletteBuilt) {
    paletteBuilt = true;
    pal.replaceChildren(
      h('p', { class: 'pd-hint muted', text: 'Click a component to add it to the canvas.' }),
      ...paletteItems().map((sec) =>
        h(
          'details',
          { class: 'pd-section', open: sec.open },
          h('summary', { text: sec.section }),
          h(
            'ul',
            { class: 'pd-items' },
            sec.items.map(({ kind, c }) =>
              h(
                'li',
                {},
                h(
                  'button',
                  {
                    type: 'button',
                    class: 'pd-item',
                    draggable: true,
                    dataset: { kind, subtype: c.type },
                    on: {
                      click: () => void addNode(kind, c.type),
                      dragstart: (e) => (e as DragEvent).dataTransfer?.setData('application/x-orvanta-component', `${kind}:${c.type}`),
                    },
                  },
                  icon(c.icon),
                  h('span', { text: c.label }),
                ),
              ),
            ),
          ),
        ),
      ),
    );
  }
  pal.querySelectorAll<HTMLButtonElement>('.pd-item').forEach((b) => {
    const kind = b.dataset.kind as Kind;
    const subtype = b.dataset.subtype ?? '';
    const present = st.nodes.some((n) => n.kind === kind && n.subtype === subtype);
    const allowed = present || (kind === 'source' || kind === 'destination' ? true : canAdd(st.nodes, kind));
    b.classList.toggle('is-present', present);
    b.disabled = !allowed;
    b.setAttribute('aria-pressed', String(present));
  });
}

function openPalette(): void {
  st.paletteOpen = true;
  drawPalette();
  el.palette().querySelectorAll('details').forEach((d) => ((d as HTMLDetailsElement).open = true));
  el.palette().querySelector<HTMLButtonElement>('.pd-item:not(:disabled)')?.focus();
}

function drawEmpty(): void {
  const buttons = [connectorOf('source', 'upload'), ...SOURCE_CONNECTORS].map((c) =>
    h('button', { type: 'button', class: 'btn btn-secondary pd-empty-item', dataset: { subtype: c.type }, on: { click: () => void emptySource(c.type) } }, icon(c.icon), h('span', { text: c.label })),
  );
  el.empty().replaceChildren(h('h2', { text: 'Start with a source' }), h('div', { class: 'pd-empty-items' }, buttons), h('p', { class: 'muted', text: 'or drag a source from Components' }));
}

async function emptySource(subtype: string): Promise<void> {
  await addNode('source', subtype);
  if (subtype === 'upload') void chooseAndUpload();
}

function drawPanel(): void {
  const node = selectedNode();
  const panel = el.panel();
  panel.hidden = !node;
  if (!node) return;
  el.panelTitle().textContent = node.label;
  renderPanel(el.panelBody(), node);
}

export function redraw(): void {
  drawCanvas();
  drawPanel();
}

// ---- wiring -------------------------------------------------------------------------------

function buildMarkup(): void {
  const root = el.root();
  root.querySelector('.empty-view')?.remove();
  root.append(
    h(
      'div',
      { class: 'pd-toolbar' },
      h('div', { class: 'pd-titles' }, h('h2', { class: 'pd-title', text: 'Create' }), h('p', { id: 'pd-subtitle', class: 'muted', text: SUB_EMPTY })),
      h(
        'div',
        { class: 'pd-actions' },
        h('button', { type: 'button', id: 'pd-components', class: 'btn btn-secondary', attrs: { 'aria-controls': 'pd-palette' } }, icon('widgets'), h('span', { text: 'Components' })),
        h('button', { type: 'button', id: 'pd-clear', class: 'btn btn-secondary', text: 'Clear canvas', hidden: true }),
        h('button', { type: 'button', id: 'pd-save-job', class: 'btn btn-secondary', text: 'Save as Job', disabled: true }),
        h('button', { type: 'button', id: 'pd-preview-button', class: 'btn btn-secondary', text: 'Preview' }),
        h('button', { type: 'button', id: 'pd-run', class: 'btn btn-primary', text: 'Run' }),
      ),
    ),
    h(
      'div',
      { class: 'pd-body' },
      h('aside', { id: 'pd-palette', class: 'pd-palette', attrs: { 'aria-label': 'Components' } }),
      h(
        'div',
        { id: 'pd-canvas', class: 'pd-canvas', tabIndex: -1, attrs: { 'aria-label': 'Pipeline canvas', role: 'region' } },
        h(
          'div',
          { id: 'pd-world', class: 'pd-world' },
          (() => {
            const svg = document.createElementNS(SVG, 'svg');
            svg.id = 'pd-arrows';
            svg.setAttribute('class', 'pd-arrows');
            svg.setAttribute('aria-hidden', 'true');
            return svg as unknown as HTMLElement;
          })(),
          h('div', { id: 'pd-empty', class: 'pd-empty' }),
        ),
      ),
      h(
        'aside',
        { id: 'pd-panel', class: 'pd-panel', hidden: true, attrs: { 'aria-labelledby': 'pd-panel-title' } },
        h(
          'header',
          { class: 'pd-panel-header' },
          h('h3', { id: 'pd-panel-title', text: '' }),
          h('button', { type: 'button', id: 'pd-panel-close', class: 'btn btn-icon', attrs: { 'aria-label': 'Close properties' }, on: { click: () => select('') } }, icon('close')),
        ),
        h('div', { id: 'pd-panel-body', class: 'pd-panel-body' }),
      ),
    ),
  );
}

function init(): void {
  buildMarkup();
  drawEmpty();
  // The running card's bar follows each transfer event in place; the strip has the Cancel.
  watchTransfers(() => {
    const kind = st.busyStep?.kind;
    const slot = kind ? document.getElementById(`pd-card-transfer-${kind}`) : null;
    if (kind && slot) renderTransfer(slot, `pd-card-${kind}`, cardTransfer(kind), false);
  });
  byId('pd-components').addEventListener('click', () => {
    st.paletteOpen = !st.paletteOpen;
    drawPalette();
  });
  el.clear().addEventListener('click', () => void clearCanvas());
  el.run().addEventListener('click', () => void run());
  el.preview().addEventListener('click', () => void openPreview());
  wireJobs();
  el.canvas().addEventListener('click', (e) => {
    if ((e.target as HTMLElement).closest('.pd-card, .pd-empty')) return;
    if (st.selected) select('');
  });
  el.canvas().addEventListener('dragover', (e) => {
    if (e.dataTransfer?.types.includes('application/x-orvanta-component')) e.preventDefault();
  });
  el.canvas().addEventListener('drop', (e) => {
    const data = e.dataTransfer?.getData('application/x-orvanta-component');
    if (!data) return;
    e.preventDefault();
    const [kind, subtype] = data.split(':');
    void addNode(kind as Kind, subtype);
  });
  el.root().addEventListener('keydown', (e) => {
    const t = e.target as HTMLElement;
    if (t.closest('input, textarea, select, [contenteditable]')) return;
    if ((e.ctrlKey || e.metaKey) && e.key.toLowerCase() === 'z') {
      e.preventDefault();
      if (e.shiftKey) redo();
      else undo();
    }
  });
  store.watch(['busy', 'formats', 'transformations', 'sources', 'destinations'], () => drawToolbar());
  store.watch(['sources', 'destinations', 'formats'], () => redraw());
  redraw();
}

function connectionLeft(): void {
  forgetEditedJob();
  Object.assign(st, initialDesigner());
  undoStack.length = 0;
  redoStack.length = 0;
  closePreview();
  showMessage('');
  redraw();
}

export const pipelineScreen: Screen = {
  route: 'create/pipeline',
  init,
  show: () => redraw(),
  connectionLeft,
  drop: (path) => void uploadFile(path),
};
