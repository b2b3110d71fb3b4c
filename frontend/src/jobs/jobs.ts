// The Jobs page: the list of Jobs with their actions, the detail pane with the run history (and,
// for synchronization Jobs, their files, reset and reinitialisation), and the Edit Job dialog for
// Jobs the Pipeline canvas cannot show.

import { app } from '../bridge';
import type { Job, JobRun, JobSchedule, SyncFile } from '../records';
import { pushPane, replacePane } from '../shell/app';
import { byId, h, icon, setErrorLine, setLine, table } from '../shell/dom';
import { errorText } from '../shell/errors';
import { closeDialog, confirmDialog, openDialog } from '../shell/modal';
import type { Screen } from '../shell/screens';
import { store } from '../shell/store';
import { mountTransfer } from '../shell/transfer';
import { openJobDialog } from './dialog';
import {
  canvasCanShow,
  capitalise,
  checkedName,
  durationText,
  jobErrorText,
  lastRunText,
  MSG_READ_DENIED,
  MSG_RUN_DENIED,
  MSG_WRITE_DENIED,
  nextRunText,
  objectOf,
  planOf,
  redact,
  routeText,
  runResult,
  runStatusLabel,
  scheduleColumn,
  shortDate,
} from './labels';
import { localZone } from './schedule-editor';

export const MSG_NO_SCHEMA = 'This Job has no destination schema.';
export const MSG_SCHEMA_MISMATCH = 'Schema confirmation did not match.';

// ---- state ----------------------------------------------------------------------------------

interface JobsPage {
  inFlight: boolean;
  detail: Job | null;
  runs: JobRun[];
  files: SyncFile[];
  // The Job on the designer canvas and one opened from the synchronization screen: highlighted.
  canvasJobId: string;
  fieldSyncJobId: string;
}

const page: JobsPage = { inFlight: false, detail: null, runs: [], files: [], canvasJobId: '', fieldSyncJobId: '' };

// Where Edit sends a Job the canvas can show, and where "Open map" goes; set by the screens that
// own those views.
let openOnCanvas: ((job: Job) => void) | null = null;
let openMap: ((job: Job) => void) | null = null;

export function setCanvasOpener(fn: ((job: Job) => void) | null): void {
  openOnCanvas = fn;
}

export function setMapOpener(fn: ((job: Job) => void) | null): void {
  openMap = fn;
}

export function setCanvasJob(id: string): void {
  page.canvasJobId = id;
  if (el.root().isConnected) drawList();
}

export function setFieldSyncJob(id: string): void {
  page.fieldSyncJobId = id;
}

// ---- permissions ------------------------------------------------------------------------------

type Need = 'jobs:write' | 'jobs:run' | 'jobs:read';
const FLAG: Record<Need, 'jobsWrite' | 'jobsRun' | 'jobsRead'> = { 'jobs:write': 'jobsWrite', 'jobs:run': 'jobsRun', 'jobs:read': 'jobsRead' };
const DENIED_TEXT: Record<Need, string> = { 'jobs:write': MSG_WRITE_DENIED, 'jobs:run': MSG_RUN_DENIED, 'jobs:read': MSG_READ_DENIED };

// Denied once a call failed naming the scope.
export const denied = (need: Need): boolean => store.state.permissions[FLAG[need]];

// Scopes the identity lacks (an identity without a scope list tells nothing).
export function missingScopes(): Need[] {
  const scopes = store.state.identity?.scopes;
  if (!Array.isArray(scopes) || scopes.length === 0) return [];
  return (['jobs:read', 'jobs:write', 'jobs:run'] as Need[]).filter((s) => !scopes.includes(s));
}

export function noteFailure(err: unknown): string {
  store.notePermissions(errorText(err).toLowerCase());
  return jobErrorText(err);
}

async function refreshIdentity(): Promise<void> {
  try {
    const identity = await app.Identity();
    store.update({ identity });
  } catch {
    // The hints keep what they knew.
  }
}

// ---- elements -----------------------------------------------------------------------------

