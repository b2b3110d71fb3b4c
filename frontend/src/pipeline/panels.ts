// The properties panel of the selected card.

import { app } from '../bridge';
import type { TransformOperation } from '../records';
import { outputFormats } from '../convert/formats';
import { transformationCatalog } from '../shell/catalogs';
import { h, icon, setErrorLine, setLine } from '../shell/dom';
import { errorText } from '../shell/errors';
import { openDialog } from '../shell/modal';
import { store } from '../shell/store';
import {
  CATEGORY_LABELS,
  columnsBefore,
  fillChoosers,
  findOp,
  newEntry,
  OP_ICONS,
  offeredOps,
  opLabel,
  paramLabel,
  SINGLE_CHOOSERS,
  validateList,
  visibleParams,
} from '../transform/ops';
import type { CatalogParam } from '../transform/ops';
import { MSG_PLAN_VALID, newStep, PLAN_OPS, validatePlan } from '../transform/plan';
import { RESOURCE_FIELDS, TARGET_FIELDS } from './connectors';
import type { TargetField } from './connectors';
import {
  catalog,
  chooseAndUpload,
  currentList,
  drawCanvas,
  fieldsOfLayer,
  importSource,
  nodeOf,
  redraw,
  remember,
  removeNode,
  saveResult,
  setList,
  st,
  switchLayer,
  workspace,
} from './designer';
import { isRawFile, resourceErrorText, sizeText } from './model';
import { chooseRecord, discoveryParts, listsBusy, managementParts, suggestionParts } from '../resources/node-panel';
import type { PipelineNode } from './model';
import { beginStep, endStep, showMessage } from './designer';

let fieldCounter = 0;
const fid = (name: string) => `pd-f-${name}-${++fieldCounter}`;

function row(label: string, control: HTMLElement, help?: string): HTMLElement {
  const id = control.id || fid('x');
  control.id = id;
  const isCheck = control instanceof HTMLInputElement && control.type === 'checkbox';
  return h(
    'div',
    { class: isCheck ? 'field field-check' : 'field' },
    isCheck ? control : null,
    h('label', { class: 'field-label', attrs: { for: id }, text: label }),
    isCheck ? null : control,
    help ? h('p', { class: 'field-help muted', text: help }) : null,
  );
}

const summary = (rows: [string, string][]) => h('dl', { class: 'pd-summary' }, rows.flatMap(([k, v]) => [h('dt', { text: k }), h('dd', { text: v })]));

function layerSelect(): HTMLElement | null {
  const layers = workspace()?.layers ?? [];
  if (layers.length < 2) return null;
  const select = h('select', { id: 'pd-layer', on: { change: () => switchLayer(select.value) } }, layers.map((l) => h('option', { value: l.name, text: l.name })));
  select.value = st.layer;
  return row('Layer', select);
}

export function renderPanel(body: HTMLElement, node: PipelineNode): void {
  const parts: (HTMLElement | null)[] = [];
  switch (node.kind) {
    case 'source':
      parts.push(...(node.subtype === 'upload' ? uploadPanel() : savedPanel(node, 'source')));
      break;
    case 'prepare':
      parts.push(...preparePanel(node));
      break;
    case 'transform':
      parts.push(...transformPanel());
      break;
    case 'convert':
      parts.push(...convertPanel());
      break;
    case 'destination':
      parts.push(...(node.subtype === 'download' ? downloadPanel() : savedPanel(node, 'destination')));
      break;
  }
  body.replaceChildren(...parts.filter((p): p is HTMLElement => !!p));
}

function uploadPanel(): HTMLElement[] {
  const ws = workspace();
  if (!ws) {
    return [
      h('p', { class: 'muted', text: 'Drop a spatial file on the canvas or choose a file to inspect it on the Orvanta server.' }),
      h('button', { type: 'button', id: 'pd-choose-file', class: 'btn btn-primary', text: 'Choose file', on: { click: () => void chooseAndUpload() } }),
    ];
  }
  return [
    summary([
      ['File', ws.filename ?? ''],
      ['Format', ws.format || ws.driver || ''],
      ['Type', ws.dataset_type ?? ''],
      ['Size', sizeText(ws.size)],
      ['Source', 'Upload'],
    ]),
    layerSelect(),
    h('button', { type: 'button', id: 'pd-replace-file', class: 'btn btn-secondary', text: 'Replace', on: { click: () => void chooseAndUpload() } }),
  ].filter((x): x is HTMLElement => !!x);
}

