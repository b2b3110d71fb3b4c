// The "Synchronization" tab of Create: Fieldloop projects, the synchronization Jobs that copy a
// field-data project's GeoPackage into a PostGIS schema every few minutes. It lists them, creates
// one in six steps, shows a Job's facts, files and runs, and opens its synchronization map.

import { app } from '../bridge';
import type { Job, JobRun, JsonObject, SavedDestination, SavedSource, SyncFile } from '../records';
import { byId, h, icon, setLine, table } from '../shell/dom';
import { errorText } from '../shell/errors';
import type { Screen } from '../shell/screens';
import { RequestCounter, store } from '../shell/store';
import { mountTransfer } from '../shell/transfer';
import { navigate, pushPane, replacePane } from '../shell/app';
import { openResourceDialog } from '../resources/dialog';
import { localZone } from '../jobs/schedule-editor';
import { capitalise, durationText, runStatusLabel, shortDate } from '../jobs/labels';
import { setFieldSyncJob, setMapOpener } from '../jobs/jobs';
import { FEATURE_LIMIT } from '../maps/sync-model';
import { openSyncMap } from '../maps/sync-map';
import {
  CATEGORIES,
  MAX_INTERVAL,
  MAX_NAME,
  MIN_INTERVAL,
  RESOURCE_LABEL,
  STEPS,
  attachmentFacts,
  availableProviders,
  fieldloopText,
  hasDirectionChoice,
  intervalColumn,
  intervalText,
  jobBody,
  lastRunColumn,
  mapFailureText,
  newWizard,
  nextRunColumn,
  parsedInterval,
  projectLabel,
  projectText,
  projectValue,
  proposedName,
  providerById,
  providerText,
  resourceText,
  sizeText,
  stepProblem,
  targetOf,
  targetText,
  withProvider,
} from './rules';
import type { Project, Resource, Wizard } from './rules';

type Pane = 'list' | 'wizard' | 'detail' | 'map';
type Tab = 'overview' | 'files' | 'history';

// The history entry of the map pane.
interface MapPane {
  fieldloop: 'map';
  jobId: string;
}
const isMapPane = (pane: unknown): pane is MapPane => typeof pane === 'object' && pane !== null && (pane as MapPane).fieldloop === 'map';

interface FieldloopState {
  pane: Pane;
  tab: Tab;
  wizard: Wizard | null;
  jobs: Job[];
  job: Job | null;
  creating: boolean;
  // Step 3 and 4: what the server listed.
  projects: JsonObject[];
  geopackages: Resource[];
  schemas: string[];
  schemasListed: boolean;
}

const state: FieldloopState = {
  pane: 'list',
  tab: 'overview',
  wizard: null,
  jobs: [],
  job: null,
  creating: false,
  projects: [],
  geopackages: [],
  schemas: [],
  schemasListed: false,
};

const listing = new RequestCounter();
const projectsCalls = new RequestCounter();
const inspections = new RequestCounter();
const discoveries = new RequestCounter();
const tabLoads = new RequestCounter();
// The tab was left while the map showed: showing it again reopens the map.
let leftOnMap = false;

const features = () => store.state.session?.features ?? null;
const root = () => byId('view-field-sync');
const $ = <T extends HTMLElement = HTMLElement>(id: string) => byId<T>(id);

// ---- panes ------------------------------------------------------------------------------------

function showPane(pane: Pane): void {
  if (state.pane === 'map' && pane !== 'map') window.OrvantaSyncMap?.close();
  state.pane = pane;
  for (const p of ['list', 'wizard', 'detail', 'map'] as Pane[]) $(`fs-${p}-pane`).hidden = p !== pane;
}

function backToList(): void {
  state.wizard = null;
  state.job = null;
  showPane('list');
  void loadList();
}

// ---- list -------------------------------------------------------------------------------------

async function loadList(): Promise<void> {
  const n = listing.next();
  setLine($('fs-list-error'), '');
  let jobs: Job[] = [];
  try {
    const all = await app.ListJobs();
    jobs = (Array.isArray(all) ? all : []).filter((j) => j.kind === 'sync');
  } catch (err) {
    if (!listing.isLatest(n)) return;
    setLine($('fs-list-error'), fieldloopText(errorText(err), 'Fieldloop projects could not be loaded.'));
  }
  if (!listing.isLatest(n)) return;
  state.jobs = jobs;
  if (state.job) state.job = jobs.find((j) => j.id === state.job?.id) ?? state.job;
  drawList();
  if (state.pane === 'detail') drawDetail();
}

