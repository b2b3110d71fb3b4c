// The Preview dialog: the current layer as a data table before ("Source") or after
// ("Transformed") the operations. Answers are cached per layer; an answer that arrives after the
// layer or mode changed is not drawn.

import { app } from '../bridge';
import { MSG_BASEMAP_UNAVAILABLE } from '../maps/basemap';
import { bboxText } from '../maps/geo';
import { MSG_NO_WEBGL, PreviewMap, WebGLUnavailable, webglAvailable } from '../maps/preview-map';
import type { DataPreview, SpatialPreview } from '../records';
import { h, setErrorLine, setLine } from '../shell/dom';
import { errorText } from '../shell/errors';
import { openDialog } from '../shell/modal';
import type { DialogHandle } from '../shell/modal';
import { RequestCounter, store } from '../shell/store';
import { validateList, wireList } from '../transform/ops';
import { beginStep, catalog, currentLayer, currentList, endStep, importSource, previewReadiness, redraw, showMessage, st, switchLayer, workspace } from './designer';
import { MSG_INSPECT, resourceErrorText } from './model';

export const PAGE_ROWS = 100;
export const MSG_TRUNCATED = 'Preview is truncated. Convert to download the full result.';

let dialog: DialogHandle | null = null;
let kind: 'map' | 'data' = 'data';
let page = 0;
const requests = new RequestCounter();

export const MSG_NO_GEOJSON = 'The map preview did not include GeoJSON.';
export const MSG_NO_FEATURES = 'This preview has no features to display.';
export const MSG_NO_FEATURES_HERE = 'No features in this view';
const RELOAD_DELAY_MS = 120;

// The map outlives the dialog (it is created once) and goes when its data stops being valid.
let previewMap: PreviewMap | null = null;
let lastBounds = '';
let lastRequested = '';
let reloadTimer: ReturnType<typeof setTimeout> | undefined;

function destroyMap(): void {
  clearTimeout(reloadTimer);
  previewMap?.destroy();
  previewMap = null;
}

export function closePreview(): void {
  requests.invalidate();
  clearTimeout(reloadTimer);
  dialog?.close();
  dialog = null;
  destroyMap();
}

// The designer's layer changed: answers on their way are for the old layer.
export function previewLayerChanged(): void {
  requests.invalidate();
  page = 0;
  lastBounds = lastRequested = '';
  if (dialog?.open) void fillDialog();
}

export async function openPreview(): Promise<void> {
  const ready = previewReadiness();
  if (ready) return showMessage(ready);
  if (store.state.busy.preview) return;
  store.setBusy('preview', true);
  beginStep('source', 'Importing…');
  showMessage('');
  let failure = '';
  try {
    if (!workspace()) await importSource();
    const layer = st.layer;
    if (!layer) throw new Error(MSG_INSPECT);
    const list = currentList();
    const problem = validateList(catalog(), list);
    if (problem) {
      showMessage(problem);
      return;
    }
    beginStep('transform', 'Saving pipeline…');
    const operations = wireList(catalog(), list);
    const bundle = await app.PreviewResult(layer, { layers: [layer], operations });
    st.saved = bundle.state ?? { layers: [layer], operations };
    st.lists = { ...st.lists, [layer]: list };
    const cache = (st.caches[layer] = st.caches[layer] ?? {});
    if (list.length === 0) {
      delete cache.transformedData;
      delete cache.transformedMap;
      st.signature = '';
      st.mode = 'source';
    } else {
      st.signature = JSON.stringify({ layer, list: operations });
      if (bundle.data) cache.transformedData = bundle.data;
      if (bundle.spatial) cache.transformedMap = bundle.spatial;
      else delete cache.transformedMap;
      st.mode = 'transformed';
    }
  } catch (err) {
    failure = resourceErrorText(errorText(err), 'import');
    showMessage(failure);
  } finally {
    store.setBusy('preview', false);
    endStep();
    redraw();
  }
  if (st.message && !failure) return;
  showDialog(failure);
}

const errorLine = () => document.getElementById('pd-preview-error')!;
const dataPane = () => document.getElementById('pd-preview-data')!;