function convertPanel(): HTMLElement[] {
  const ws = workspace();
  const source = nodeOf('source');
  if (!ws) {
    if (!source || source.subtype === 'upload') return [h('p', { class: 'muted', text: 'Upload a file first, then choose an output format.' })];
    if (!source.sourceId) return [h('p', { class: 'muted', text: 'Select a saved Source or upload a file, then choose an output format.' })];
  }
  const hint = !ws ? h('p', { class: 'muted', text: 'Import the saved Source first, then choose an output format.' }) : null;
  const groups = (ws ? outputFormats(store.state.formats, ws, st.layer) : []);
  const select = h('select', { id: 'pd-format' });
  const all = groups.flatMap((g) => g.options);
  if (all.length === 0) {
    select.append(h('option', { value: '', text: store.state.formats ? 'No writable formats' : 'Loading formats…' }));
  } else {
    select.append(h('option', { value: '', text: 'Keep source format' }));
    for (const g of groups) {
      const opts = g.options.map((o) => h('option', { value: o.id, text: o.label }));
      if (g.label === null) select.append(...opts);
      else select.append(h('optgroup', { label: g.label }, opts));
    }
  }
  select.value = all.some((o) => o.id === st.formatId) ? st.formatId : '';
  select.addEventListener('change', () => {
    st.formatId = select.value;
    drawCanvas();
  });
  const crs = h('input', { id: 'pd-crs', type: 'text', placeholder: 'EPSG:4326', value: st.crs, attrs: { list: 'pd-crs-list' } });
  crs.addEventListener('input', () => {
    st.crs = crs.value.trim();
    drawCanvas();
  });
  const list = h('datalist', { id: 'pd-crs-list' }, ['EPSG:4326', 'EPSG:3857', 'EPSG:26916'].map((v) => h('option', { value: v })));
  return [hint, row('Output format', select), row('Output CRS', crs, 'Leave CRS empty to keep the source coordinate system.'), list].filter((x): x is HTMLElement => !!x);
}

function downloadPanel(): HTMLElement[] {
  if (!st.finished) return [h('p', { class: 'muted', text: 'Run the conversion, then save the result on this computer.' })];
  return [
    h('p', { id: 'pd-ready', text: st.outputName ? `Ready: ${st.outputName}` : 'Conversion complete.' }),
    h('button', { type: 'button', id: 'pd-save-as', class: 'btn btn-primary', text: 'Save As…', disabled: store.state.busy.run, on: { click: () => void saveResult() } }),
  ];
}

// ---- saved Source and Destination cards --------------------------------------------------

let listsRequested = false;

async function loadLists(): Promise<void> {
  listsRequested = true;
  try {
    store.update({ sources: await app.ListSources(), sourcesError: '' });
  } catch (err) {
    store.update({ sourcesError: resourceErrorText(errorText(err), 'import') });
  }
  try {
    store.update({ destinations: await app.ListDestinations(), destinationsError: '' });
  } catch (err) {
    store.update({ destinationsError: resourceErrorText(errorText(err), 'deliver') });
  }
}

function fieldControl(f: TargetField, values: Record<string, unknown>, onChange: (v: string) => void): HTMLElement {
  const id = fid(f.key);
  let control: HTMLInputElement | HTMLSelectElement;
  if (f.options) {
    control = h('select', { id }, f.options.map(([v, l]) => h('option', { value: v, text: l })));
    control.value = String(values[f.key] ?? f.default ?? '');
  } else {
    control = h('input', { id, type: 'text', placeholder: f.placeholder ?? f.label, value: String(values[f.key] ?? '') });
  }
  control.addEventListener(f.options ? 'change' : 'input', () => onChange(control.value));
  return row(f.required ? f.label : `${f.label} (optional)`, control);
}