const el = {
  root: () => byId('view-jobs'),
  listPane: () => byId('jobs-list-pane'),
  detailPane: () => byId('jobs-detail'),
  status: () => byId('jobs-status'),
  error: () => byId('jobs-error'),
  hint: () => byId('jobs-hint'),
  table: () => byId('jobs-table'),
  detailStatus: () => byId('jobs-detail-status'),
  detailError: () => byId('jobs-detail-error'),
};

function showStatus(line: HTMLElement, text: string): void {
  setLine(line, text);
}

function showFailure(line: HTMLElement, err: unknown): void {
  setErrorLine(line, noteFailure(err));
}

function clearLines(): void {
  for (const line of [el.status(), el.error(), el.detailStatus(), el.detailError()]) setLine(line, '');
}

// Runs one Job call: refused while another is in flight; the buttons are disabled meanwhile.
async function jobCall<T>(action: () => Promise<T>): Promise<{ ok: true; value: T } | { ok: false; err: unknown } | null> {
  if (page.inFlight) return null;
  page.inFlight = true;
  drawAll();
  try {
    return { ok: true, value: await action() };
  } catch (err) {
    return { ok: false, err };
  } finally {
    page.inFlight = false;
    drawAll();
  }
}

// ---- the list ---------------------------------------------------------------------------------

const jobs = (): Job[] => store.state.jobs;

// Puts a Job in place by id, or at the top when it is new.
export function putJob(job: Job): void {
  if (!job?.id) return;
  const list = jobs();
  const at = list.findIndex((j) => j.id === job.id);
  store.update({ jobs: at >= 0 ? list.map((j, i) => (i === at ? job : j)) : [job, ...list] });
}

export async function loadList(): Promise<void> {
  clearLines();
  showListPane();
  const result = await jobCall(() => app.ListJobs());
  if (!result) return;
  if (result.ok) {
    store.update({ jobs: Array.isArray(result.value) ? result.value : [], permissions: { ...store.state.permissions, jobsRead: false } });
  } else {
    store.update({ jobs: [] });
    showFailure(el.error(), result.err);
  }
  drawList();
}

function actionButton(label: string, options: { need?: Need; disabledAlso?: boolean; danger?: boolean; onClick(): void }): HTMLButtonElement {
  const deniedNow = options.need ? denied(options.need) : false;
  return h('button', {
    type: 'button',
    class: `btn btn-small ${options.danger ? 'btn-danger-outline' : 'btn-secondary'}`,
    text: label,
    disabled: page.inFlight || deniedNow || options.disabledAlso === true,
    title: deniedNow && options.need ? DENIED_TEXT[options.need] : '',
    on: { click: options.onClick },
  });
}

function rowActions(job: Job): HTMLElement {
  const id = job.id ?? '';
  return h(
    'div',
    { class: 'job-actions', attrs: { role: 'group', 'aria-label': `Actions for ${job.name || 'Untitled'}` } },
    actionButton('Run Now', { need: 'jobs:run', onClick: () => void runNow(id) }),
    actionButton(job.enabled ? 'Disable' : 'Enable', { need: 'jobs:write', onClick: () => void toggle(job) }),
    actionButton('Edit', { need: 'jobs:write', onClick: () => void edit(job) }),
    actionButton('Clone', { need: 'jobs:write', onClick: () => void clone(id) }),
    actionButton('History', { need: 'jobs:read', onClick: () => void openDetail(job, true) }),
    job.kind === 'sync' ? actionButton('Reinitialize', { need: 'jobs:write', onClick: () => void reinitialize(job, 'list') }) : null,
    actionButton('Delete', { need: 'jobs:write', danger: true, onClick: () => void askDelete(job) }),
  );
}

function drawHint(): void {
  // Once a refusal set the flag, the error line and the tooltips say it.
  const missing = missingScopes().filter((s) => !denied(s));
  setLine(el.hint(), missing.map((s) => DENIED_TEXT[s]).join(' '));
}

