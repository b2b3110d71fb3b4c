// The designer's side of Jobs: whether the pipeline on the canvas can be saved as a Job (the
// "Save as Job" button and its tooltip), the Job body built from the canvas, the Save-as-Job
// dialog, and opening an existing Job on the canvas.

import { app } from '../bridge';
import type { Job, JobSchedule } from '../records';
import { byId } from '../shell/dom';
import { showRoute } from '../shell/app';
import { store } from '../shell/store';
import { errorText } from '../shell/errors';
import { wireList, withDefaults } from '../transform/ops';
import { normalisePlan, validatePlan } from '../transform/plan';
import type { PrepPlan } from '../transform/plan';
import { MSG_FINISH_SCHEDULE, openJobDialog } from '../jobs/dialog';
import { denied, jobCallInFlight, noteFailure, putJob, setCanvasJob, setCanvasOpener } from '../jobs/jobs';
import { checkedName, MSG_NEED_SAVED, MSG_SAVE_DENIED, planOf } from '../jobs/labels';
import { missingLabels, RESOURCE_FIELDS, TARGET_FIELDS, withoutEmpty } from './connectors';
import { beginStep, catalog, endStep, importSource, nodeOf, redraw, showMessage, st, workspace } from './designer';
import { isRawFile, layout, makeNode, resourceErrorText } from './model';
import type { PipelineNode } from './model';

export const SAVE_READY = 'Save this pipeline as a reusable Job.';
const MSG_ADD_SOURCE = 'Add a Source first.';
const MSG_PREP_RAW = 'Preparation is available for sources that keep the original downloaded file.';
const MSG_CHOOSE_RESOURCE = 'Choose the Source resource before saving a Job.';
const MSG_CHOOSE_TARGET = 'Choose the Destination target before saving a Job.';

// The Job being edited on the canvas, and whether a Job call of the designer is in flight.
let edited: Job | null = null;
let saving = false;
// An unsaved draft on the canvas (from the assistant): Save as Job proposes its name and schedule.
let draft: { name: string; schedule: JobSchedule } | null = null;

export const editedJob = (): Job | null => edited;

// Why the pipeline cannot be saved as a Job, or '' when it can.
export function saveProblem(): string {
  if (denied('jobs:write')) return MSG_SAVE_DENIED;
  const source = nodeOf('source');
  if (!source) return MSG_ADD_SOURCE;
  if (source.subtype === 'upload' || !source.sourceId) return MSG_NEED_SAVED;
  if (nodeOf('prepare')) {
    const problem = validatePlan(st.plan);
    if (problem) return problem;
    if (!isRawFile(source.subtype)) return MSG_PREP_RAW;
  }
  if (missingLabels(RESOURCE_FIELDS[source.subtype], source.sourceResource).length) return MSG_CHOOSE_RESOURCE;
  const dest = nodeOf('destination');
  if (!dest || dest.subtype === 'download' || dest.subtype === 'duckdb' || !dest.destId) return MSG_NEED_SAVED;
  if (missingLabels(TARGET_FIELDS[dest.subtype], dest.destTarget).length) return MSG_CHOOSE_TARGET;
  return '';
}

// The "Save as Job" button follows the canvas, the busy flags and the permission flags.
export function drawSaveButton(): void {
  const button = byId<HTMLButtonElement>('pd-save-job');
  const problem = saveProblem();
  const busy = store.state.busy.general || store.state.busy.run || saving || jobCallInFlight();
  button.textContent = edited && edited.kind !== 'sync' ? 'Save changes' : 'Save as Job';
  button.disabled = problem !== '' || busy;
  button.title = problem || SAVE_READY;
}

