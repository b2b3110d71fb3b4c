// The saved-resource parts of the designer's Source and Destination panels: managing the chosen
// record (Add, Edit, Test, Delete, Refresh), its summary, and the PostGIS schema and table
// discovery.

import { app } from '../bridge';
import type { PostGISTable, SavedResource } from '../records';
import { connectorOf, defaultsOf, RESOURCE_FIELDS, TARGET_FIELDS } from '../pipeline/connectors';
import { drawCanvas, newEmptyWorkspace, redraw, remember, showMessage, st, workspace } from '../pipeline/designer';
import { resourceErrorText } from '../pipeline/model';
import type { PipelineNode } from '../pipeline/model';
import { h } from '../shell/dom';
import { combo } from './combo';
import { errorText } from '../shell/errors';
import { confirmDialog } from '../shell/modal';
import { RequestCounter, store } from '../shell/store';
import type { Kind } from './config';
import { aboutMissingFileName, FILE_NAME_FIELD, matchSchema, SECRET_FLAGS, suggestedFileName } from './config';
import { listOf, openResourceDialog, probeDefault, reloadList, testSaved, writeDenied } from './dialog';

let listsLoading = false;
let actionBusy = false;
let lastTest: { kind: Kind; id: string; text: string; ok: boolean } | null = null;

const chosenId = (node: PipelineNode, kind: Kind) => (kind === 'source' ? node.sourceId : node.destId);

export async function reloadBoth(): Promise<void> {
  listsLoading = true;
  redraw();
  try {
    await Promise.all([reloadList('source'), reloadList('destination')]);
  } finally {
    listsLoading = false;
  }
  // A node whose record is gone loses its choice (a source node also its workspace).
  let lostSource = false;
  st.nodes = st.nodes.map((n) => {
    if (n.kind === 'source' && n.sourceId && !store.state.sources.some((r) => r.id === n.sourceId)) {
      lostSource = true;
      return { ...n, sourceId: '' };
    }
    if (n.kind === 'destination' && n.destId && !store.state.destinations.some((r) => r.id === n.destId)) return { ...n, destId: '' };
    return n;
  });
  redraw();
  if (lostSource && workspace()) await newEmptyWorkspace();
}

// Points the node at another record: its values start again from the fields' defaults.
export async function chooseRecord(node: PipelineNode, kind: Kind, id: string): Promise<void> {
  remember();
  const fields = (kind === 'source' ? RESOURCE_FIELDS : TARGET_FIELDS)[node.subtype];
  st.nodes = st.nodes.map((n) =>
    n.id !== node.id ? n : kind === 'source' ? { ...n, sourceId: id, sourceResource: defaultsOf(fields), status: '' } : { ...n, destId: id, destTarget: defaultsOf(fields), status: '' },
  );
  st.delivery = null;
  lastTest = null;
  resetDiscovery();
  redraw();
  if (kind === 'source' && workspace()) await newEmptyWorkspace();
}

// Writes one resource or target value of a node; an empty text removes the key.
export function setNodeValue(nodeId: string, kind: Kind, key: string, value: string): void {
  st.nodes = st.nodes.map((n) => {
    if (n.id !== nodeId) return n;
    const next = { ...(kind === 'source' ? n.sourceResource : n.destTarget) };
    if (value.trim() === '') delete next[key];
    else next[key] = /^\d+$/.test(value.trim()) ? Number(value.trim()) : value;
    return kind === 'source' ? { ...n, sourceResource: next } : { ...n, destTarget: next };
  });
}

function deniedHint(kind: Kind): string {
  return kind === 'source'
    ? 'Your token does not have permission to change saved Sources. Add the sources:write scope. Existing Sources can still be selected.'
    : 'Your token does not have permission to change saved Destinations. Add the destinations:write scope. Existing Destinations can still be selected.';
}