export function drawList(): void {
  drawHint();
  const list = jobs();
  const t = table<Job>(
    [
      { title: 'Name', cell: (j) => h('div', { class: 'job-name' }, h('strong', { text: j.name || 'Untitled' }), h('span', { class: 'job-route muted', text: routeText(j) })) },
      { title: 'Enabled', cell: (j) => h('span', { class: `badge ${j.enabled ? 'badge-on' : 'badge-off'}`, text: j.enabled ? 'Enabled' : 'Disabled' }) },
      { title: 'Source', cell: (j) => j.source?.name || '—' },
      { title: 'Destination', cell: (j) => j.destination?.name || '—' },
      { title: 'Schedule', cell: (j) => scheduleColumn(j) },
      { title: 'Timezone', cell: (j) => j.schedule?.timezone || '—' },
      { title: 'Next run', cell: (j) => nextRunText(j) },
      { title: 'Last run', cell: (j) => lastRunText(j) },
      { title: 'Last status', cell: (j) => statusBadge(j.last_run ? runStatusLabel(j.last_run) : '—', j.last_run?.status) },
      { title: 'Actions', cell: (j) => rowActions(j), class: 'col-actions' },
    ],
    list,
    { empty: denied('jobs:read') ? MSG_READ_DENIED : 'No jobs yet.', class: 'data-table jobs-table' },
  );
  t.id = 'jobs-list';
  const rows = t.querySelectorAll<HTMLTableRowElement>('tbody > tr');
  list.forEach((job, i) => {
    const row = rows[i];
    if (!row) return;
    row.dataset.jobId = job.id ?? '';
    if (job.id && (job.id === page.canvasJobId || job.id === page.fieldSyncJobId)) row.classList.add('is-current');
  });
  el.table().replaceChildren(t);
}

function statusBadge(text: string, status?: string): HTMLElement {
  const tone = status === 'failed' ? 'badge-failed' : status === 'succeeded' ? 'badge-ok' : status ? 'badge-off' : '';
  return tone ? h('span', { class: `badge ${tone}`, text }) : h('span', { text });
}

function drawAll(): void {
  if (!el.detailPane().hidden) drawDetail();
  else drawList();
}

function showListPane(): void {
  el.listPane().hidden = false;
  el.detailPane().hidden = true;
  byId('jobs-refresh').hidden = false;
  page.detail = null;
  store.update({ selectedJob: null });
}

// ---- row actions ------------------------------------------------------------------------------

async function runNow(id: string): Promise<void> {
  clearLines();
  const r = await jobCall(() => app.RunJob(id));
  if (!r) return;
  if (!r.ok) return void (showFailure(el.error(), r.err), drawList());
  await loadList();
  showStatus(el.status(), r.value?.status ? 'Run Now: ' + runStatusLabel(r.value) : 'Run Now started.');
}

async function toggle(job: Job): Promise<void> {
  clearLines();
  const id = job.id ?? '';
  const enabling = !job.enabled;
  const r = await jobCall(() => (enabling ? app.EnableJob(id) : app.DisableJob(id)));
  if (!r) return;
  if (!r.ok) return void (showFailure(el.error(), r.err), drawList());
  putJob(r.value);
  drawList();
  showStatus(el.status(), enabling ? 'Job enabled.' : 'Job disabled.');
}

async function clone(id: string): Promise<void> {
  clearLines();
  const r = await jobCall(() => app.CloneJob(id));
  if (!r) return;
  if (!r.ok) return void (showFailure(el.error(), r.err), drawList());
  putJob(r.value);
  await loadList();
  showStatus(el.status(), r.value?.name ? `Cloned “${r.value.name}”.` : 'Job cloned.');
}

async function edit(job: Job): Promise<void> {
  clearLines();
  if (denied('jobs:write')) {
    setErrorLine(el.error(), MSG_WRITE_DENIED);
    return;
  }
  const r = await jobCall(() => app.GetJob(job.id ?? ''));
  if (!r) return;
  if (!r.ok) return void (showFailure(el.error(), r.err), drawList());
  const full = r.value && typeof r.value === 'object' && Object.keys(r.value).length ? r.value : job;
  if (canvasCanShow(full) && openOnCanvas) openOnCanvas(full);
  else openEditDialog(full);
}