// The Job body of the pipeline on the canvas (without name, enabled and schedule).
export function canvasBody(name: string, enabled: boolean, schedule: JobSchedule): Job {
  const source = nodeOf('source')!;
  const dest = nodeOf('destination')!;
  const transform = nodeOf('transform');
  const convert = nodeOf('convert');
  const body: Job = {
    name,
    description: '',
    enabled,
    kind: 'convert',
    source_id: source.sourceId,
    source_resource: withoutEmpty(source.sourceResource),
    transform_mode: 'manual',
    recipe_id: '',
    operations: transform ? wireList(catalog(), st.lists[st.layer] ?? []) : [],
    sql: '',
    python_script: '',
    python_filename: '',
    output_fields: null,
    output_format: convert ? st.formatId : '',
    target_crs: convert ? st.crs : '',
    pipeline: { transform: !!transform, convert: !!convert, python: false },
    destination_id: dest.destId,
    destination_target: withoutEmpty(dest.destTarget),
    schedule,
    notifications: { email: { enabled: false }, webhook: { enabled: false } },
  };
  if (nodeOf('prepare') && st.plan) body.prepare = normalisePlan(st.plan);
  else if (st.planRemoved && edited && planOf(edited.prepare)) body.prepare = null;
  return body;
}

async function refreshIdentity(): Promise<void> {
  try {
    store.update({ identity: await app.Identity() });
  } catch {
    // The hints keep what they knew.
  }
}

export function openSaveDialog(): void {
  const problem = saveProblem();
  if (problem) return showMessage(problem);
  const editing = !!edited && edited.kind !== 'sync';
  const job = editing ? edited : null;
  openJobDialog({
    title: editing ? 'Save changes' : 'Save as Job',
    saveLabel: editing ? 'Save changes' : 'Save Job',
    name: job?.name ?? draft?.name ?? '',
    schedule: job?.schedule ?? draft?.schedule ?? { kind: 'manual', timezone: 'UTC', minute: 0 },
    enabled: job?.enabled === true,
    editing,
    save: async ({ name: raw, editor }) => {
      const ready = saveProblem();
      if (ready) return ready;
      const { name, error } = checkedName(raw);
      if (error) return error;
      if (editor && !editor.valid()) return MSG_FINISH_SCHEDULE;
      const schedule: JobSchedule = editor ? editor.read() : { kind: 'manual', timezone: 'UTC', minute: 0 };
      saving = true;
      drawSaveButton();
      try {
        if (job?.id) {
          const enabled = schedule.kind === 'manual' ? false : (editor?.enabled() ?? false);
          const saved = await app.UpdateJob(job.id, canvasBody(name, enabled, schedule));
          edited = saved && saved.id ? saved : { ...job, name };
          putJob(edited);
          showMessage(`Saved changes to “${saved?.name || name}”.`, false);
        } else {
          const enabled = editor ? editor.enabled() : false;
          const saved = await app.CreateJob(canvasBody(name, enabled, schedule));
          if (saved?.id) {
            setCanvasJob(saved.id);
            putJob(saved);
          }
          showMessage(saved?.name ? `Saved Job “${saved.name}”.` : 'Job saved.', false);
          void refreshIdentity();
        }
        return '';
      } catch (err) {
        return noteFailure(err);
      } finally {
        saving = false;
        drawSaveButton();
      }
    },
  });
}

// The canvas nodes of a Job: source, prepare, transform, convert and destination as it has them.
export function jobNodes(job: Job): PipelineNode[] {
  const nodes: PipelineNode[] = [];
  let n = 0;
  const add = (kind: PipelineNode['kind'], subtype = '') => {
    const node = makeNode(`n${++n}`, kind, subtype);
    nodes.push(node);
    return node;
  };
  const source = add('source', job.source?.type ?? '');
  source.sourceId = job.source_id ?? '';
  source.sourceResource = { ...(objectOrEmpty(job.source_resource)) };
  if (planOf(job.prepare)) add('prepare');
  const flags = objectOrEmpty(job.pipeline);
  if ((job.operations ?? []).length > 0 || flags.transform === true) add('transform');
  if (job.output_format || flags.convert === true) add('convert');
  const dest = add('destination', job.destination?.type ?? '');
  dest.destId = job.destination_id ?? '';
  dest.destTarget = { ...(objectOrEmpty(job.destination_target)) };
  return layout(nodes);
}