async function runAction(action: () => Promise<void>): Promise<void> {
  if (actionBusy) return;
  actionBusy = true;
  redraw();
  try {
    await action();
  } finally {
    actionBusy = false;
    redraw();
  }
}

function hostOf(url: unknown): string {
  try {
    return new URL(String(url)).host;
  } catch {
    return '';
  }
}

// The rows that describe a saved record under the panel.
export function summaryRows(kind: Kind, r: SavedResource): [string, string][] {
  const c = r.configuration ?? {};
  const v = (k: string) => (c[k] === undefined || c[k] === null || c[k] === '' ? '' : String(c[k]));
  const rows: [string, string][] = [['Name', r.name || '—'], ['Type', connectorOf(kind, r.type).label]];
  const add = (label: string, value: string) => value && rows.push([label, value]);
  const src = kind === 'source';
  switch (r.type) {
    case 'url': case 'http': case 'featureserver': case 'ogcfeatures': case 'stac':
      add('URL', v('url')); add('Method', v('method').toUpperCase()); add('Auth', v('auth_type'));
      break;
    case 'geoserver': case 'geonode': case 'hub':
      add('URL', v('url'));
      if (src) { add('Method', v('method').toUpperCase()); add('Auth', v('auth_type')); }
      break;
    case 's3': add('Bucket', v('bucket')); add('Endpoint', v('endpoint') || v('region')); break;
    case 'azureblob': add('Account', v('account')); add('Container', v('container')); break;
    case 'postgis': case 'sqlserver': case 'mysql':
      add('Host', v('host')); add('Database', v('database')); if (src) add('User', v('username'));
      break;
    case 'oracle': add('Host', v('host')); add('Service', v('service_name')); if (src) add('User', v('username')); break;
    case 'bigquery': add('Project', v('project')); if (src) add('Client', v('client_email')); break;
    case 'snowflake': add('Account', v('account')); if (src) add('User', v('username')); break;
    case 'qfieldcloud': case 'merginmaps': add('URL', v('url')); add('User', v('username')); break;
    case 'sftp': add('Host', v('host')); add('User', v('username')); break;
    case 'webhook': add('Method', v('method')); add('Host', hostOf(c.url) || 'Configured'); break;
  }
  if (SECRET_FLAGS.some((f) => c[f] === true)) rows.push(['Credentials', 'Saved on server']);
  else if (c.connected === true) rows.push(['Credentials', 'Connected']);
  return rows;
}

