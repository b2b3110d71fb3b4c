// The Sources and Destinations pages: the saved records of one kind in a table with Edit, Test
// and Delete, and a type chooser with Add. Both pages are one controller over the kind.

import { app } from '../bridge';
import type { SavedResource } from '../records';
import { connectorOf, DESTINATION_CONNECTORS, SOURCE_CONNECTORS } from '../pipeline/connectors';
import type { Connector } from '../pipeline/connectors';
import { resourceErrorText } from '../pipeline/model';
import { byId, h, setLine, setNotice, table } from '../shell/dom';
import { errorText } from '../shell/errors';
import { openDialog } from '../shell/modal';
import type { Screen } from '../shell/screens';
import { RequestCounter, store } from '../shell/store';
import type { Kind } from './config';
import { deniedText, listOf, openResourceDialog, probeDefault, testSaved, writeDenied } from './dialog';

// Account connections of the synchronization canvas: saved like any Source, not on the palette.
const ACCOUNT_SOURCES: Connector[] = [
  { type: 'qfieldcloud', label: 'QFieldCloud', icon: 'phone_iphone', colour: '#0f766e' },
  { type: 'merginmaps', label: 'Mergin Maps', icon: 'map', colour: '#0369a1' },
];

interface PageText {
  view: string;
  prefix: string;
  title: string;
  lead: string;
  add: string;
  empty: string;
}

const TEXT: Record<Kind, PageText> = {
  source: {
    view: 'view-sources',
    prefix: 'src',
    title: 'Sources',
    lead: 'Reusable URL, FeatureServer, S3, Azure Blob Storage, and other source configurations.',
    add: 'Add Source',
    empty: 'No sources yet.',
  },
  destination: {
    view: 'view-destinations',
    prefix: 'dst',
    title: 'Destinations',
    lead: 'Reusable PostGIS, SQL Server, MySQL / MariaDB, Oracle Spatial, Google BigQuery, Snowflake, S3, Azure Blob Storage, SFTP, Hub, GeoServer, GeoNode, and Webhook connection endpoints.',
    add: 'Add Destination',
    empty: 'No destinations yet.',
  },
};

interface PageState {
  loading: boolean;
  busy: boolean;
  loads: RequestCounter;
}