function savedPanel(node: PipelineNode, kind: 'source' | 'destination'): HTMLElement[] {
  if (!listsRequested) void loadLists();
  const isSource = kind === 'source';
  const records = (isSource ? store.state.sources : store.state.destinations).filter((r) => r.type === node.subtype);
  const select = h(
    'select',
    { id: isSource ? 'pd-saved-source' : 'pd-saved-destination' },
    h('option', { value: '', text: isSource ? 'Select saved source' : 'Select saved destination' }),
    records.map((r) => h('option', { value: r.id, text: r.name || r.id })),
  );
  select.value = isSource ? node.sourceId : node.destId;
  select.disabled = listsBusy();
  select.addEventListener('change', () => void chooseRecord(node, kind, select.value));
  const chosen = isSource ? node.sourceId : node.destId;
  // A chosen PostGIS connection offers its schemas and tables instead of free text.
  const discovery = node.subtype === 'postgis' && chosen !== '' ? discoveryParts(node, kind) : null;
  const fields = ((isSource ? RESOURCE_FIELDS : TARGET_FIELDS)[node.subtype] ?? []).filter((f) => !discovery || (f.key !== 'schema' && f.key !== 'table'));
  const values = isSource ? node.sourceResource : node.destTarget;
  const controls = fields.map((f) =>
    fieldControl(f, values, (v) => {
      const current = st.nodes.find((n) => n.id === node.id)!;
      const next = { ...(isSource ? current.sourceResource : current.destTarget) };
      if (v.trim() === '') delete next[f.key];
      else next[f.key] = /^\d+$/.test(v.trim()) ? Number(v.trim()) : v;
      st.nodes = st.nodes.map((n) => (n.id === node.id ? (isSource ? { ...n, sourceResource: next } : { ...n, destTarget: next }) : n));
      drawCanvas();
    }),
  );
  const error = isSource ? store.state.sourcesError : store.state.destinationsError;
  const note = error || (records.length === 0 ? `No saved ${node.label} ${isSource ? 'sources' : 'destinations'} on this account.` : '');
  const out: HTMLElement[] = [row(isSource ? 'Saved source' : 'Saved destination', select), ...managementParts(node, kind), ...(discovery ?? []), ...controls, ...(isSource ? [] : suggestionParts(node))];
  if (isSource) {
    const line = h('p', { class: 'line line-error', hidden: true, attrs: { role: 'alert' } });
    out.push(
      h('button', {
        type: 'button',
        id: 'pd-import',
        class: 'btn btn-secondary',
        text: 'Import',
        disabled: !node.sourceId || store.anyBusy(),
        on: {
          click: async () => {
            store.setBusy('preview', true);
            try {
              await importSource();
            } catch (err) {
              setErrorLine(line, resourceErrorText(errorText(err), 'import'));
            } finally {
              store.setBusy('preview', false);
              redraw();
            }
          },
        },
      }),
      line,
    );
  }
  if (note) out.push(h('p', { class: 'muted', text: note }));
  if (!isSource && st.delivery && node.status === 'ok') {
    const r = (st.delivery.result ?? {}) as Record<string, unknown>;
    const rows: [string, string][] = [
      ['Status', String(st.delivery.status || 'completed')],
      ['Type', String(st.delivery.type ?? '')],
    ];
    for (const [k, label] of [['path', 'Path'], ['key', 'Key'], ['table', 'Table'], ['filename', 'File']]) {
      const v = r[k] ?? (st.delivery as unknown as Record<string, unknown>)[k];
      if (v) rows.push([label, String(v)]);
    }
    out.push(h('p', { class: 'line line-ok', text: 'Delivered to the saved destination.' }), summary(rows));
  }
  return out;
}

// ---- Transform -----------------------------------------------------------------------------

let openMenu: HTMLElement | null = null;
document.addEventListener('click', (e) => {
  if (openMenu && !(e.target as HTMLElement).closest('.pd-menu')) {
    openMenu.hidden = true;
    openMenu = null;
  }
});