function objectOrEmpty(value: unknown): Record<string, unknown> {
  if (typeof value === 'object' && value !== null && !Array.isArray(value)) return value as Record<string, unknown>;
  if (typeof value === 'string') {
    try {
      const v: unknown = JSON.parse(value);
      if (typeof v === 'object' && v !== null && !Array.isArray(v)) return v as Record<string, unknown>;
    } catch {
      // not a resource
    }
  }
  return {};
}

// Opens a Job on the canvas for editing; "Save changes" then updates it.
export function openJobOnCanvas(job: Job): void {
  edited = job;
  draft = null;
  setCanvasJob(job.id ?? '');
  loadOnCanvas(job);
  showMessage(job.name ? `Editing “${job.name}” on the Pipeline canvas.` : 'Editing this Job on the Pipeline canvas.', false);
  importIfPrepared();
}

// Whether opening another pipeline would replace something: nodes on the canvas or an edited Job.
export const canvasInUse = (): boolean => st.nodes.length > 0 || edited !== null;

// Opens an unsaved draft (a Job body without id) on the canvas; nothing is saved.
export function openDraftOnCanvas(job: Job, notice: string): void {
  edited = null;
  setCanvasJob('');
  draft = { name: job.name ?? '', schedule: job.schedule ?? { kind: 'manual', timezone: 'UTC', minute: 0 } };
  loadOnCanvas(job);
  showMessage(notice, false);
  importIfPrepared();
}

function loadOnCanvas(job: Job): void {
  const nodes = jobNodes(job);
  st.nodes = nodes;
  st.counter = nodes.length;
  st.selected = nodes[0]?.id ?? '';
  const plan = planOf(job.prepare);
  st.plan = plan ? (structuredClone(plan) as unknown as PrepPlan) : null;
  st.planRemoved = false;
  st.formatId = job.output_format ?? '';
  st.crs = job.target_crs ?? '';
  const ops = (job.operations ?? []).map((e) => withDefaults(catalog(), e));
  st.saved = { operations: structuredClone(job.operations ?? []) };
  st.lists = { [st.layer]: ops };
  showRoute({ page: 'create', mode: 'pipeline' });
  redraw();
}

function importIfPrepared(): void {
  if (st.plan && validatePlan(st.plan) === '' && isRawFile(st.nodes[0]?.subtype ?? '')) void importPrepared();
}

const MSG_NO_LAYERS = 'The source was imported, but it has no layers to preview or run.';

// A prepared raw-file source is imported at once, so that its prepared layers can be previewed.
async function importPrepared(): Promise<void> {
  if (store.state.busy.general) return;
  beginStep('source', 'Preparing source…');
  let status: PipelineNode['status'] = 'ok';
  let message = '';
  try {
    await importSource();
    const ws = workspace();
    if (!ws?.id || (ws.dataset_type !== 'raster' && (ws.layers ?? []).length === 0)) {
      status = 'error';
      message = MSG_NO_LAYERS;
    }
  } catch (err) {
    status = 'error';
    message = resourceErrorText(errorText(err), 'import');
  } finally {
    st.nodes = st.nodes.map((n) => (n.kind === 'source' ? { ...n, status } : n));
    endStep();
  }
  if (message) showMessage(message);
  redraw();
}

// The canvas was cleared or the connection left: no Job is edited any more.
export function forgetEditedJob(): void {
  edited = null;
  draft = null;
  setCanvasJob('');
}

export function wireJobs(): void {
  setCanvasOpener(openJobOnCanvas);
  byId('pd-save-job').addEventListener('click', () => openSaveDialog());
  store.watch(['permissions', 'identity'], () => drawSaveButton());
}