// The management buttons, the permission hint, the last test result and the summary.
export function managementParts(node: PipelineNode, kind: Kind): HTMLElement[] {
  const id = chosenId(node, kind);
  const record = listOf(kind).find((r) => r.id === id);
  const denied = writeDenied(kind);
  const word = kind === 'source' ? 'source' : 'destination';
  const off = !record || listsLoading || actionBusy || denied;
  const btn = (label: string, bid: string, disabled: boolean, click: () => void) =>
    h('button', { type: 'button', id: bid, class: 'btn btn-secondary btn-small', text: label, disabled, on: { click } });
  const line = h('p', { class: 'line line-error', hidden: true });
  const buttons = h(
    'div',
    { class: 'button-row' },
    btn('Test', 'pd-res-test', off, () =>
      void runAction(async () => {
        try {
          const result = await testSaved(kind, record!.id);
          lastTest = { kind, id: record!.id, text: result.message || probeDefault(kind), ok: result.ok !== false };
        } catch (err) {
          lastTest = { kind, id: record!.id, text: resourceErrorText(errorText(err), kind === 'source' ? 'import' : 'deliver'), ok: false };
        }
      }),
    ),
    btn('Edit', 'pd-res-edit', off, () => {
      openResourceDialog({ kind, type: node.subtype, record, errorLine: line, onSaved: (saved) => void chooseRecord(node, kind, saved.id) });
    }),
    btn('Delete', 'pd-res-delete', off, () =>
      void runAction(async () => {
        const ok = await confirmDialog({
          title: `Delete ${word}?`,
          message: `Delete ${word} "${record!.name || record!.id}"? This permanently removes it from your Orvanta account. Removing a canvas node does not delete the saved ${word}.`,
          confirmLabel: 'Delete',
          danger: true,
        });
        if (!ok) return;
        try {
          if (kind === 'source') await app.DeleteSource(record!.id);
          else await app.DeleteDestination(record!.id);
        } catch (err) {
          showMessage(resourceErrorText(errorText(err), kind === 'source' ? 'import' : 'deliver'));
          return;
        }
        await chooseRecord(node, kind, '');
        await reloadBoth();
      }),
    ),
    btn(kind === 'source' ? 'Add Source' : 'Add Destination', 'pd-res-add', listsLoading || actionBusy || denied, () => {
      openResourceDialog({ kind, type: node.subtype, errorLine: line, onSaved: (saved) => void chooseRecord(node, kind, saved.id) });
    }),
    btn('Refresh', 'pd-res-refresh', listsLoading || actionBusy, () => {
      resetDiscovery();
      void reloadBoth();
    }),
  );
  const out: HTMLElement[] = [buttons, line];
  if (denied) out.push(h('p', { class: 'note note-warning', id: 'pd-res-denied', text: deniedHint(kind) }));
  if (record) {
    out.push(h('dl', { class: 'pd-summary' }, summaryRows(kind, record).flatMap(([k, v]) => [h('dt', { text: k }), h('dd', { text: v })])));
    if (lastTest && lastTest.kind === kind && lastTest.id === record.id) {
      out.push(h('p', { id: 'pd-res-result', class: lastTest.ok ? 'line line-ok' : 'line line-error', text: lastTest.text }));
    }
  }
  return out;
}

export const listsBusy = (): boolean => listsLoading;

// ---- PostGIS discovery --------------------------------------------------------------------

interface Discovery {
  kind: Kind | '';
  id: string;
  schemas: string[];
  tables: PostGISTable[];
  tablesSchema: string;
  status: string;
  error: string;
  loading: boolean;
  succeeded: boolean;
}

const requests = new RequestCounter();
let disc: Discovery = blankDiscovery();
let schemaTimer: ReturnType<typeof setTimeout> | undefined;

function blankDiscovery(kind: Kind | '' = '', id = ''): Discovery {
  return { kind, id, schemas: [], tables: [], tablesSchema: '', status: '', error: '', loading: false, succeeded: false };
}

export function resetDiscovery(): void {
  requests.invalidate();
  clearTimeout(schemaTimer);
  disc = blankDiscovery();
}

const valuesOf = (node: PipelineNode, kind: Kind) => (kind === 'source' ? node.sourceResource : node.destTarget);
const currentNode = (nodeId: string) => st.nodes.find((n) => n.id === nodeId);

// Redraws the panel; the field being typed in keeps the focus and the caret.
function redrawKeepingFocus(): void {
  const active = document.activeElement;
  const id = active instanceof HTMLInputElement ? active.id : '';
  const caret = active instanceof HTMLInputElement ? active.selectionStart : null;
  redraw();
  if (!id) return;
  const again = document.getElementById(id);
  if (again instanceof HTMLInputElement && again !== active) {
    again.focus();
    if (caret !== null) again.setSelectionRange(caret, caret);
  }
}