function drawList(): void {
  const box = $('fs-list');
  if (state.jobs.length === 0) {
    box.replaceChildren(h('p', { class: 'muted fs-empty', text: 'No Fieldloop projects yet. Existing synchronization Jobs appear here automatically.' }));
    return;
  }
  const t = table<Job>(
    [
      { title: 'Name', cell: (j) => h('button', { type: 'button', class: 'btn btn-link fs-name', text: j.name || 'Fieldloop', on: { click: () => openDetail(j) } }) },
      { title: 'Provider', cell: providerText },
      { title: 'Project', cell: projectText },
      { title: 'Resource', cell: resourceText },
      { title: 'PostGIS target', cell: targetText },
      { title: 'Status', cell: (j) => h('span', { class: j.enabled ? 'badge badge-on' : 'badge', text: j.enabled ? 'Enabled' : 'Disabled' }) },
      { title: 'Interval', cell: intervalColumn },
      { title: 'Last run', cell: lastRunColumn },
      { title: 'Next run', cell: nextRunColumn },
      {
        title: 'Actions',
        cell: (j) =>
          h(
            'span',
            { class: 'button-row' },
            h('button', { type: 'button', class: 'btn btn-secondary btn-small', text: 'View', on: { click: () => openDetail(j) } }),
            j.map_available ? h('button', { type: 'button', class: 'btn btn-secondary btn-small', text: 'View Map', on: { click: () => void openMap(j) } }) : null,
          ),
      },
    ],
    state.jobs,
    { class: 'data-table fs-table' },
  );
  t.querySelectorAll('tbody tr').forEach((row, i) => {
    row.addEventListener('click', (e) => {
      if ((e.target as HTMLElement).closest('button')) return;
      openDetail(state.jobs[i]);
    });
  });
  box.replaceChildren(t);
}

// ---- wizard -----------------------------------------------------------------------------------

const w = (): Wizard => state.wizard!;
const sourcesOfProvider = (): SavedSource[] => store.state.sources.filter((s) => s.type === providerById(w().providerId)?.sourceType);
const postgisDestinations = (): SavedDestination[] => store.state.destinations.filter((d) => d.type === 'postgis');
const setWizardError = (text: string) => setLine($('fs-wizard-error'), text);

async function reloadSaved(): Promise<boolean> {
  try {
    const [sources, destinations] = await Promise.all([app.ListSources(), app.ListDestinations()]);
    store.update({ sources: Array.isArray(sources) ? sources : [], destinations: Array.isArray(destinations) ? destinations : [] });
    return true;
  } catch (err) {
    setWizardError(fieldloopText(errorText(err), 'Saved connections could not be loaded.'));
    return false;
  }
}

function newFieldloop(): void {
  state.wizard = newWizard(localZone());
  state.projects = [];
  state.geopackages = [];
  state.schemas = [];
  state.schemasListed = false;
  showPane('wizard');
  drawWizard();
  void reloadSaved().then(() => state.pane === 'wizard' && drawStepBody());
}

function drawWizard(): void {
  const wiz = w();
  $('fs-step-title').textContent = STEPS[wiz.step - 1];
  $('fs-stepper').replaceChildren(
    ...STEPS.map((title, i) => {
      const n = i + 1;
      const cls = n === wiz.step ? 'fs-step is-active' : n < wiz.step ? 'fs-step is-done' : 'fs-step';
      return h(
        'li',
        {},
        h('button', {
          type: 'button',
          class: cls,
          text: `${n}. ${title}`,
          disabled: n > wiz.step,
          attrs: { 'aria-current': n === wiz.step ? 'step' : null },
          on: { click: () => n < wiz.step && goTo(n) },
        }),
      );
    }),
  );
  $<HTMLButtonElement>('fs-back').disabled = wiz.step === 1;
  $('fs-next').hidden = wiz.step === 6;
  $('fs-create').hidden = wiz.step !== 6;
  $<HTMLButtonElement>('fs-create').disabled = state.creating;
  setWizardError('');
  drawStepBody();
}

function goTo(step: number): void {
  const from = w().step;
  w().step = step;
  if (step === 6 && !w().name.trim()) {
    const connection = store.state.sources.find((s) => s.id === w().sourceId)?.name ?? '';
    w().name = proposedName(w(), connection);
  }
  drawWizard();
  if (step === 3 && from === 2) void listProjects();
  if (step === 4 && from === 3 && w().destinationId) void listSchemas();
}

function next(): void {
  const problem = stepProblem(w(), w().step, features());
  if (problem) return setWizardError(problem);
  goTo(w().step + 1);
}

const line = (id: string, cls = 'line line-status') => h('p', { id, class: cls, hidden: true, attrs: cls.includes('error') ? { role: 'alert' } : { role: 'status' } });