function askDelete(job: Job): void {
  clearLines();
  const name = job.name || 'Untitled';
  void confirmDialog({
    title: 'Delete job?',
    message: `Delete job “${name}”? This removes the Job definition only. Saved Sources, Destinations, and Recipes are not deleted.`,
    confirmLabel: 'Delete',
    danger: true,
  }).then(async (ok) => {
    if (!ok) return;
    const id = job.id ?? '';
    const r = await jobCall(() => app.DeleteJob(id));
    if (!r) return;
    if (!r.ok) return void (showFailure(page.detail ? el.detailError() : el.error(), r.err), drawAll());
    store.update({ jobs: jobs().filter((j) => j.id !== id) });
    if (page.canvasJobId === id) page.canvasJobId = '';
    if (page.detail?.id === id) {
      showListPane();
      replacePane(undefined);
    }
    drawList();
    showStatus(el.status(), 'Job deleted.');
    void refreshIdentity();
  });
}

// ---- Edit Job dialog ----------------------------------------------------------------------------

// The update body of a Job edited in the dialog: its own values with the dialog's name, enabled
// flag and schedule.
export function updateBody(job: Job, name: string, enabled: boolean, schedule: JobSchedule): Job {
  const body: Job = {
    name,
    description: job.description ?? '',
    enabled,
    kind: job.kind || 'convert',
    source_id: job.source_id ?? '',
    source_resource: objectOf(job.source_resource) ?? {},
    transform_mode: job.transform_mode || 'manual',
    recipe_id: job.recipe_id ?? '',
    operations: structuredClone(job.operations ?? []),
    sql: job.sql ?? '',
    python_script: job.python_script ?? '',
    python_filename: job.python_filename ?? '',
    output_fields: job.output_fields ?? null,
    output_format: job.output_format ?? '',
    target_crs: job.target_crs ?? '',
    pipeline: structuredClone(job.pipeline ?? {}),
    destination_id: job.destination_id ?? '',
    destination_target: objectOf(job.destination_target) ?? {},
    schedule,
    notifications: structuredClone(job.notifications ?? { email: { enabled: false }, webhook: { enabled: false } }),
  };
  const plan = planOf(job.prepare);
  if (plan) body.prepare = structuredClone(plan);
  return body;
}

export function openEditDialog(job: Job): void {
  const sync = job.kind === 'sync';
  openJobDialog({
    title: 'Edit Job',
    saveLabel: 'Save changes',
    name: job.name ?? '',
    schedule: job.schedule ?? null,
    enabled: job.enabled === true,
    editing: true,
    syncInterval: sync ? job.schedule?.interval || 5 : undefined,
    save: async ({ name: raw, editor, enabledBox, interval }) => {
      const { name, error } = checkedName(raw);
      if (error) return error;
      let schedule: JobSchedule;
      let enabled: boolean;
      if (sync) {
        if (interval < 1 || interval > 1440) return 'Enter an interval from 1 to 1440 minutes.';
        schedule = { kind: 'interval', timezone: job.schedule?.timezone || localZone(), interval: interval > 0 ? interval : 5, minute: 0 };
        enabled = enabledBox;
      } else {
        if (editor && !editor.valid()) return 'Finish the schedule before saving.';
        schedule = editor ? editor.read() : (job.schedule ?? { kind: 'manual', timezone: 'UTC', minute: 0 });
        enabled = schedule.kind === 'manual' ? false : editor ? editor.enabled() : enabledBox;
      }
      try {
        const saved = await app.UpdateJob(job.id ?? '', updateBody(job, name, enabled, schedule));
        putJob(saved);
        drawAll();
        clearLines();
        showStatus(page.detail ? el.detailStatus() : el.status(), 'Job updated.');
        return '';
      } catch (err) {
        return noteFailure(err);
      }
    },
  });
}

// ---- detail pane ------------------------------------------------------------------------------

async function openDetail(job: Job, push: boolean): Promise<void> {
  clearLines();
  page.detail = job;
  page.runs = [];
  page.files = [];
  store.update({ selectedJob: job });
  el.listPane().hidden = true;
  el.detailPane().hidden = false;
  // The pane has a Refresh of its own.
  byId('jobs-refresh').hidden = true;
  if (push) pushPane({ job: job.id });
  drawDetail();
  await loadDetail();
}