function paramWidget(entry: TransformOperation, param: CatalogParam, columns: string[], onChange: (v: unknown, redraw: boolean) => void): HTMLElement {
  const id = fid(param.name);
  const value = entry[param.name];
  if (param.name === 'columns' && (param.type === 'string[]' || param.type === 'columns')) {
    const chosen = Array.isArray(value) ? (value as string[]) : [];
    return h(
      'fieldset',
      { class: 'pd-columns' },
      h('legend', { text: paramLabel(param.name) }),
      columns.map((c) => {
        const box = h('input', { type: 'checkbox', id: fid('col'), checked: chosen.includes(c) });
        box.addEventListener('change', () => {
          const now = Array.isArray(entry[param.name]) ? [...(entry[param.name] as string[])] : [];
          onChange(box.checked ? [...now, c] : now.filter((x) => x !== c), true);
        });
        return h('div', { class: 'field-check' }, box, h('label', { attrs: { for: box.id }, text: c }));
      }),
    );
  }
  let control: HTMLElement;
  if (param.type === 'boolean') {
    const box = h('input', { id, type: 'checkbox', checked: value === true || value === 'true' });
    box.addEventListener('change', () => onChange(box.checked, true));
    control = box;
  } else if ((param.enum && param.enum.length) || SINGLE_CHOOSERS.includes(param.name)) {
    const isChooser = SINGLE_CHOOSERS.includes(param.name);
    const options = isChooser ? columns : (param.enum ?? []).map(String);
    const select = h('select', { id });
    if (!isChooser && !param.required) select.append(h('option', { value: '', text: '' }));
    const current = value === undefined || value === null ? '' : String(value);
    const all = current && !options.includes(current) ? [...options, current] : options;
    select.append(...all.map((o) => h('option', { value: o, text: o })));
    select.value = current || (isChooser ? columns[0] ?? '' : param.default != null ? String(param.default) : '');
    select.addEventListener('change', () => onChange(select.value, true));
    control = select;
  } else if (['expression', 'geometry', 'values'].includes(param.name)) {
    const area = h('textarea', { id, rows: 3, value: Array.isArray(value) ? value.join('\n') : String(value ?? '') });
    area.addEventListener('input', () => onChange(area.value, false));
    control = area;
  } else if (param.type === 'number' || param.type === 'integer') {
    const input = h('input', { id, type: 'number', value: value === undefined || value === null ? '' : String(value) });
    if (param.type === 'number') input.step = 'any';
    input.addEventListener('input', () => onChange(input.value, false));
    control = input;
  } else {
    const input = h('input', { id, type: 'text', value: value === undefined || value === null ? '' : String(value) });
    input.addEventListener('input', () => onChange(input.value, false));
    control = input;
  }
  return row(paramLabel(param.name), control, param.description);
}

// The parameter rows of one entry; `onChange` stores a value and says whether to redraw.
function paramRows(entry: TransformOperation, columns: string[], onChange: (name: string, v: unknown, redraw: boolean) => void): HTMLElement[] {
  const op = findOp(catalog(), entry.type);
  return visibleParams(op, entry).map((p) => paramWidget(entry, p, columns, (v, r) => onChange(p.name, v, r)));
}

function transformPanel(): HTMLElement[] {
  const ws = workspace();
  const source = nodeOf('source');
  if (!ws) {
    const configured = source && source.subtype !== 'upload' && source.sourceId;
    return [
      h('p', {
        class: 'muted',
        text: configured
          ? 'Import this saved Source first, then add field, row, or geometry operations.'
          : 'Upload a file or import a saved Source first, then add field, row, or geometry operations.',
      }),
    ];
  }
  const out: (HTMLElement | null)[] = [layerSelect()];
  const saved = st.saved;
  const foreign = (saved.layers ?? []).length > 0 && !(saved.layers ?? []).includes(st.layer);
  if (saved.sql) out.push(h('p', { class: 'note', text: 'This workspace currently uses SQL. Adding operations will replace the SQL pipeline.' }));
  else if (saved.python) out.push(h('p', { class: 'note', text: 'This workspace currently uses Python. Adding operations will replace the Python pipeline.' }));
  else if (foreign) out.push(h('p', { class: 'note', text: `The saved pipeline targets ${(saved.layers ?? []).join(', ')}. Preview will replace it for this layer.` }));

  const fields = fieldsOfLayer();
  const list = currentList().map((e, i) => fillChoosers(catalog(), e, columnsBefore(catalog(), fields, currentList(), i)));
  if (JSON.stringify(list) !== JSON.stringify(currentList())) setList(list);
  const cards = list.map((entry, i) => {
    const op = findOp(catalog(), entry.type);
    const menu = h(
      'div',
      { class: 'pd-menu-list', hidden: true, attrs: { role: 'menu' } },
      ([
        ['Move up', () => move(i, -1)],
        ['Move down', () => move(i, 1)],
        ['Remove', () => edit(() => list.filter((_, j) => j !== i))],
      ] as [string, () => void][]).map(([label, fn]) =>
        h('button', { type: 'button', class: 'pd-menu-item', text: label, attrs: { role: 'menuitem' }, on: { click: () => fn() } }),
      ),
    );
    const more = h('button', {
      type: 'button',
      class: 'btn btn-icon',
      attrs: { 'aria-label': 'More', 'aria-haspopup': 'menu' },
      on: {
        click: (e) => {
          e.stopPropagation();
          if (openMenu && openMenu !== menu) openMenu.hidden = true;
          menu.hidden = !menu.hidden;
          openMenu = menu.hidden ? null : menu;
          if (!menu.hidden) menu.querySelector<HTMLButtonElement>('button')?.focus();
        },
      },
    }, icon('more_vert'));
    const columns = columnsBefore(catalog(), fields, list, i);
    return h(
      'section',
      { class: 'pd-op', dataset: { type: entry.type } },
      h('header', { class: 'pd-op-header' }, h('h4', { text: op?.name || entry.type || 'Transformation' }), h('div', { class: 'pd-menu' }, more, menu)),
      paramRows(entry, columns, (name, v, r) => {
        const next = currentList().map((e, j) => (j === i ? { ...e, [name]: v } : e));
        if (r) remember();
        setList(next);
        if (r) redraw();
        else drawCanvas();
      }),
    );
  });
  function move(i: number, d: number): void {
    const j = i + d;
    if (j < 0 || j >= list.length) return;
    edit(() => {
      const next = [...list];
      [next[i], next[j]] = [next[j], next[i]];
      return next;
    });
  }
  function edit(fn: () => TransformOperation[]): void {
    remember();
    setList(fn());
    redraw();
  }
  out.push(list.length ? h('div', { class: 'pd-ops' }, cards) : h('p', { class: 'muted', text: 'No operations. Transform is optional.' }));
  const error = h('p', { id: 'pd-transform-error', class: 'line line-error', hidden: true, attrs: { role: 'alert' } });
  out.push(
    h(
      'div',
      { class: 'pd-panel-actions' },
      h('button', { type: 'button', id: 'pd-add-transformation', class: 'btn btn-primary', text: 'Add transformation', on: { click: () => void addTransformationDialog() } }),
      list.length ? h('button', { type: 'button', id: 'pd-clear-transformations', class: 'btn btn-secondary', text: 'Clear all', on: { click: () => void clearAll() } }) : null,
    ),
    error,
  );
  return out.filter((x): x is HTMLElement => !!x);
}