function selectField(id: string, label: string, first: string, options: [string, string][], value: string, onChange: (v: string) => void): HTMLElement {
  const select = h('select', { id, on: { change: () => onChange(select.value) } }, h('option', { value: '', text: first }), options.map(([v, t]) => h('option', { value: v, text: t })));
  select.value = value;
  return h('label', { class: 'field' }, h('span', { class: 'field-label', text: label }), select);
}

function drawStepBody(): void {
  const body = $('fs-step-body');
  const wiz = w();
  const provider = providerById(wiz.providerId);
  switch (wiz.step) {
    case 1: {
      const offered = availableProviders(features());
      body.replaceChildren(
        offered.length === 0
          ? h('p', { class: 'muted', text: 'Fieldloop providers are not available for this account.' })
          : h(
              'div',
              { class: 'fs-cards', attrs: { role: 'group', 'aria-label': 'Provider' } },
              offered.map((p) =>
                h(
                  'button',
                  {
                    type: 'button',
                    class: 'fs-card' + (p.id === wiz.providerId ? ' is-selected' : ''),
                    dataset: { provider: p.id },
                    attrs: { 'aria-pressed': String(p.id === wiz.providerId) },
                    on: {
                      click: () => {
                        state.wizard = withProvider(wiz, p);
                        drawStepBody();
                      },
                    },
                  },
                  icon(p.icon),
                  h('span', { text: p.label }),
                ),
              ),
            ),
      );
      return;
    }
    case 2: {
      const status = line('fs-source-status');
      body.replaceChildren(
        h(
          'div',
          { class: 'fs-row' },
          selectField('fs-source', 'Connection', 'Choose connection', sourcesOfProvider().map((s) => [s.id, s.name]), wiz.sourceId, (v) => {
            wiz.sourceId = v;
            wiz.project = null;
            wiz.resource = null;
          }),
          h('button', { type: 'button', id: 'fs-add-source', class: 'btn btn-secondary', on: { click: addSource } }, icon('add'), 'Add Connection'),
          h('button', { type: 'button', id: 'fs-test-source', class: 'btn btn-secondary', text: 'Test', on: { click: () => void testSource(status) } }),
        ),
        status,
      );
      return;
    }
    case 3: {
      body.replaceChildren(
        selectField('fs-project', 'Project', 'Choose project', state.projects.map((p) => [projectValue(p), projectLabel(p)]), wiz.project ? projectValue(wiz.project) : '', (v) => void chooseProject(v)),
        line('fs-project-status'),
        selectField('fs-resource', RESOURCE_LABEL, `Choose ${RESOURCE_LABEL}`, state.geopackages.map((g) => [g.path || g.name, g.name]), wiz.resource ? wiz.resource.path || wiz.resource.name : '', (v) => {
          wiz.resource = state.geopackages.find((g) => (g.path || g.name) === v) ?? null;
        }),
        line('fs-resource-status'),
      );
      return;
    }
    case 4: {
      const status = line('fs-dest-status');
      const schema = h('input', { id: 'fs-schema', type: 'text', placeholder: 'public', value: wiz.schema, attrs: { list: 'fs-schema-list', autocomplete: 'off' } });
      schema.addEventListener('input', () => typeSchema(schema.value));
      body.replaceChildren(
        h(
          'div',
          { class: 'fs-row' },
          selectField('fs-dest', 'PostGIS Destination', 'Choose PostGIS Destination', postgisDestinations().map((d) => [d.id, d.name]), wiz.destinationId, (v) => {
            wiz.destinationId = v;
            if (!wiz.schemaByHand) wiz.schema = '';
            ($('fs-schema') as HTMLInputElement).value = wiz.schema;
            void listSchemas();
          }),
          h('button', { type: 'button', id: 'fs-add-dest', class: 'btn btn-secondary', on: { click: addDestination } }, icon('add'), 'Add Destination'),
          h('button', { type: 'button', id: 'fs-test-dest', class: 'btn btn-secondary', text: 'Test', on: { click: () => void testDestination(status) } }),
          h('button', { type: 'button', id: 'fs-refresh-schemas', class: 'btn btn-secondary', text: 'Refresh', on: { click: () => void listSchemas() } }),
        ),
        status,
        line('fs-schema-status'),
        h('label', { class: 'field' }, h('span', { class: 'field-label', text: 'Schema' }), schema),
        h('datalist', { id: 'fs-schema-list' }, state.schemas.map((s) => h('option', { value: s }))),
        h('p', { id: 'fs-schema-hint', class: 'field-hint', hidden: true }),
      );
      drawSchemaHint();
      return;
    }
    case 5: {
      const interval = h('input', { id: 'fs-interval', type: 'number', min: String(MIN_INTERVAL), max: String(MAX_INTERVAL), step: '1', value: String(wiz.interval) });
      interval.addEventListener('change', () => {
        wiz.interval = parsedInterval(interval.value, wiz.interval);
        interval.value = String(wiz.interval);
      });
      const check = (id: string, label: string, value: boolean, set: (v: boolean) => void) => {
        const box = h('input', { id, type: 'checkbox', checked: value, on: { change: () => set(box.checked) } });
        return h('label', { class: 'field-check' }, box, h('span', { text: label }));
      };
      body.replaceChildren(
        h('div', { class: 'field fs-interval' }, h('label', { class: 'field-label', attrs: { for: 'fs-interval' }, text: 'Every' }), h('span', { class: 'fs-inline' }, interval, h('span', { text: 'minutes' }))),
        check('fs-enabled', 'Enable schedule', wiz.enabled, (v) => (wiz.enabled = v)),
        check('fs-attachments', 'Synchronize attachments', wiz.attachments, (v) => (wiz.attachments = v)),
        h('p', { class: 'field-hint', text: 'JPG, JPEG, PNG, and other project images are copied after each cycle. Only the selected GeoPackage is written to PostGIS.' }),
        h(
          'label',
          { class: 'field' },
          h('span', { class: 'field-label', text: 'Attachment directory' }),
          h('input', { id: 'fs-attachment-dir', type: 'text', placeholder: 'Job-private directory', value: wiz.attachmentDir, on: { input: (e) => (wiz.attachmentDir = (e.target as HTMLInputElement).value) } }),
        ),
        h('p', { class: 'field-hint', text: "Leave this blank to keep attachments in this Job's private directory. An external directory must be an absolute path allowed by the server administrator." }),
        ...(hasDirectionChoice(provider)
          ? [selectField('fs-direction', 'Direction', '', provider!.directions, wiz.direction, (v) => (wiz.direction = v === 'bidirectional' ? 'bidirectional' : 'pull'))]
          : []),
      );
      // The direction has no empty choice.
      document.getElementById('fs-direction')?.querySelector('option[value=""]')?.remove();
      return;
    }
    case 6: {
      const name = h('input', { id: 'fs-name', type: 'text', maxLength: MAX_NAME, value: wiz.name, on: { input: (e) => (wiz.name = (e.target as HTMLInputElement).value) } });
      const rows = reviewRows().filter(([, v]) => v !== '');
      body.replaceChildren(
        h('label', { class: 'field' }, h('span', { class: 'field-label', text: 'Name' }), name),
        h('dl', { id: 'fs-review', class: 'fs-facts' }, rows.flatMap(([k, v]) => [h('dt', { text: k }), h('dd', { text: v })])),
      );
      return;
    }
  }
}