async function loadDetail(): Promise<void> {
  const id = page.detail?.id ?? '';
  const r = await jobCall(async () => {
    const job = await app.GetJob(id);
    if (job && typeof job === 'object' && job.id) page.detail = job;
    const runs = await app.ListJobRuns(id);
    page.runs = Array.isArray(runs) ? runs : [];
    if (page.detail?.kind === 'sync') {
      const files = await app.ListJobSyncFiles(id);
      page.files = Array.isArray(files) ? files : [];
    }
  });
  if (!r) return;
  if (!r.ok) showFailure(el.detailError(), r.err);
  if (!page.detail) page.detail = { id, name: 'Job' };
  drawDetail();
}

function drawDetail(): void {
  const job = page.detail;
  if (!job) return;
  byId('jobs-detail-title').textContent = job.name || 'Job';
  byId('jobs-detail-meta').textContent = routeText(job);
  const sync = job.kind === 'sync';
  const writeOff = page.inFlight || denied('jobs:write');
  const actions = byId('jobs-detail-actions');
  const buttons = [
    h('button', { type: 'button', id: 'jobs-detail-refresh', class: 'btn btn-secondary', disabled: page.inFlight, on: { click: () => void refreshDetail() } }, icon('refresh'), h('span', { text: 'Refresh' })),
    sync && job.map_available && openMap
      ? h('button', { type: 'button', id: 'jobs-open-map', class: 'btn btn-secondary', on: { click: () => openMap?.(job) } }, icon('map'), h('span', { text: 'Open map' }))
      : null,
    sync ? h('button', { type: 'button', id: 'jobs-reset', class: 'btn btn-secondary', text: 'Reset sync state', disabled: writeOff, title: denied('jobs:write') ? MSG_WRITE_DENIED : '', on: { click: () => void resetSync(job) } }) : null,
    sync ? h('button', { type: 'button', id: 'jobs-reinit', class: 'btn btn-danger-outline', text: 'Reinitialize schema', disabled: writeOff, title: denied('jobs:write') ? MSG_WRITE_DENIED : '', on: { click: () => void reinitialize(job, 'detail') } }) : null,
  ];
  actions.replaceChildren(...buttons.filter((b): b is HTMLButtonElement => b !== null));
  const runTable = table<JobRun>(
    [
      { title: 'Run time', cell: (r) => shortDate(r.started_at || r.queued_at) },
      { title: 'Status', cell: (r) => statusBadge(runStatusLabel(r), r.status) },
      { title: 'Duration', cell: (r) => durationText(r.duration_ms) },
      { title: 'Trigger', cell: (r) => (r.trigger ? capitalise(r.trigger) : '—') },
      { title: 'Result', cell: (r) => h('span', { class: r.status === 'failed' ? 'run-error' : '', text: runResult(r) }) },
      {
        title: 'Actions',
        cell: (r) =>
          r.status === 'failed'
            ? h('button', { type: 'button', class: 'btn btn-small btn-secondary', text: 'Retry', disabled: page.inFlight || denied('jobs:run'), title: denied('jobs:run') ? MSG_RUN_DENIED : '', on: { click: () => void retry(r) } })
            : '',
        class: 'col-actions',
      },
    ],
    page.runs,
    { empty: 'No runs yet.', class: 'data-table runs-table' },
  );
  runTable.id = 'jobs-runs';
  byId('jobs-runs-area').replaceChildren(runTable);
  const files = byId('jobs-files-area');
  files.hidden = !sync;
  if (sync) {
    const fileTable = table<SyncFile>(
      [
        { title: 'File', cell: (f) => f.name || '—' },
        { title: 'Category', cell: (f) => capitalise(f.category || '') || '—' },
        { title: 'Size', cell: (f) => sizeText(f.size) },
        { title: 'Modified', cell: (f) => shortDate(f.modified_at) },
        { title: 'Actions', cell: (f) => h('button', { type: 'button', class: 'btn btn-small btn-secondary', text: 'Download', disabled: page.inFlight, attrs: { 'aria-label': `Download ${f.name}` }, on: { click: () => void saveFile(f) } }), class: 'col-actions' },
      ],
      page.files,
      { empty: 'No synchronized files yet.', class: 'data-table files-table' },
    );
    fileTable.id = 'jobs-files';
    files.replaceChildren(h('h3', { text: 'Synchronized files' }), fileTable);
  }
}