async function discover(nodeId: string, kind: Kind, id: string, schema: string): Promise<void> {
  const n = requests.next();
  disc = { ...disc, loading: true, error: '', status: schema ? 'Listing tables…' : 'Listing schemas…' };
  redrawKeepingFocus();
  try {
    const answer = kind === 'source' ? await app.DiscoverSource(id, schema) : await app.DiscoverDestination(id, schema);
    if (!requests.isLatest(n)) return;
    const schemas = answer.schemas?.length ? answer.schemas : disc.schemas;
    disc = { ...disc, schemas, loading: false, status: '', succeeded: true };
    if (schema) disc = { ...disc, tables: answer.tables ?? [], tablesSchema: schema };
    redrawKeepingFocus();
    if (!schema) {
      const node = currentNode(nodeId);
      if (!node) return;
      const current = String(valuesOf(node, kind).schema ?? '');
      if (current === '' && schemas.includes('public')) {
        setNodeValue(nodeId, kind, 'schema', 'public');
        await discover(nodeId, kind, id, 'public');
      } else if (current !== '') {
        const listed = matchSchema(current, schemas);
        if (kind === 'source') await discover(nodeId, kind, id, current);
        else if (listed) await discover(nodeId, kind, id, listed);
      }
    }
  } catch (err) {
    if (!requests.isLatest(n)) return;
    disc = { ...disc, loading: false, status: '', error: resourceErrorText(errorText(err), kind === 'source' ? 'import' : 'deliver') };
    redrawKeepingFocus();
  }
}

function tableLabel(t: PostGISTable): string {
  return `${t.name} · ${t.geometry_type || (t.has_geometry ? 'Geometry' : 'No geometry')}`;
}

// The discovery widget: strict selects for a source, free text with suggestions for a destination.
export function discoveryParts(node: PipelineNode, kind: Kind): HTMLElement[] {
  const id = chosenId(node, kind);
  if (disc.kind !== kind || disc.id !== id) {
    disc = blankDiscovery(kind, id);
    void discover(node.id, kind, id, '');
  }
  const values = valuesOf(node, kind);
  const schema = String(values.schema ?? '');
  const table = String(values.table ?? '');
  const tables = disc.tablesSchema.toLowerCase() === schema.toLowerCase() && schema ? disc.tables : [];
  const out: HTMLElement[] = [];
  const field = (label: string, control: HTMLElement) =>
    h('div', { class: 'field' }, h('label', { class: 'field-label', htmlFor: control.id || control.querySelector('input')?.id || '', text: label }), control);

  if (kind === 'source') {
    const schemaSelect = h('select', { id: 'pd-disc-schema', disabled: disc.loading }, h('option', { value: '', text: 'Choose schema' }), disc.schemas.map((s) => h('option', { value: s, text: s })));
    if (schema && !disc.schemas.includes(schema)) schemaSelect.append(h('option', { value: schema, text: schema }));
    schemaSelect.value = schema;
    schemaSelect.addEventListener('change', () => {
      setNodeValue(node.id, kind, 'schema', schemaSelect.value);
      setNodeValue(node.id, kind, 'table', '');
      disc = { ...disc, tables: [], tablesSchema: '' };
      if (schemaSelect.value) void discover(node.id, kind, id, schemaSelect.value);
      else redraw();
    });
    const tableSelect = h('select', { id: 'pd-disc-table', disabled: disc.loading || !schema }, h('option', { value: '', text: 'Choose table' }), tables.map((t) => h('option', { value: t.name, text: tableLabel(t) })));
    if (table && !tables.some((t) => t.name === table)) tableSelect.append(h('option', { value: table, text: table }));
    tableSelect.value = table;
    tableSelect.addEventListener('change', () => {
      setNodeValue(node.id, kind, 'table', tableSelect.value);
      redraw();
    });
    out.push(field('Schema', schemaSelect), field('Table', tableSelect));
  } else {
    // Free text with the discovered names offered as suggestions.
    const hint = h('p', { id: 'pd-disc-hint', class: 'muted' });
    const writeHint = () => {
      const now = valuesOf(currentNode(node.id) ?? node, kind);
      const typed = String(now.schema ?? '');
      const mode = String(now.write_mode ?? 'create');
      let text = '';
      if (disc.succeeded && disc.schemas.length > 0 && typed.trim() !== '' && !matchSchema(typed, disc.schemas)) {
        text = mode === 'replace' || mode === 'append' ? 'This schema was not returned by discovery. Replace and Append require an existing schema.' : 'New schema — will be created when the destination runs';
      }
      hint.textContent = text;
      hint.hidden = text === '';
    };
    let tableBox: HTMLElement;
    const schemaBox = combo({
      id: 'pd-disc-schema',
      label: 'Schema',
      value: schema,
      placeholder: 'public',
      options: disc.schemas.map((v) => ({ value: v, label: v })),
      onInput: (text) => {
        setNodeValue(node.id, kind, 'schema', text);
        // The cards and the toolbar follow what is typed; the panel keeps its focus.
        drawCanvas();
        clearTimeout(schemaTimer);
        const listed = matchSchema(text, disc.schemas);
        if (listed) schemaTimer = setTimeout(() => void discover(node.id, kind, id, listed), 350);
        else {
          // Another schema: the tables offered were of the old one.
          disc = { ...disc, tables: [], tablesSchema: '' };
          tableBox.querySelector('.combo-list')?.replaceChildren();
          tableOptions.length = 0;
        }
        writeHint();
      },
      onCommit: (value) => {
        setNodeValue(node.id, kind, 'schema', value);
        clearTimeout(schemaTimer);
        const listed = matchSchema(value, disc.schemas);
        if (listed) void discover(node.id, kind, id, listed);
        writeHint();
      },
    });
    const tableOptions = tables.map((t) => ({ value: t.name, label: tableLabel(t) }));
    tableBox = combo({
      id: 'pd-disc-table',
      label: 'Table',
      value: table,
      placeholder: 'output table',
      options: tableOptions,
      onInput: (text) => {
        setNodeValue(node.id, kind, 'table', text);
        drawCanvas();
      },
      onCommit: (value) => {
        setNodeValue(node.id, kind, 'table', value);
        redraw();
      },
    });
    writeHint();
    out.push(field('Schema', schemaBox), field('Table', tableBox), hint);
  }
  if (disc.status) out.push(h('p', { id: 'pd-disc-status', class: 'line line-status', text: disc.status }));
  if (disc.error) out.push(h('p', { id: 'pd-disc-error', class: 'line line-error', text: disc.error }));
  return out;
}