function reviewRows(): [string, string][] {
  const wiz = w();
  const provider = providerById(wiz.providerId);
  const rows: [string, string][] = [
    ['Provider', provider?.label ?? ''],
    ['Connection', store.state.sources.find((s) => s.id === wiz.sourceId)?.name ?? ''],
    ['Project', wiz.project ? projectLabel(wiz.project) : ''],
    [RESOURCE_LABEL, wiz.resource?.name ?? ''],
    ['PostGIS', store.state.destinations.find((d) => d.id === wiz.destinationId)?.name ?? ''],
    ['Schema', wiz.schema.trim()],
  ];
  if (hasDirectionChoice(provider)) rows.push(['Direction', provider!.directions.find(([d]) => d === wiz.direction)?.[1] ?? '']);
  rows.push(['Schedule', intervalText(wiz.interval)], ['Enabled', wiz.enabled ? 'Yes' : 'No'], ['Attachments', wiz.attachments ? 'Enabled' : 'Disabled']);
  if (wiz.attachments) rows.push(['Attachment directory', wiz.attachmentDir.trim() || 'Job-private directory']);
  return rows;
}

function addSource(): void {
  const provider = providerById(w().providerId);
  if (!provider) return;
  openResourceDialog({
    kind: 'source',
    type: provider.sourceType,
    errorLine: $('fs-wizard-error'),
    onSaved: (record) =>
      void reloadSaved().then(() => {
        if (!state.wizard || state.pane !== 'wizard') return;
        w().sourceId = record.id;
        w().project = null;
        w().resource = null;
        drawStepBody();
      }),
  });
}

function addDestination(): void {
  openResourceDialog({
    kind: 'destination',
    type: 'postgis',
    errorLine: $('fs-wizard-error'),
    onSaved: (record) =>
      void reloadSaved().then(() => {
        if (!state.wizard || state.pane !== 'wizard') return;
        w().destinationId = record.id;
        if (!w().schemaByHand) w().schema = '';
        drawStepBody();
        void listSchemas();
      }),
  });
}