function sizeText(bytes: number | undefined): string {
  if (typeof bytes !== 'number' || !Number.isFinite(bytes)) return '—';
  if (bytes < 1024) return `${bytes} B`;
  if (bytes < 1024 * 1024) return `${(bytes / 1024).toFixed(1)} KB`;
  return `${(bytes / (1024 * 1024)).toFixed(1)} MB`;
}

async function refreshDetail(): Promise<void> {
  clearLines();
  await loadDetail();
}

async function retry(run: JobRun): Promise<void> {
  clearLines();
  const id = page.detail?.id ?? '';
  const r = await jobCall(() => app.RetryJobRun(id, run.id));
  if (!r) return;
  if (!r.ok) return void (showFailure(el.detailError(), r.err), drawDetail());
  await loadDetail();
  showStatus(el.detailStatus(), r.value?.status ? 'Retry: ' + runStatusLabel(r.value) : 'Retry started.');
}

async function saveFile(file: SyncFile): Promise<void> {
  clearLines();
  const id = page.detail?.id ?? '';
  const r = await jobCall(() => app.SaveJobSyncFile(id, file.id, file.name));
  if (!r) return;
  if (!r.ok) return void (showFailure(el.detailError(), r.err), drawDetail());
  if (r.value) showStatus(el.detailStatus(), `Saved “${file.name}”.`);
}

async function resetSync(job: Job): Promise<void> {
  clearLines();
  const ok = await confirmDialog({
    title: 'Reset sync state',
    message: 'Reset local synchronization state for this Job? The PostGIS destination schema will not be dropped.',
    confirmLabel: 'Reset',
    danger: true,
  });
  if (!ok) return;
  const r = await jobCall(() => app.ResetJobSync(job.id ?? ''));
  if (!r) return;
  if (!r.ok) return void (showFailure(el.detailError(), r.err), drawDetail());
  await loadDetail();
  showStatus(el.detailStatus(), 'Synchronization state reset.');
}

// Asks for the schema name typed out; resolves with what was typed, or null when cancelled.
function askSchema(schema: string): Promise<string | null> {
  return new Promise((resolve) => {
    let answer: string | null = null;
    const input = h('input', { id: 'jobs-schema-confirm', type: 'text', value: '', autocomplete: 'off', spellcheck: false });
    openDialog({
      id: 'jobs-reinit-dialog',
      title: 'Reinitialize schema',
      body: h(
        'div',
        { class: 'field-group' },
        h('p', { text: `Reinitialize PostGIS schema “${schema}”? This replaces destination data in that schema. Local synchronization state will also be cleared.`.replace(/[“”]/g, '"') }),
        h('div', { class: 'field' }, h('label', { class: 'field-label', htmlFor: 'jobs-schema-confirm' }, 'Type the schema name to confirm:', h('br'), h('span', { class: 'mono', text: schema })), input),
      ),
      actions: [
        { label: 'Cancel', kind: 'secondary' },
        { label: 'Reinitialize', kind: 'danger', run: () => void (answer = input.value) },
      ],
      onClose: () => resolve(answer),
    });
    input.addEventListener('keydown', (e) => {
      if (e.key === 'Enter') (input.closest('.dialog')?.querySelector('.btn-danger') as HTMLButtonElement | null)?.click();
    });
  });
}