// ---- output file name ---------------------------------------------------------------------

// Offers a file name for an empty key, blob or remote path: the source's saved name and the
// chosen output format.
export function suggestionParts(node: PipelineNode): HTMLElement[] {
  const key = FILE_NAME_FIELD[node.subtype];
  if (!key || !node.destId) return [];
  const current = node.destTarget[key];
  if (current !== undefined && String(current).trim() !== '') return [];
  const source = st.nodes.find((n) => n.kind === 'source');
  const saved = source?.sourceId ? store.state.sources.find((r) => r.id === source.sourceId) : undefined;
  const suggestion = suggestedFileName(saved?.name ?? '', st.formatId);
  if (!suggestion) return [];
  const input = h('input', { id: 'pd-suggest-input', type: 'text', value: suggestion, attrs: { 'aria-label': 'Suggested file name' } });
  const confirm = () => {
    const text = input.value.trim();
    if (!text) return;
    remember();
    setNodeValue(node.id, 'destination', key, text);
    st.nodes = st.nodes.map((n) => (n.id === node.id && n.status === 'error' ? { ...n, status: '' } : n));
    if (aboutMissingFileName(st.message)) showMessage('');
    redraw();
  };
  input.addEventListener('keydown', (e) => {
    if (e.key === 'Enter') {
      e.preventDefault();
      confirm();
    }
  });
  return [
    h(
      'div',
      { class: 'pd-suggest', id: 'pd-suggest' },
      h('p', { id: 'pd-suggest-text', text: `Save as ${suggestion}?` }),
      h('div', { class: 'input-row' }, input, h('button', { type: 'button', id: 'pd-suggest-confirm', class: 'btn btn-secondary btn-small', text: 'Confirm', on: { click: confirm } })),
    ),
  ];
}