async function testSource(status: HTMLElement): Promise<void> {
  const id = w().sourceId;
  if (!id) return setWizardError('Choose a connection.');
  // A new answer replaces the complaint or failure of the previous attempt.
  setWizardError('');
  setLine(status, 'Testing…');
  try {
    const r = await app.TestSavedSource(id);
    setLine(status, r?.message || 'Reached the source.');
  } catch (err) {
    setLine(status, '');
    setWizardError(fieldloopText(errorText(err), 'The connection could not be tested.'));
  }
}

async function testDestination(status: HTMLElement): Promise<void> {
  const id = w().destinationId;
  if (!id) return setWizardError('Choose a PostGIS Destination.');
  // A new answer replaces the complaint or failure of the previous attempt.
  setWizardError('');
  setLine(status, 'Testing…');
  try {
    const r = await app.TestSavedDestination(id);
    setLine(status, r?.message || 'Connected.');
  } catch (err) {
    setLine(status, '');
    setWizardError(fieldloopText(errorText(err), 'The Destination could not be tested.'));
  }
}

async function listProjects(): Promise<void> {
  const n = projectsCalls.next();
  state.projects = [];
  if (!w().project) state.geopackages = [];
  drawStepBody();
  setLine($('fs-project-status'), 'Listing projects…');
  try {
    const projects = await app.ListSourceProjects(w().sourceId);
    if (!projectsCalls.isLatest(n) || w().step !== 3) return;
    state.projects = (Array.isArray(projects) ? projects : []) as unknown as JsonObject[];
    drawStepBody();
    setLine($('fs-project-status'), state.projects.length ? `${state.projects.length} projects` : 'No projects were found for this connection.');
  } catch (err) {
    if (!projectsCalls.isLatest(n) || w().step !== 3) return;
    setLine($('fs-project-status'), '');
    setWizardError(fieldloopText(errorText(err), 'Projects could not be listed.'));
  }
}

// An answer for a project that is no longer the one chosen is dropped.
async function chooseProject(value: string): Promise<void> {
  const wiz = w();
  const found = state.projects.find((p) => projectValue(p) === value);
  wiz.resource = null;
  state.geopackages = [];
  const n = inspections.next();
  if (!found) {
    wiz.project = null;
    drawStepBody();
    return;
  }
  const str = (v: unknown) => (typeof v === 'string' ? v : '');
  const project: Project = { id: str(found.id), name: str(found.name), path: str(found.path) };
  wiz.project = project;
  drawStepBody();
  setLine($('fs-project-status'), 'Inspecting project…');
  try {
    const info = await app.InspectSourceProject(wiz.sourceId, { project_id: project.id, project_name: project.name, project_path: project.path || project.name, id: project.id });
    if (!inspections.isLatest(n) || state.wizard !== wiz || wiz.project !== project) return;
    state.geopackages = (Array.isArray(info?.geopackages) ? info.geopackages : []).map((g) => ({ name: str(g.name), path: str(g.path) }));
    if (state.geopackages.length === 1) wiz.resource = state.geopackages[0];
    drawStepBody();
    setLine($('fs-project-status'), '');
    if (state.geopackages.length === 1) setLine($('fs-resource-status'), 'GeoPackage selected');
    else if (state.geopackages.length > 1) setLine($('fs-resource-status'), 'Choose a GeoPackage');
    else setWizardError('This project has no GeoPackage.');
  } catch (err) {
    if (!inspections.isLatest(n) || state.wizard !== wiz) return;
    setLine($('fs-project-status'), '');
    setWizardError(fieldloopText(errorText(err), 'The project could not be inspected.'));
  }
}

async function listSchemas(): Promise<void> {
  const wiz = w();
  const n = discoveries.next();
  state.schemas = [];
  state.schemasListed = false;
  if (!wiz.destinationId) return drawSchemaHint();
  setLine($('fs-schema-status'), 'Listing schemas…');
  try {
    const found = await app.DiscoverDestination(wiz.destinationId, '');
    if (!discoveries.isLatest(n) || state.wizard !== wiz || wiz.step !== 4) return;
    state.schemas = Array.isArray(found?.schemas) ? found.schemas : [];
    state.schemasListed = true;
    $('fs-schema-list').replaceChildren(...state.schemas.map((s) => h('option', { value: s })));
    setLine($('fs-schema-status'), state.schemas.length ? `${state.schemas.length} schemas` : 'No schemas were returned. You can still type a schema name.');
  } catch (err) {
    if (!discoveries.isLatest(n) || state.wizard !== wiz || wiz.step !== 4) return;
    setLine($('fs-schema-status'), fieldloopText(errorText(err), 'Schemas could not be listed. You can still type a schema name.'));
  }
  drawSchemaHint();
}