async function clearAll(): Promise<void> {
  if (store.state.busy.preview) return;
  store.setBusy('preview', true);
  beginStep('transform', 'Saving pipeline…');
  try {
    st.saved = await app.SetTransformations({ layers: [st.layer], operations: [] });
    remember();
    st.lists = { ...st.lists, [st.layer]: [] };
    const c = st.caches[st.layer];
    if (c) delete c.transformedData;
    st.signature = '';
    st.mode = 'source';
  } catch (err) {
    showMessage(errorText(err));
  } finally {
    store.setBusy('preview', false);
    endStep();
    redraw();
  }
}

export async function addTransformationDialog(): Promise<void> {
  try {
    await transformationCatalog();
  } catch {
    // The picker then offers nothing.
  }
  const ws = workspace();
  const layer = ws?.layers?.find((l) => l.name === st.layer);
  const offered = offeredOps(catalog(), ws?.dataset_type, layer);
  const fields = fieldsOfLayer();
  const columns = columnsBefore(catalog(), fields, currentList(), currentList().length);
  let entry: TransformOperation | null = null;
  const form = h('div', { id: 'pd-add-form', class: 'pd-add-form', hidden: true });
  const error = h('p', { id: 'pd-add-error', class: 'line line-error', hidden: true, attrs: { role: 'alert' } });
  const picker = h('div', { id: 'pd-picker', class: 'pd-picker' });
  const drawForm = () => {
    if (!entry) return;
    form.hidden = false;
    form.replaceChildren(
      ...paramRows(entry, columns, (name, v, r) => {
        entry = { ...entry!, [name]: v };
        if (r) drawForm();
      }),
    );
  };
  if (offered.length === 0) picker.append(h('p', { class: 'muted', text: 'No transformations are available for this layer.' }));
  else {
    const groups = CATEGORY_LABELS.map(([cat, label]) => ({ label, ops: offered.filter((o) => o.category === cat) })).filter((g) => g.ops.length);
    picker.append(
      ...groups.map((g) =>
        h(
          'div',
          { class: 'pd-picker-group', attrs: { role: 'group', 'aria-label': g.label } },
          h('h3', { text: g.label }),
          g.ops.map((op) =>
            h(
              'button',
              {
                type: 'button',
                class: 'pd-pick',
                dataset: { op: op.id },
                attrs: { 'aria-pressed': 'false' },
                on: {
                  click: (e) => {
                    picker.querySelectorAll('.pd-pick').forEach((b) => b.setAttribute('aria-pressed', 'false'));
                    (e.currentTarget as HTMLElement).setAttribute('aria-pressed', 'true');
                    entry = fillChoosers(catalog(), newEntry(catalog(), op.id), columns);
                    saveBtn().disabled = false;
                    setLine(error, '');
                    drawForm();
                  },
                },
              },
              icon(OP_ICONS[op.id] ?? 'transform'),
              h('span', { text: opLabel(op) }),
            ),
          ),
        ),
      ),
    );
  }
  const handle = openDialog({
    id: 'pd-add-dialog',
    title: 'Add transformation',
    body: [picker, form, error],
    actions: [
      { label: 'Cancel', kind: 'secondary' },
      {
        label: 'Save',
        kind: 'primary',
        run: () => {
          if (!entry) return false;
          const problem = validateList(catalog(), [entry]);
          if (problem) {
            setErrorLine(error, problem);
            return false;
          }
          remember();
          setList([...currentList(), entry]);
          redraw();
          return true;
        },
      },
    ],
  });
  const saveBtn = () => [...handle.element.querySelectorAll<HTMLButtonElement>('.dialog-actions button')].find((b) => b.textContent === 'Save')!;
  saveBtn().disabled = true;
}

