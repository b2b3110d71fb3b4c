// Simple Conversion: choose or drop a file, pick the output format (and layer), convert on the
// server and save the result.

import { app } from '../bridge';
import type { FormatCatalog } from '../records';
import { formatCatalog } from '../shell/catalogs';
import { byId, h, setErrorLine, setLine } from '../shell/dom';
import { errorText } from '../shell/errors';
import type { Screen } from '../shell/screens';
import { mountTransfer } from '../shell/transfer';
import { RequestCounter, store } from '../shell/store';
import { crsPlan } from './crs';
import { fileLine, uploadRefusal } from './files';
import { ALL_LAYERS, keepOrFirst, outputFormats } from './formats';
import type { FormatGroup } from './formats';
import { busy, canConvert, convertRequest, freshState, initialState } from './state';
import type { ConvertState } from './state';

export const MSG_NO_OUTPUT = 'No other output format is available for this file.';
export const MSG_SAVED = 'Converted file saved.';

let st: ConvertState = initialState();
// A file chosen while an earlier one still waits for the catalog replaces it.
const picks = new RequestCounter();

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

// The page-wide catalog cache, read at each render.
const catalog = (): FormatCatalog | null => store.state.formats;

function update(next: Partial<ConvertState>): void {
  const before = st.status;
  st = { ...st, ...next };
  render();
  // The outcome sits at the bottom of the screen; bring it into view when it changes.
  if (st.status !== before && (st.status === 'success' || st.status === 'error')) {
    (st.status === 'success' ? el.result() : el.error()).scrollIntoView?.({ block: 'nearest' });
  }
}

function fail(err: unknown): void {
  update({ status: 'error', message: errorText(err) });
}

async function chooseFile(path: string): Promise<void> {
  if (busy(st)) return;
  const pick = picks.next();
  let fetched: FormatCatalog | null = null;
  try {
    fetched = await formatCatalog();
  } catch {
    // Reported below as formats that could not be loaded.
  }
  if (!picks.isLatest(pick) || busy(st)) return;
  const refusal = uploadRefusal(path, fetched);
  if (refusal) {
    st = freshState(path, 'error', refusal);
    render();
    return;
  }
  st = freshState(path, 'uploading');
  render();
  try {
    const workspace = await app.UploadWorkspace(path);
    const session = store.state.session;
    if (session) store.update({ session: { ...session, workspace } });
    const formatId = keepOrFirst(outputFormats(catalog() ?? fetched, workspace, ''), '');
    if (formatId === '') update({ workspace, status: 'error', message: MSG_NO_OUTPUT });
    else update({ workspace, formatId, status: 'ready' });
  } catch (err) {
    fail(err);
  }
}

async function browse(): Promise<void> {
  if (busy(st)) return;
  try {
    const path = await app.ChooseUploadFile();
    if (path) await chooseFile(path);
  } catch (err) {
    fail(err);
  }
}

async function save(): Promise<void> {
  const saved = await app.SaveConvertedFile();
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
    await app.ConvertWorkspace(convertRequest(st, plan));
    await save();
  } catch (err) {
    fail(err);
  }
}

async function saveAgain(): Promise<void> {
  if (busy(st)) return;
  try {
    const saved = await app.SaveConvertedFile();
    if (saved) update({ status: 'success', message: MSG_SAVED, savedPath: saved });
  } catch (err) {
    fail(err);
  }
}

function fillSelect(select: HTMLSelectElement, groupsToShow: FormatGroup[], chosen: string): void {
  const nodes = groupsToShow.map((g) => {
    const options = g.options.map((o) => h('option', { value: o.id, text: o.label }));
    return g.label === null ? options : [h('optgroup', { label: g.label }, options)];
  });
  select.replaceChildren(...nodes.flat());
  select.value = chosen;
}

function fillLayers(layers: { name: string }[]): void {
  el.layerField().hidden = layers.length <= 1;
  if (layers.length <= 1) return;
  const select = el.layer();
  select.replaceChildren(h('option', { value: ALL_LAYERS, text: 'All layers' }), ...layers.map((l) => h('option', { value: l.name, text: l.name })));
  select.value = st.layer === '' ? ALL_LAYERS : st.layer;
}

function render(): void {
  const ws = st.workspace;
  el.fileMeta().hidden = !ws;
  el.fileName().textContent = ws ? fileLine(st.path, ws) : '';
  el.waiting().hidden = !!ws;
  el.fields().hidden = !ws;

  if (ws) {
    fillLayers(ws.layers ?? []);
    // The list follows the chosen layer: a table without geometry cannot become a Shapefile.
    const groups = outputFormats(catalog(), ws, st.layer);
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
  renderBar?.();
  if (st.status === 'error') setErrorLine(el.error(), st.message);
  else setLine(el.error(), '');
  el.result().hidden = st.status !== 'success';
}

// The bar of the upload or save under way, with its Cancel.
let renderBar: (() => void) | null = null;

function init(): void {
  renderBar = mountTransfer(byId('sc-transfer'), 'sc', ['UploadWorkspace', 'SaveConvertedFile'], () => busy(st));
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
  // The format list comes from the page-wide catalog: redraw when it arrives or is dropped.
  store.watch(['formats'], () => render());
  render();
}

// The conversion state survives navigation and connection changes, so there is nothing to reset
// when a connection is left.
export const simpleConversionScreen: Screen = {
  route: 'create/simple',
  init,
  drop: (path) => void chooseFile(path),
  openFailed: (message) => {
    if (busy(st)) return;
    picks.next();
    st = freshState('', 'error', message);
    render();
  },
};

// For tests: back to a page that never chose a file.
export function resetSimpleConversion(): void {
  st = initialState();
  picks.invalidate();
}