const known = (schema: string) => state.schemas.some((s) => s.toLowerCase() === schema.trim().toLowerCase());

function typeSchema(value: string): void {
  w().schema = value;
  w().schemaByHand = value.trim() !== '' && !known(value);
  drawSchemaHint();
}

function drawSchemaHint(): void {
  const hint = document.getElementById('fs-schema-hint');
  if (!hint) return;
  const schema = w().schema.trim();
  setLine(hint, state.schemasListed && schema !== '' && !known(schema) ? 'New schema — will be created on first synchronization' : '');
}

async function create(): Promise<void> {
  if (state.creating) return;
  const problem = stepProblem(w(), 6, features());
  if (problem) return setWizardError(problem);
  let body: Job;
  try {
    body = jobBody(w());
  } catch (err) {
    return setWizardError(errorText(err));
  }
  state.creating = true;
  $<HTMLButtonElement>('fs-create').disabled = true;
  try {
    const job = await app.CreateJob(body);
    state.jobs = [job, ...state.jobs.filter((j) => j.id !== job.id)];
    state.wizard = null;
    openDetail(job);
  } catch (err) {
    setWizardError(fieldloopText(errorText(err), 'The Fieldloop Job could not be created.'));
  } finally {
    state.creating = false;
    const button = document.getElementById('fs-create') as HTMLButtonElement | null;
    if (button) button.disabled = false;
  }
}

// ---- detail -----------------------------------------------------------------------------------

function openDetail(job: Job): void {
  state.job = job;
  state.tab = 'overview';
  showPane('detail');
  drawDetail();
}

function drawDetail(): void {
  const job = state.job;
  if (!job) return;
  $('fs-detail-title').textContent = job.name || 'Fieldloop';
  setLine($('fs-detail-error'), '');
  for (const tab of document.querySelectorAll<HTMLElement>('[data-fs-tab]')) {
    const selected = tab.dataset.fsTab === state.tab;
    tab.setAttribute('aria-selected', String(selected));
    tab.tabIndex = selected ? 0 : -1;
  }
  const body = $('fs-detail-body');
  if (state.tab === 'overview') {
    const facts: [string, string][] = [
      ['Name', job.name ?? ''],
      ['Status', job.enabled ? 'Enabled' : 'Disabled'],
      ['Provider', providerText(job)],
      ['Connection', job.source?.name ?? ''],
      ['Project', projectText(job)],
      ['Resource', resourceText(job)],
      ['PostGIS Destination', job.destination?.name ?? ''],
      ['Schema', String(targetOf(job).schema ?? '')],
      ['Sync interval', typeof job.schedule?.interval === 'number' ? intervalText(job.schedule.interval) : ''],
      ['Enabled', job.enabled ? 'Yes' : 'No'],
      ['Last run', lastRunColumn(job)],
      ['Next run', nextRunColumn(job) === '—' ? '' : nextRunColumn(job)],
      ...attachmentFacts(job, (job.last_run as unknown as JobRun) ?? null),
    ];
    body.replaceChildren(
      h('dl', { class: 'fs-facts' }, facts.filter(([, v]) => v !== '').flatMap(([k, v]) => [h('dt', { text: k }), h('dd', { text: v })])),
      h(
        'div',
        { class: 'button-row' },
        job.map_available ? h('button', { type: 'button', id: 'fs-view-map', class: 'btn btn-primary', on: { click: () => void openMap(job) } }, icon('map'), 'View Map') : null,
        h('button', { type: 'button', id: 'fs-open-jobs', class: 'btn btn-secondary', on: { click: () => openInJobs(job) } }, icon('work'), 'Open in Jobs'),
      ),
    );
  } else if (state.tab === 'files') void loadFiles(job);
  else void loadRuns(job);
}

function openInJobs(job: Job): void {
  setFieldSyncJob(job.id ?? '');
  navigate('jobs');
}

async function loadFiles(job: Job): Promise<void> {
  const n = tabLoads.next();
  const body = $('fs-detail-body');
  body.replaceChildren(h('p', { class: 'muted', text: 'Loading files…' }));
  let files: SyncFile[];
  try {
    files = await app.ListJobSyncFiles(job.id ?? '');
  } catch (err) {
    if (tabLoads.isLatest(n)) {
      body.replaceChildren();
      setLine($('fs-detail-error'), fieldloopText(errorText(err), 'Files could not be loaded.'));
    }
    return;
  }
  if (!tabLoads.isLatest(n)) return;
  if (!Array.isArray(files) || files.length === 0) {
    body.replaceChildren(h('p', { class: 'muted', text: 'No synchronized files yet. Files will appear after the first successful synchronization.' }));
    return;
  }
  body.replaceChildren(
    table<SyncFile>(
      [
        { title: 'Name', cell: (f) => f.name },
        { title: 'Category', cell: (f) => CATEGORIES[f.category] ?? f.category },
        { title: 'Size', cell: (f) => sizeText(f.size) },
        { title: 'Modified', cell: (f) => shortDate(f.modified_at) },
        { title: '', cell: (f) => h('button', { type: 'button', class: 'btn btn-secondary btn-small', text: 'Download', on: { click: () => void download(job, f) } }) },
      ],
      files,
      { class: 'data-table fs-table' },
    ),
  );
}