function resourcePage(kind: Kind): Screen {
  const t = TEXT[kind];
  const st: PageState = { loading: false, busy: false, loads: new RequestCounter() };
  const id = (name: string) => `${t.prefix}-${name}`;
  const phase = kind === 'source' ? 'import' : 'deliver';
  let built = false;

  const error = () => byId(id('error'));
  const status = () => byId(id('status'));

  function build(): void {
    const connectors = kind === 'source' ? [...SOURCE_CONNECTORS, ...ACCOUNT_SOURCES] : DESTINATION_CONNECTORS;
    const type = h('select', { id: id('type') }, connectors.map((c) => h('option', { value: c.type, text: c.label })));
    const add = h('button', { type: 'button', id: id('add'), class: 'btn btn-primary', on: { click: () => addRecord() } }, h('span', { class: 'material-icons', text: 'add', attrs: { 'aria-hidden': 'true' } }), t.add);
    byId(t.view).replaceChildren(
      h('header', { class: 'view-header' }, h('div', { class: 'rs-titles' }, h('h1', { text: t.title }), h('p', { class: 'muted', text: t.lead }))),
      h(
        'div',
        { class: 'rs-page' },
        h('div', { class: 'rs-toolbar' }, h('div', { class: 'field' }, h('label', { class: 'field-label', htmlFor: id('type'), text: 'Type' }), type), add),
        h('p', { id: id('scope'), class: 'note note-warning', hidden: true }),
        h('p', { id: id('error'), class: 'line line-error', hidden: true, attrs: { role: 'alert' } }),
        h('p', { id: id('status'), class: 'line line-status', hidden: true, attrs: { role: 'status' } }),
        h('div', { id: id('table'), class: 'rs-table' }),
      ),
    );
    built = true;
  }

  function render(): void {
    if (!built) return;
    const denied = writeDenied(kind);
    const scope = byId(id('scope'));
    setLine(scope, denied ? deniedText(kind) : '');
    (byId(id('add')) as HTMLButtonElement).disabled = denied;
    const rows = listOf(kind);
    const holder = byId(id('table'));
    if (st.loading) {
      holder.replaceChildren(table(columns(denied), [], { empty: 'Loading…' }));
      return;
    }
    holder.replaceChildren(table(columns(denied), rows, { empty: t.empty }));
  }

  function columns(denied: boolean) {
    const button = (label: string, r: SavedResource, action: () => void, disabled: boolean) =>
      h('button', { type: 'button', class: 'btn btn-secondary btn-small', text: label, disabled, attrs: { 'aria-label': `${label} ${r.name || 'Untitled'}` }, on: { click: action } });
    return [
      { title: 'Name', cell: (r: SavedResource) => r.name || 'Untitled' },
      { title: 'Type', cell: (r: SavedResource) => connectorOf(kind, r.type).label },
      {
        title: 'Actions',
        class: 'rs-actions',
        cell: (r: SavedResource) =>
          h(
            'div',
            { class: 'button-row' },
            button('Edit', r, () => editRecord(r), denied || st.busy),
            button('Test', r, () => void testRecord(r), denied || st.busy),
            button('Delete', r, () => deleteRecord(r), denied || st.busy),
          ),
      },
    ];
  }

  async function reload(): Promise<void> {
    const n = st.loads.next();
    st.loading = true;
    render();
    try {
      const list = kind === 'source' ? await app.ListSources() : await app.ListDestinations();
      if (!st.loads.isLatest(n)) return;
      store.update(kind === 'source' ? { sources: list, sourcesError: '' } : { destinations: list, destinationsError: '' });
    } catch (err) {
      if (!st.loads.isLatest(n)) return;
      setNotice(error(), '');
      setLine(error(), resourceErrorText(errorText(err), phase));
    } finally {
      if (st.loads.isLatest(n)) {
        st.loading = false;
        render();
      }
    }
  }

  function clearLines(): void {
    setLine(error(), '');
    status().classList.remove('line-ok');
    setLine(status(), '');
  }

  function addRecord(): void {
    clearLines();
    const type = (byId(id('type')) as HTMLSelectElement).value;
    openResourceDialog({ kind, type, errorLine: error(), onSaved: () => void reload() });
  }

  function editRecord(r: SavedResource): void {
    clearLines();
    openResourceDialog({ kind, type: r.type, record: r, errorLine: error(), onSaved: () => void reload() });
  }

  async function testRecord(r: SavedResource): Promise<void> {
    if (st.busy) return;
    clearLines();
    st.busy = true;
    render();
    setLine(status(), 'Testing connection…');
    try {
      const result = await testSaved(kind, r.id);
      if (result.ok === false) {
        setLine(status(), '');
        setLine(error(), result.message || probeDefault(kind));
      } else {
        status().classList.add('line-ok');
        setLine(status(), result.message || 'Connection succeeded.');
      }
    } catch (err) {
      const text = errorText(err);
      if (text.includes(':write')) store.notePermissions(text);
      setLine(status(), '');
      setLine(error(), resourceErrorText(text, phase));
    } finally {
      st.busy = false;
      render();
    }
  }

  function deleteRecord(r: SavedResource): void {
    clearLines();
    const line = h('p', { id: id('delete-error'), class: 'line line-error', hidden: true, attrs: { role: 'alert' } });
    let running = false;
    const dialog = openDialog({
      id: id('delete-dialog'),
      title: kind === 'source' ? 'Delete source?' : 'Delete destination?',
      body: [h('p', { text: `Delete “${r.name || 'this connection'}”? Jobs that use it will need another connection.` }), line],
      actions: [
        { label: 'Cancel', kind: 'secondary' },
        {
          label: 'Delete',
          kind: 'danger',
          run: async () => {
            if (running) return false;
            running = true;
            try {
              if (kind === 'source') await app.DeleteSource(r.id);
              else await app.DeleteDestination(r.id);
            } catch (err) {
              const text = errorText(err);
              if (text.includes(':write')) store.notePermissions(text);
              setLine(line, resourceErrorText(text, phase));
              running = false;
              return false;
            }
            dialog.close();
            await reload();
            status().classList.add('line-ok');
            setLine(status(), 'Deleted.');
            return true;
          },
        },
      ],
    });
  }

  return {
    route: kind === 'source' ? 'sources' : 'destinations',
    init() {
      build();
      store.watch([kind === 'source' ? 'sources' : 'destinations', 'permissions', 'identity'], () => render());
      render();
    },
    show() {
      clearLines();
      void reload();
    },
    connectionLeft() {
      st.loads.invalidate();
      st.loading = false;
      st.busy = false;
      if (built) {
        clearLines();
        render();
      }
    },
  };
}

export const sourcesScreen = resourcePage('source');
export const destinationsScreen = resourcePage('destination');