async function reinitialize(job: Job, from: 'list' | 'detail'): Promise<void> {
  clearLines();
  const status = from === 'detail' ? el.detailStatus() : el.status();
  const error = from === 'detail' ? el.detailError() : el.error();
  if (denied('jobs:write')) return setErrorLine(error, MSG_WRITE_DENIED);
  const target = objectOf(job.destination_target);
  const schema = typeof target?.schema === 'string' ? target.schema.trim() : '';
  if (!schema) return setErrorLine(error, MSG_NO_SCHEMA);
  const typed = await askSchema(schema);
  if (typed === null) return;
  if (typed !== schema) return showStatus(status, MSG_SCHEMA_MISMATCH);
  const r = await jobCall(() => app.ReinitializeJobSync(job.id ?? '', schema));
  if (!r) return;
  if (!r.ok) return void (showFailure(error, r.err), drawAll());
  if (from === 'detail') {
    await loadDetail();
    showStatus(el.detailStatus(), 'Destination schema reinitialized.');
  } else {
    await loadList();
    showStatus(el.status(), 'Destination schema reinitialized.');
  }
}

// ---- markup and screen ---------------------------------------------------------------------------

function buildMarkup(): void {
  const root = el.root();
  root.replaceChildren(
    h(
      'header',
      { class: 'view-header' },
      h('div', {}, h('h1', { text: 'Jobs' }), h('p', { class: 'muted', text: 'Saved pipelines that run on demand or on a schedule.' })),
      h('button', { type: 'button', id: 'jobs-refresh', class: 'btn btn-secondary', on: { click: () => void loadList() } }, icon('refresh'), h('span', { text: 'Refresh' })),
    ),
    h('p', { id: 'jobs-hint', class: 'note note-warning', hidden: true }),
    h(
      'div',
      { id: 'jobs-list-pane', class: 'jobs-pane' },
      h('p', { id: 'jobs-status', class: 'line line-ok', hidden: true, attrs: { role: 'status' } }),
      h('p', { id: 'jobs-error', class: 'line line-error', hidden: true, attrs: { role: 'alert' } }),
      h('div', { id: 'jobs-table', class: 'table-card' }),
    ),
    h(
      'div',
      { id: 'jobs-detail', class: 'jobs-pane', hidden: true },
      h('button', { type: 'button', id: 'jobs-back', class: 'btn btn-link', on: { click: () => back() } }, icon('arrow_back'), h('span', { text: 'Back to Jobs' })),
      h(
        'div',
        { class: 'jobs-detail-header' },
        h('div', {}, h('h2', { id: 'jobs-detail-title', text: 'Job' }), h('p', { id: 'jobs-detail-meta', class: 'muted' })),
        h('div', { id: 'jobs-detail-actions', class: 'button-row' }),
      ),
      h('p', { id: 'jobs-detail-status', class: 'line line-ok', hidden: true, attrs: { role: 'status' } }),
      h('div', { id: 'jobs-transfer', hidden: true }),
      h('p', { id: 'jobs-detail-error', class: 'line line-error', hidden: true, attrs: { role: 'alert' } }),
      h('h3', { text: 'Run history' }),
      h('div', { id: 'jobs-runs-area', class: 'table-card' }),
      h('div', { id: 'jobs-files-area', class: 'table-card', hidden: true }),
    ),
  );
}

function back(): void {
  showListPane();
  replacePane(undefined);
  void loadList();
}

function show(pane: unknown): void {
  const wanted = typeof pane === 'object' && pane !== null ? String((pane as { job?: unknown }).job ?? '') : '';
  if (wanted) {
    const job = jobs().find((j) => j.id === wanted) ?? { id: wanted, name: 'Job' };
    void openDetail(job, false);
    return;
  }
  void loadList();
}

function connectionLeft(): void {
  closeDialog();
  page.detail = null;
  page.runs = [];
  page.files = [];
  page.canvasJobId = '';
  page.fieldSyncJobId = '';
  page.inFlight = false;
  el.listPane().hidden = false;
  el.detailPane().hidden = true;
  clearLines();
  drawList();
}

function init(): void {
  buildMarkup();
  // A synchronization file on its way shows its bar and Cancel above the lists.
  mountTransfer(byId('jobs-transfer'), 'jobs', ['SaveJobSyncFile'], () => true);
  store.watch(['permissions', 'identity'], () => drawAll());
  drawList();
}

export const jobsScreen: Screen = {
  route: 'jobs',
  init,
  show,
  connectionLeft,
};

// For the designer: a call of the Jobs family is in flight.
export const jobCallInFlight = (): boolean => page.inFlight;

export { redact };
