// The Preview dialog: the current layer as a data table before ("Source") or after
// ("Transformed") the operations. Answers are cached per layer; an answer that arrives after the
// layer or mode changed is not drawn.

import { app } from '../bridge';
import type { DataPreview } from '../records';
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

export function closePreview(): void {
  requests.invalidate();
  dialog?.close();
  dialog = null;
}

// The designer's layer changed: answers on their way are for the old layer.
export function previewLayerChanged(): void {
  requests.invalidate();
  page = 0;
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
      st.signature = '';
      st.mode = 'source';
    } else {
      st.signature = JSON.stringify({ layer, list: operations });
      if (bundle.data) cache.transformedData = bundle.data;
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
        h('button', { type: 'button', class: 'btn btn-secondary', id: 'pd-preview-fit', text: 'Fit to data', disabled: true }),
      ),
      h('p', { id: 'pd-preview-error', class: 'line line-error', hidden: true, attrs: { role: 'alert' } }),
      h('div', { id: 'pd-preview-data', class: 'pd-preview-pane' }),
    ],
    onClose: () => {
      requests.invalidate();
      dialog = null;
    },
  });
  dialog.element.classList.add('dialog-wide');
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
  if (kind === 'map') {
    const l = currentLayer();
    const text = l && l.has_geometry !== true ? 'This layer has no geometry.' : 'The map view is not available in this version. Choose Data to see the records.';
    pane.replaceChildren(h('div', { class: 'pd-map-placeholder', text }));
    if (l && l.has_geometry !== true) setErrorLine(errorLine(), text);
    return;
  }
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