async function download(job: Job, file: SyncFile): Promise<void> {
  try {
    await app.SaveJobSyncFile(job.id ?? '', file.id, file.name);
  } catch (err) {
    setLine($('fs-detail-error'), fieldloopText(errorText(err), 'The file could not be saved.'));
  }
}

async function loadRuns(job: Job): Promise<void> {
  const n = tabLoads.next();
  const body = $('fs-detail-body');
  body.replaceChildren(h('p', { class: 'muted', text: 'Loading runs…' }));
  let runs: JobRun[];
  try {
    runs = await app.ListJobRuns(job.id ?? '');
  } catch (err) {
    if (tabLoads.isLatest(n)) {
      body.replaceChildren();
      setLine($('fs-detail-error'), fieldloopText(errorText(err), 'Runs could not be loaded.'));
    }
    return;
  }
  if (!tabLoads.isLatest(n)) return;
  const list = Array.isArray(runs) ? runs : [];
  body.replaceChildren(
    table<JobRun>(
      [
        { title: 'Started', cell: (r) => shortDate(r.started_at || r.queued_at) },
        { title: 'Status', cell: (r) => runStatusLabel(r as never) },
        { title: 'Duration', cell: (r) => durationText(r.duration_ms) },
        { title: 'Trigger', cell: (r) => capitalise(r.trigger ?? '') },
        { title: '', cell: () => '' },
      ],
      list,
      { class: 'data-table fs-table', empty: 'No runs yet.' },
    ),
  );
}

// ---- map --------------------------------------------------------------------------------------

function mapCall<T>(call: () => Promise<T>): Promise<T> {
  return call().catch((err: unknown) => {
    throw mapFailureText(errorText(err));
  });
}

async function openMap(job: Job, history: 'push' | 'none' = 'push'): Promise<void> {
  if (!job.map_available) return openDetail(job);
  state.job = job;
  showPane('map');
  const pane: MapPane = { fieldloop: 'map', jobId: job.id ?? '' };
  if (history === 'push') {
    if (isMapPane(window.history.state?.pane)) replacePane(pane);
    else pushPane(pane);
  }
  const id = job.id ?? '';
  try {
    await openSyncMap(
      { id, name: job.name },
      {
        onBack: () => {
          if (isMapPane(window.history.state?.pane)) window.history.back();
          else closeMap();
        },
        summary: () => mapCall(() => app.GetJobMap(id)),
        geojson: (_id, layer, bbox) => mapCall(() => app.GetJobMapGeoJSON(id, layer, bbox, FEATURE_LIMIT, 0)),
        rows: (_id, layer, limit, offset) => mapCall(() => app.GetJobMapRows(id, layer, limit, offset)),
        csv: (_id, layer) => mapCall(() => app.SaveJobMapCSV(id, layer, layer ? `${layer}.csv` : 'features.csv')),
      },
    );
  } catch (err) {
    showPane('detail');
    drawDetail();
    setLine($('fs-detail-error'), mapFailureText(errorText(err)));
  }
}

function closeMap(): void {
  window.OrvantaSyncMap?.close();
  if (state.job) {
    showPane('detail');
    drawDetail();
  } else showPane('list');
}

// ---- the screen -------------------------------------------------------------------------------