function showDialog(failure: string): void {
  page = 0;
  lastBounds = lastRequested = '';
  const layers = workspace()?.layers ?? [];
  const layerSelect = h('select', { id: 'pd-preview-layer' }, layers.map((l) => h('option', { value: l.name, text: l.name })));
  layerSelect.value = st.layer;
  layerSelect.addEventListener('change', () => switchLayer(layerSelect.value));
  const modeBtn = (mode: 'source' | 'transformed', label: string) =>
    h('button', {
      type: 'button',
      class: 'seg',
      id: `pd-preview-${mode}`,
      text: label,
      disabled: mode === 'transformed' && !workspace(),
      attrs: { 'aria-pressed': String(st.mode === mode) },
      on: {
        click: () => {
          st.mode = mode;
          page = 0;
          void fillDialog();
        },
      },
    });
  const kindBtn = (k: 'map' | 'data', label: string) =>
    h('button', {
      type: 'button',
      class: 'seg',
      id: `pd-preview-kind-${k}`,
      text: label,
      attrs: { 'aria-pressed': String(kind === k) },
      on: {
        click: () => {
          kind = k;
          void fillDialog();
        },
      },
    });
  dialog = openDialog({
    id: 'pd-preview',
    title: 'Preview',
    body: [
      h(
        'div',
        { class: 'pd-preview-toolbar' },
        h('label', { attrs: { for: 'pd-preview-layer' }, text: 'Layer' }),
        layerSelect,
        h('div', { class: 'segmented', attrs: { role: 'group', 'aria-label': 'Before or after the operations' } }, modeBtn('source', 'Source'), modeBtn('transformed', 'Transformed')),
        h('div', { class: 'segmented', attrs: { role: 'group', 'aria-label': 'View' } }, kindBtn('map', 'Map'), kindBtn('data', 'Data')),
        h('button', { type: 'button', class: 'btn btn-secondary', id: 'pd-preview-fit', text: 'Fit to data', disabled: true, on: { click: () => previewMap?.fitToData() } }),
      ),
      h('p', { id: 'pd-preview-error', class: 'line line-error', hidden: true, attrs: { role: 'alert' } }),
      h('div', { id: 'pd-preview-data', class: 'pd-preview-pane' }),
    ],
    onClose: () => {
      requests.invalidate();
      clearTimeout(reloadTimer);
      dialog = null;
    },
  });
  dialog.element.classList.add('dialog-wide');
  requestAnimationFrame(() => previewMap?.resize());
  void fillDialog().then(() => {
    if (failure) setErrorLine(errorLine(), failure);
  });
}

async function fillDialog(): Promise<void> {
  if (!dialog?.open) return;
  for (const [id, on] of [
    ['pd-preview-source', st.mode === 'source'],
    ['pd-preview-transformed', st.mode === 'transformed'],
    ['pd-preview-kind-map', kind === 'map'],
    ['pd-preview-kind-data', kind === 'data'],
  ] as const) {
    document.getElementById(id)?.setAttribute('aria-pressed', String(on));
  }
  const select = document.getElementById('pd-preview-layer') as HTMLSelectElement | null;
  if (select) select.value = st.layer;
  setLine(errorLine(), '');
  const pane = dataPane();
  const layer = st.layer;
  if (!layer) {
    setErrorLine(errorLine(), MSG_INSPECT);
    pane.replaceChildren();
    return;
  }
  const fit = document.getElementById('pd-preview-fit') as HTMLButtonElement | null;
  if (fit) fit.disabled = true;
  if (kind === 'map') {
    const l = currentLayer();
    if (l && l.has_geometry !== true) {
      const text = 'This layer has no geometry.';
      destroyMap();
      pane.replaceChildren(h('div', { class: 'pd-map-placeholder', text }));
      setErrorLine(errorLine(), text);
      return;
    }
    if (webglAvailable()) return fillMap(layer);
    // Without WebGL the records stand in for the map.
    await fillData(layer);
    if (dialog?.open && kind === 'map') pane.prepend(h('p', { class: 'pd-no-webgl note note-warning', id: 'pd-no-webgl', text: MSG_NO_WEBGL, attrs: { role: 'status' } }));
    return;
  }
  return fillData(layer);
}

async function fillData(layer: string): Promise<void> {
  const pane = dataPane();
  const mode = st.mode;
  const cache = (st.caches[layer] = st.caches[layer] ?? {});
  const cached = mode === 'transformed' ? cache.transformedData : cache.sourceData;
  if (cached) return drawTable(cached);
  pane.replaceChildren(h('p', { class: 'muted', text: 'Loading preview…' }));
  const n = requests.next();
  try {
    const answer = mode === 'transformed' ? await app.TransformDataPreview(layer) : await app.DataPreview(layer);
    if (!requests.isLatest(n) || st.layer !== layer || st.mode !== mode) return;
    if (mode === 'transformed') cache.transformedData = answer;
    else cache.sourceData = answer;
    drawTable(answer);
  } catch (err) {
    if (!requests.isLatest(n)) return;
    const text = errorText(err);
    pane.replaceChildren(h('p', { class: 'line line-error', text }));
    setErrorLine(errorLine(), text);
  }
}

