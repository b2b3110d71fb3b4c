// Simple Conversion: choose or drop a file, pick the output format (and layer), convert on the
// server and save the result.

import { call } from '../bridge';
import type { ConvertResult, FormatCatalog, Workspace } from '../records';
import { dropTargets } from '../shell/app';
import { formatCatalog } from '../shell/catalogs';
import { byId, h, setLine } from '../shell/dom';
import { errorText } from '../shell/errors';
import { state as page } from '../shell/state';
import { crsPlan } from './crs';
import { fileLine, uploadRefusal } from './files';
import { ALL_LAYERS, keepOrFirst, outputFormats } from './formats';
import type { FormatGroup } from './formats';
import { busy, canConvert, convertRequest, freshState, initialState } from './state';
import type { ConvertState } from './state';

const MSG_NO_OUTPUT = 'No other output format is available for this file.';
const MSG_SAVED = 'Converted file saved.';

let st: ConvertState = initialState();
// The catalog the loaded file was checked against.
let catalog: FormatCatalog | null = null;

const el = {
  browse: () => byId<HTMLButtonElement>('sc-browse'),
  fileMeta: () => byId('sc-file-meta'),
  fileName: () => byId('sc-file-name'),
  waiting: () => byId('sc-waiting'),
  fields: () => byId('sc-fields'),
  layerField: () => byId('sc-layer-field'),
  layer: () => byId<HTMLSelectElement>('sc-layer'),
  format: () => byId<HTMLSelectElement>('sc-format'),
  crsNote: () => byId('sc-crs-note'),
  convert: () => byId<HTMLButtonElement>('sc-convert'),
  progress: () => byId('sc-progress'),
  progressLabel: () => byId('sc-progress-label'),
  error: () => byId('sc-error'),
  result: () => byId('sc-result'),
  saveAgain: () => byId<HTMLButtonElement>('sc-download'),
};

function update(next: Partial<ConvertState>): void {
  const before = st.status;
  st = { ...st, ...next };
  render();
  // The outcome sits at the bottom of the screen; bring it into view when it changes.
  if (st.status !== before && (st.status === 'success' || st.status === 'error')) {
    (st.status === 'success' ? el.result() : el.error()).scrollIntoView({ block: 'nearest' });
  }
}

function fail(err: unknown): void {
  update({ status: 'error', message: errorText(err) });
}

// True while a chosen file waits for the format catalog, before its upload shows as busy.
let checking = false;

async function chooseFile(path: string): Promise<void> {
  if (busy(st) || checking) return;
  let fetched: FormatCatalog | null = null;
  checking = true;
  try {
    fetched = await formatCatalog();
  } catch {
    // Reported below as formats that could not be loaded.
  } finally {
    checking = false;
  }
  catalog = fetched;
  const refusal = uploadRefusal(path, catalog);
  if (refusal) {
    st = freshState(path, 'error', refusal);
    render();
    return;
  }
  st = freshState(path, 'uploading');
  render();
  try {
    const workspace = await call<Workspace>('UploadWorkspace', path);
    if (page.session) page.session = { ...page.session, workspace };
    const formats = outputFormats(catalog, workspace, '');
    const formatId = keepOrFirst(formats, '');
    if (formatId === '') update({ workspace, status: 'error', message: MSG_NO_OUTPUT });
    else update({ workspace, formatId, status: 'ready' });
  } catch (err) {
    fail(err);
  }
}

async function browse(): Promise<void> {
  if (busy(st)) return;
  try {
    const path = await call<string>('ChooseUploadFile');
    if (path) await chooseFile(path);
  } catch (err) {
    fail(err);
  }
}

async function save(): Promise<void> {
  const saved = await call<string>('SaveConvertedFile');
  if (saved) update({ status: 'success', message: MSG_SAVED, savedPath: saved });
  else update({ status: 'ready', message: '' });
}