// ---- Prepare -------------------------------------------------------------------------------

function preparePanel(node: PipelineNode): HTMLElement[] {
  const plan = st.plan!;
  const changed = () => {
    redraw();
  };
  const text = (id: string, label: string, value: string, set: (v: string) => void) => {
    const input = h('input', { id, type: 'text', value });
    input.addEventListener('change', () => {
      set(input.value);
      changed();
    });
    return row(label, input);
  };
  const sel = (id: string, label: string, options: [string, string][], value: string, set: (v: string) => void) => {
    const s = h('select', { id }, options.map(([v, l]) => h('option', { value: v, text: l })));
    s.value = value;
    s.addEventListener('change', () => {
      set(s.value);
      changed();
    });
    return row(label, s);
  };
  const steps = plan.operations.map((step, i) =>
    h(
      'fieldset',
      { class: 'pd-step' },
      h('legend', { text: `Operation ${i + 1}` }),
      sel(`pd-step-op-${i}`, 'Operation', PLAN_OPS, step.op, (v) => {
        remember();
        plan.operations[i] = newStep(v);
      }),
      step.op === 'select_json_path' ? text(`pd-step-path-${i}`, 'JSON path', step.path ?? '', (v) => (step.path = v)) : null,
      step.op === 'decode_geometry_coordinates'
        ? [
            text(`pd-step-width-${i}`, 'Code width', String(step.decoder?.width ?? 4), (v) => (step.decoder!.width = Number(v))),
            text(`pd-step-sep-${i}`, 'Separator', step.decoder?.separator ?? '', (v) => (step.decoder!.separator = v)),
          ]
        : null,
      h('button', {
        type: 'button',
        class: 'btn btn-link',
        text: 'Remove operation',
        on: {
          click: () => {
            remember();
            plan.operations.splice(i, 1);
            changed();
          },
        },
      }),
    ),
  );
  const source = nodeOf('source');
  const problem = validatePlan(plan);
  const status =
    source && !isRawFile(source.subtype) ? 'Preparation is available for sources that keep the original downloaded file.' : problem || MSG_PLAN_VALID;
  return [
    h('p', {
      class: 'muted',
      text: 'Prepare rewrites the downloaded file before GDAL reads it. Custom Python is a separate stage and is not used here. Saved Jobs run this plan on the Orvanta server.',
    }),
    text('pd-plan-description', 'Description', plan.description, (v) => (plan.description = v)),
    sel('pd-plan-input', 'Input', [['text', 'Text'], ['json', 'JSON']], plan.input_kind, (v) => (plan.input_kind = v)),
    sel('pd-plan-output', 'Output', [['geojson', 'GeoJSON'], ['json', 'JSON']], plan.output_kind, (v) => (plan.output_kind = v)),
    ...steps,
    h(
      'div',
      { class: 'pd-panel-actions' },
      h('button', {
        type: 'button',
        id: 'pd-plan-add',
        class: 'btn btn-secondary',
        text: 'Add operation',
        on: {
          click: () => {
            remember();
            plan.operations.push(newStep('extract_json'));
            changed();
          },
        },
      }),
      h('button', { type: 'button', id: 'pd-plan-validate', class: 'btn btn-secondary', text: 'Validate', on: { click: changed } }),
      h('button', { type: 'button', id: 'pd-plan-remove', class: 'btn btn-secondary', text: 'Remove preparation', on: { click: () => removeNode(node.id) } }),
    ),
    h('p', { id: 'pd-plan-status', class: problem ? 'line line-error' : 'line line-ok', text: status }),
  ];
}