// The map pane: the map, the basemap badge, the empty-state text and the feature inspector.
function mapPane(): { canvas: HTMLElement; empty: HTMLElement; inspector: HTMLElement } {
  const pane = dataPane();
  let wrap = document.getElementById('pd-map-wrap');
  if (!wrap) {
    wrap = h(
      'div',
      { id: 'pd-map-wrap', class: 'pd-map-wrap' },
      h('div', { id: 'pd-map-holder', class: 'pd-map-holder' }),
      h('span', { id: 'pd-basemap-badge', class: 'map-badge', text: MSG_BASEMAP_UNAVAILABLE, hidden: true, attrs: { role: 'status' } }),
      h('p', { id: 'pd-map-empty', class: 'map-empty', hidden: true }),
      h('aside', { id: 'pd-map-inspector', class: 'map-inspector', hidden: true, attrs: { 'aria-label': 'Feature properties' } }),
    );
    pane.replaceChildren(wrap);
  }
  return { canvas: byIdIn(wrap, 'pd-map-holder'), empty: byIdIn(wrap, 'pd-map-empty'), inspector: byIdIn(wrap, 'pd-map-inspector') };
}

const byIdIn = (root: HTMLElement, id: string) => root.querySelector<HTMLElement>('#' + id)!;

function basemapChanged(state: string): void {
  const badge = document.getElementById('pd-basemap-badge');
  if (badge) badge.hidden = state !== 'unavailable';
  document.getElementById('pd-map-wrap')?.setAttribute('data-basemap', state);
}

function ensureMap(): PreviewMap {
  if (!previewMap) {
    previewMap = new PreviewMap('openfreemap-positron', basemapChanged);
    previewMap.watchMoveEnd(viewMoved);
  }
  return previewMap;
}

function showInspector(properties: Record<string, unknown> | null): void {
  const inspector = document.getElementById('pd-map-inspector');
  if (!inspector) return;
  if (!properties) {
    inspector.hidden = true;
    inspector.replaceChildren();
    return;
  }
  const names = Object.keys(properties).sort();
  inspector.replaceChildren(
    h('div', { class: 'map-inspector-head' }, h('strong', { text: 'Feature' }), h('button', { type: 'button', class: 'btn-icon', attrs: { 'aria-label': 'Close feature properties' }, on: { click: () => showInspector(null) } }, h('span', { class: 'material-icons', text: 'close', attrs: { 'aria-hidden': 'true' } }))),
    names.length
      ? h('dl', { class: 'map-props' }, names.flatMap((n) => [h('dt', { text: n }), h('dd', { class: properties[n] === null ? 'is-null' : '', text: cellText(properties[n]) })]))
      : h('p', { class: 'muted', text: 'This feature has no properties.' }),
  );
  inspector.hidden = false;
}

function drawMap(answer: SpatialPreview, fit: boolean, viewport: boolean): void {
  const { empty } = mapPane();
  const geojson = answer.geojson as { type?: unknown; features?: unknown } | null;
  if (!geojson || geojson.type !== 'FeatureCollection' || !Array.isArray(geojson.features)) {
    previewMap?.setData({ type: 'FeatureCollection', features: [] }, showInspector, false);
    setErrorLine(errorLine(), MSG_NO_GEOJSON);
    empty.hidden = true;
    return;
  }
  previewMap?.setData(geojson, showInspector, fit);
  empty.textContent = geojson.features.length ? '' : viewport ? MSG_NO_FEATURES_HERE : MSG_NO_FEATURES;
  empty.hidden = geojson.features.length > 0;
  const fitBtn = document.getElementById('pd-preview-fit') as HTMLButtonElement | null;
  if (fitBtn) fitBtn.disabled = geojson.features.length === 0;
}