async function convertAndSave(): Promise<void> {
  if (!canConvert(st) || !st.workspace) return;
  const plan = crsPlan(st.formatId, st.workspace, st.layer);
  if (plan.kind === 'block') {
    update({ status: 'error', message: plan.message });
    return;
  }
  update({ status: 'converting', message: '' });
  try {
    await call<ConvertResult>('ConvertWorkspace', convertRequest(st, plan));
    await save();
  } catch (err) {
    fail(err);
  }
}

async function saveAgain(): Promise<void> {
  if (busy(st)) return;
  try {
    const saved = await call<string>('SaveConvertedFile');
    if (saved) update({ status: 'success', message: MSG_SAVED, savedPath: saved });
  } catch (err) {
    fail(err);
  }
}

function fillSelect(select: HTMLSelectElement, groupsToShow: FormatGroup[], chosen: string): void {
  const nodes = groupsToShow.map((g) => {
    const options = g.options.map((o) => h('option', { value: o.id }, o.label));
    return g.label === null ? options : [h('optgroup', { label: g.label }, ...options)];
  });
  select.replaceChildren(...nodes.flat());
  select.value = chosen;
}

function fillLayers(workspace: Workspace): void {
  const layers = workspace.layers ?? [];
  el.layerField().hidden = layers.length <= 1;
  if (layers.length <= 1) return;
  const select = el.layer();
  select.replaceChildren(h('option', { value: ALL_LAYERS }, 'All layers'), ...layers.map((l) => h('option', { value: l.name }, l.name)));
  select.value = st.layer === '' ? ALL_LAYERS : st.layer;
}

function render(): void {
  const ws = st.workspace;
  el.fileMeta().hidden = !ws;
  el.fileName().textContent = ws ? fileLine(st.path, ws) : '';
  el.waiting().hidden = !!ws;
  el.fields().hidden = !ws;

  if (ws) {
    fillLayers(ws);
    // The list follows the chosen layer: a table without geometry cannot become a Shapefile.
    const groups = outputFormats(catalog, ws, st.layer);
    const formatId = keepOrFirst(groups, st.formatId);
    if (formatId !== st.formatId) st = { ...st, formatId };
    fillSelect(el.format(), groups, formatId);

    const plan = formatId ? crsPlan(formatId, ws, st.layer) : { kind: 'keep' as const };
    if (plan.kind === 'block' && st.status !== 'error' && !busy(st)) {
      st = { ...st, status: 'error', message: plan.message };
    }
    const note = plan.kind === 'reproject' ? plan.note : plan.kind === 'block' ? plan.message : '';
    setLine(el.crsNote(), st.status === 'error' && note === st.message ? '' : note);
  } else {
    setLine(el.crsNote(), '');
  }

  el.convert().disabled = !canConvert(st);
  el.browse().disabled = busy(st);
  el.format().disabled = busy(st);
  el.layer().disabled = busy(st);
  el.progress().hidden = !busy(st);
  el.progressLabel().textContent = st.status === 'uploading' ? 'Uploading…' : st.status === 'converting' ? 'Converting…' : '';
  setLine(el.error(), st.status === 'error' ? st.message : '');
  el.result().hidden = st.status !== 'success';
}

export function initConvert(): void {
  el.browse().addEventListener('click', (e) => {
    e.stopPropagation();
    void browse();
  });
  // The whole drop area opens the file dialog too; files dropped anywhere arrive as an event.
  byId('sc-drop').addEventListener('click', () => void browse());
  el.convert().addEventListener('click', () => void convertAndSave());
  el.saveAgain().addEventListener('click', () => void saveAgain());
  el.format().addEventListener('change', () => update({ formatId: el.format().value, status: 'ready', message: '' }));
  el.layer().addEventListener('change', () => update({ layer: el.layer().value, status: 'ready', message: '' }));
  dropTargets.simple = (path) => void chooseFile(path);
  render();
}