function build(): void {
  const tab = (id: Tab, label: string) =>
    h('button', { type: 'button', id: `fs-tab-${id}`, text: label, dataset: { fsTab: id }, attrs: { role: 'tab', 'aria-selected': 'false' }, on: { click: () => ((state.tab = id), drawDetail()) } });
  root().replaceChildren(
    h(
      'section',
      { id: 'fs-list-pane', class: 'fs-pane' },
      h(
        'div',
        { class: 'fs-header' },
        h('div', {}, h('h2', { text: 'Fieldloop' }), h('p', { class: 'lead', text: 'Synchronize QFieldCloud and Mergin Maps projects into PostGIS on a schedule.' })),
        h(
          'div',
          { class: 'button-row' },
          h('button', { type: 'button', id: 'fs-refresh', class: 'btn btn-secondary', on: { click: () => void loadList() } }, icon('refresh'), 'Refresh'),
          h('button', { type: 'button', id: 'fs-new', class: 'btn btn-primary', on: { click: newFieldloop } }, icon('add'), 'New Fieldloop'),
        ),
      ),
      h('p', { id: 'fs-list-error', class: 'line line-error', hidden: true, attrs: { role: 'alert' } }),
      h('div', { id: 'fs-list', class: 'fs-list' }),
    ),
    h(
      'section',
      { id: 'fs-wizard-pane', class: 'fs-pane', hidden: true },
      h('div', { class: 'fs-header' }, h('div', {}, h('h2', { text: 'New Fieldloop' }), h('p', { id: 'fs-step-title', class: 'lead' }))),
      h('ol', { id: 'fs-stepper', class: 'fs-stepper', attrs: { 'aria-label': 'Steps' } }),
      h('div', { id: 'fs-step-body', class: 'fs-step-body' }),
      h('p', { id: 'fs-wizard-error', class: 'line line-error', hidden: true, attrs: { role: 'alert' } }),
      h(
        'div',
        { class: 'button-row fs-wizard-actions' },
        h('button', { type: 'button', id: 'fs-cancel', class: 'btn btn-link', text: 'Cancel', on: { click: backToList } }),
        h('span', { class: 'fs-spacer' }),
        h('button', { type: 'button', id: 'fs-back', class: 'btn btn-secondary', text: 'Back', on: { click: () => w().step > 1 && goTo(w().step - 1) } }),
        h('button', { type: 'button', id: 'fs-next', class: 'btn btn-primary', text: 'Next', on: { click: next } }),
        h('button', { type: 'button', id: 'fs-create', class: 'btn btn-primary', text: 'Create', hidden: true, on: { click: () => void create() } }),
      ),
    ),
    h(
      'section',
      { id: 'fs-detail-pane', class: 'fs-pane', hidden: true },
      h('button', { type: 'button', id: 'fs-detail-back', class: 'btn btn-link', on: { click: backToList } }, icon('arrow_back'), 'Back to Fieldloop'),
      h('h2', { id: 'fs-detail-title', text: 'Fieldloop' }),
      h('p', { class: 'muted', text: 'This is a canonical Sync Job. It also appears under Jobs.' }),
      h('div', { class: 'tabs fs-tabs', attrs: { role: 'tablist', 'aria-label': 'Fieldloop project' } }, tab('overview', 'Overview'), tab('files', 'Files'), tab('history', 'History')),
      h('p', { id: 'fs-detail-error', class: 'line line-error', hidden: true, attrs: { role: 'alert' } }),
      h('div', { id: 'fs-transfer', hidden: true }),
      h('div', { id: 'fs-detail-body', class: 'fs-detail-body', attrs: { role: 'tabpanel' } }),
    ),
    h('section', { id: 'fs-map-pane', class: 'fs-pane', hidden: true, attrs: { 'aria-label': 'Synchronization map' } }),
  );
}

function init(): void {
  build();
  // A synchronization file or CSV export on its way shows its bar and Cancel in the detail.
  mountTransfer(byId('fs-transfer'), 'fs', ['SaveJobSyncFile', 'SaveJobMapCSV'], () => true);
}

// The Jobs page's "Open map" shows the map here; in place from the start, since the Jobs page may
// draw a Job before this screen is set up (showing the route sets it up).
setMapOpener((job) => {
  navigate('synchronization');
  void openMap(job);
});

export const fieldSyncScreen: Screen = {
  route: 'create/synchronization',
  init,
  show(pane) {
    if (isMapPane(pane)) {
      const job = state.jobs.find((j) => j.id === pane.jobId) ?? (state.job?.id === pane.jobId ? state.job : null);
      if (job) return void openMap(job, 'none');
    }
    if (state.pane === 'map' && leftOnMap && state.job) {
      leftOnMap = false;
      return void openMap(state.job, 'none');
    }
    if (state.pane === 'map') return closeMap();
    if (state.pane === 'wizard' && state.wizard) return showPane('wizard');
    if (state.pane === 'detail' && state.job) {
      showPane('detail');
      return drawDetail();
    }
    showPane('list');
    void loadList();
  },
  hide() {
    leftOnMap = state.pane === 'map';
    if (leftOnMap) window.OrvantaSyncMap?.close();
  },
  connectionLeft() {
    if (state.pane === 'map') window.OrvantaSyncMap?.close();
    listing.invalidate();
    inspections.invalidate();
    projectsCalls.invalidate();
    discoveries.invalidate();
    tabLoads.invalidate();
    state.wizard = null;
    state.job = null;
    state.jobs = [];
    showPane('list');
    drawList();
  },
};