async function fillMap(layer: string): Promise<void> {
  const { canvas } = mapPane();
  const map = ensureMap();
  try {
    await map.show(canvas);
  } catch (err) {
    destroyMap();
    if (err instanceof WebGLUnavailable) {
      await fillData(layer);
      if (dialog?.open && kind === 'map') dataPane().prepend(h('p', { class: 'pd-no-webgl note note-warning', id: 'pd-no-webgl', text: MSG_NO_WEBGL, attrs: { role: 'status' } }));
      return;
    }
    setErrorLine(errorLine(), errorText(err));
    return;
  }
  basemapChanged(map.basemapState);
  lastBounds = lastRequested = '';
  const mode = st.mode;
  const cache = (st.caches[layer] = st.caches[layer] ?? {});
  const cached = mode === 'transformed' ? cache.transformedMap : cache.sourceMap;
  if (cached) return drawMap(cached, true, false);
  const n = requests.next();
  try {
    const answer = mode === 'transformed' ? await app.TransformSpatialPreview(layer, '') : await app.SpatialPreview(layer, '');
    if (!requests.isLatest(n) || st.layer !== layer || st.mode !== mode || kind !== 'map') return;
    if (mode === 'transformed') cache.transformedMap = answer;
    else cache.sourceMap = answer;
    drawMap(answer, true, false);
  } catch (err) {
    if (!requests.isLatest(n)) return;
    setErrorLine(errorLine(), errorText(err));
  }
}

// The page follows the map: a stop at new bounds reloads the sample for the visible area.
function viewMoved(): void {
  if (!dialog?.open || kind !== 'map' || !previewMap) return;
  const box = previewMap.bounds();
  if (!box) return;
  const rounded = box.map((v) => v.toFixed(5)).join(',');
  if (rounded === lastBounds) return;
  lastBounds = rounded;
  clearTimeout(reloadTimer);
  reloadTimer = setTimeout(() => void reloadView(bboxText(box)), RELOAD_DELAY_MS);
}

async function reloadView(bbox: string): Promise<void> {
  if (bbox === lastRequested || !dialog?.open || kind !== 'map') return;
  lastRequested = bbox;
  const layer = st.layer;
  const mode = st.mode;
  const n = requests.next();
  try {
    const answer = mode === 'transformed' ? await app.TransformSpatialPreview(layer, bbox) : await app.SpatialPreview(layer, bbox);
    if (!requests.isLatest(n) || st.layer !== layer || st.mode !== mode || kind !== 'map') return;
    setLine(errorLine(), '');
    drawMap(answer, false, true);
  } catch (err) {
    if (requests.isLatest(n)) setErrorLine(errorLine(), errorText(err));
  }
}

export function cellText(v: unknown): string {
  if (v === null) return 'null';
  if (typeof v === 'object') return JSON.stringify(v);
  return String(v);
}

// One page of rows at a time keeps a large preview responsive.
function drawTable(data: DataPreview): void {
  const pane = dataPane();
  const rows = data.rows ?? [];
  const pages = Math.max(1, Math.ceil(rows.length / PAGE_ROWS));
  page = Math.min(page, pages - 1);
  const first = page * PAGE_ROWS;
  const shown = rows.slice(first, first + PAGE_ROWS);
  const head = h(
    'thead',
    {},
    h(
      'tr',
      {},
      data.fields.map((f) => h('th', { attrs: { scope: 'col' } }, h('span', { class: 'pd-col-name', text: f.name }), h('span', { class: 'pd-col-type muted', text: f.type }))),
    ),
  );
  const body = h(
    'tbody',
    {},
    shown.map((r) =>
      h(
        'tr',
        {},
        data.fields.map((f) => {
          const v = r[f.name];
          return h('td', { class: v === null ? 'is-null' : '', text: cellText(v === undefined ? null : v) });
        }),
      ),
    ),
  );
  const nav =
    pages > 1
      ? h(
          'div',
          { class: 'pd-pager' },
          h('button', { type: 'button', class: 'btn btn-secondary', id: 'pd-page-prev', text: 'Previous', disabled: page === 0, on: { click: () => turn(-1, data) } }),
          h('span', { id: 'pd-page-label', text: `Rows ${first + 1}–${first + shown.length} of ${rows.length}` }),
          h('button', { type: 'button', class: 'btn btn-secondary', id: 'pd-page-next', text: 'Next', disabled: page >= pages - 1, on: { click: () => turn(1, data) } }),
        )
      : null;
  pane.replaceChildren(
    h('div', { class: 'pd-table-wrap', tabIndex: 0, attrs: { role: 'region', 'aria-label': `Records of ${data.layer}` } }, h('table', { class: 'data-table', id: 'pd-preview-table' }, head, body)),
    nav ?? '',
    data.truncated ? h('p', { class: 'muted', text: MSG_TRUNCATED }) : '',
  );
}

function turn(d: number, data: DataPreview): void {
  page += d;
  drawTable(data);
  document.getElementById(d > 0 ? 'pd-page-next' : 'pd-page-prev')?.focus();
}
