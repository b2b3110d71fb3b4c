// The "AI Assistant" tab of Create: picks a provider configured on the server, sends the
// instructions with any clarification answers, shows the server's review of the proposal and
// opens it on the Pipeline canvas as an unsaved draft. Everything the assistant returns is shown
// as text; no link it returns is followed.

import { app, openURL } from '../bridge';
import type { AssistantProvider, JsonObject } from '../records';
import { byId, h, setLine } from '../shell/dom';
import { errorText } from '../shell/errors';
import type { Screen } from '../shell/screens';
import { RequestCounter, store } from '../shell/store';
import { jobNodes, canvasInUse, openDraftOnCanvas } from '../pipeline/job';
import { showMessage } from '../pipeline/designer';
import { localZone } from '../jobs/schedule-editor';
import {
  MSG_BLOCKED,
  MSG_CANCELED,
  MSG_CHOOSE_PROVIDER,
  MSG_DRAFT_FAILED,
  MSG_DRAFT_OPENED,
  MSG_GENERATE_FAILED,
  MSG_GENERATING,
  MSG_NO_INSTRUCTIONS,
  MSG_NO_SERVER,
  MSG_REVIEW,
  MSG_REVIEW_OPENABLE,
  MSG_TOO_MANY_ANSWERS,
  SCHEDULE_NOTE,
  answerError,
  catalogOf,
  chosenProvider,
  draftJob,
  failedCatalog,
  manageLink,
  mergeAnswers,
  openable,
  permissionCatalog,
  problemsText,
  proposalOf,
  providerLabel,
  questionsOf,
  reviewRows,
  scheduleNotice,
  scopeCheck,
  usageText,
  wasCanceled,
} from './rules';
import type { Answer, ProviderCatalog } from './rules';

interface AssistantState {
  catalog: ProviderCatalog;
  providerId: string;
  generating: boolean;
  // The answers given so far to the server's questions, and the proposal that may be opened.
  answers: Answer[];
  proposal: JsonObject | null;
  link: string;
}

const state: AssistantState = {
  catalog: { kind: 'empty', message: '', providers: [], placeholder: 'No provider configured' },
  providerId: '',
  generating: false,
  answers: [],
  proposal: null,
  link: '',
};

const loads = new RequestCounter();
const tickets = new RequestCounter();
let showing = false;

const el = {
  setup: () => byId('as-setup'),
  scope: () => byId('as-scope'),
  provider: () => byId<HTMLSelectElement>('as-provider'),
  refresh: () => byId<HTMLButtonElement>('as-refresh'),
  manage: () => byId<HTMLAnchorElement>('as-manage'),
  model: () => byId('as-model'),
  instructions: () => byId<HTMLTextAreaElement>('as-instructions'),
  clarify: () => byId('as-clarify'),
  generate: () => byId<HTMLButtonElement>('as-generate'),
  cancel: () => byId<HTMLButtonElement>('as-cancel'),
  status: () => byId('as-status'),
  error: () => byId('as-error'),
  review: () => byId('as-review'),
  rows: () => byId('as-review-rows'),
  scheduleNote: () => byId('as-schedule-note'),
  problems: () => byId('as-problems'),
  usage: () => byId('as-usage'),
  open: () => byId<HTMLButtonElement>('as-open'),
  replace: () => byId('as-replace'),
};

const scopes = () => scopeCheck(store.state.identity?.scopes);
const provider = (): AssistantProvider | undefined => state.catalog.providers.find((p) => p.id === state.providerId);

// ---- providers --------------------------------------------------------------------------------

async function loadProviders(): Promise<void> {
  const n = loads.next();
  const check = scopes();
  setLine(el.scope(), check.blocked ? '' : check.warning);
  state.link = manageLink(store.state.session?.server_url);
  // The target is kept off the anchor: the page itself never navigates there, only the system
  // browser opens it (see openManage).
  el.manage().dataset.target = state.link;
  el.manage().title = state.link || MSG_NO_SERVER;
  el.refresh().disabled = true;
  let catalog: ProviderCatalog;
  if (check.blocked) catalog = permissionCatalog();
  else {
    try {
      catalog = catalogOf(await app.ListAssistantProviders());
    } catch (err) {
      catalog = failedCatalog(errorText(err));
    }
  }
  if (!loads.isLatest(n)) return;
  el.refresh().disabled = false;
  state.catalog = catalog;
  el.setup().hidden = catalog.kind !== 'empty';
  setLine(el.error(), catalog.kind === 'ready' || catalog.kind === 'empty' ? '' : catalog.message);
  const select = el.provider();
  if (catalog.kind === 'ready') {
    state.providerId = chosenProvider(catalog.providers, state.providerId);
    select.replaceChildren(...catalog.providers.map((p) => h('option', { value: p.id, text: providerLabel(p) })));
    select.value = state.providerId;
  } else {
    state.providerId = '';
    select.replaceChildren(h('option', { value: '', text: catalog.placeholder }));
  }
  drawControls();
}

function drawControls(): void {
  const p = provider();
  el.model().textContent = p?.model ? 'Model: ' + p.model : '';
  el.generate().disabled = state.generating || !p || p.has_key === false || scopes().blocked;
  el.cancel().disabled = !state.generating;
  el.provider().disabled = state.catalog.kind !== 'ready';
}

function openManage(event: Event): void {
  event.preventDefault();
  const link = manageLink(store.state.session?.server_url);
  if (!link) {
    setLine(el.error(), MSG_NO_SERVER);
    return;
  }
  openURL(link);
}

// ---- generation -------------------------------------------------------------------------------

function answersOnScreen(): Answer[] {
  return Array.from(el.clarify().querySelectorAll<HTMLInputElement | HTMLSelectElement>('[data-question]')).map((f) => ({ id: f.dataset.question ?? '', text: f.value }));
}

function generateProblem(): string {
  if (scopes().blocked) return MSG_BLOCKED;
  const { kind, message } = state.catalog;
  if (kind === 'empty') return MSG_CHOOSE_PROVIDER;
  if (kind !== 'ready') return message;
  const p = provider();
  if (!p || p.has_key === false) return MSG_CHOOSE_PROVIDER;
  if (el.instructions().value.trim() === '') return MSG_NO_INSTRUCTIONS;
  return '';
}

async function generate(): Promise<void> {
  if (state.generating) return;
  const problem = generateProblem();
  if (problem) {
    setLine(el.error(), problem);
    return;
  }
  const answers = mergeAnswers(state.answers, answersOnScreen());
  if (!answers) {
    setLine(el.error(), MSG_TOO_MANY_ANSWERS);
    return;
  }
  state.answers = answers;
  const ticket = tickets.next();
  state.generating = true;
  state.proposal = null;
  setLine(el.error(), '');
  clearReview();
  setLine(el.status(), MSG_GENERATING);
  drawControls();
  const request = {
    provider_id: state.providerId,
    instructions: el.instructions().value.trim(),
    timezone: localZone() || 'UTC',
    answers: answers.map((a) => ({ id: a.id, text: a.text })),
  };
  try {
    const answer = await app.GenerateAssistant(request);
    if (!tickets.isLatest(ticket)) return;
    const result = typeof answer === 'object' && answer !== null ? answer : {};
    state.proposal = openable(result) ? proposalOf(result) : null;
    renderReview(result);
    setLine(el.status(), state.proposal ? MSG_REVIEW_OPENABLE : MSG_REVIEW);
  } catch (err) {
    if (!tickets.isLatest(ticket)) return;
    const text = errorText(err);
    const code = typeof err === 'object' && err !== null && 'code' in err ? String((err as { code: unknown }).code) : '';
    if (wasCanceled(text, code)) setLine(el.status(), MSG_CANCELED);
    else {
      setLine(el.error(), text || MSG_GENERATE_FAILED);
      setLine(el.status(), '');
    }
  } finally {
    if (tickets.isLatest(ticket)) {
      state.generating = false;
      drawControls();
    }
  }
}

// Drops the running generation and the review; the server's generation is cancelled as well.
function invalidate(status: string | null): void {
  const wasGenerating = state.generating;
  tickets.invalidate();
  state.answers = [];
  state.proposal = null;
  state.generating = false;
  clearReview();
  setLine(el.error(), '');
  if (status !== null) setLine(el.status(), status);
  drawControls();
  if (wasGenerating) void app.CancelAssistant().catch(() => undefined);
}

// ---- the review -------------------------------------------------------------------------------

function clearReview(): void {
  el.review().hidden = true;
  el.rows().replaceChildren();
  el.clarify().hidden = true;
  el.clarify().replaceChildren();
  el.open().disabled = true;
  el.replace().hidden = true;
}

function renderReview(answer: JsonObject): void {
  const questions = questionsOf(answer);
  const remembered = (id: string) => state.answers.find((a) => a.id === id)?.text ?? '';
  if (questions.length > 0) {
    el.clarify().replaceChildren(
      h('h3', { text: 'Clarification' }),
      ...questions.map((q, i) => {
        const id = `as-question-${i}`;
        const field =
          q.options.length > 0
            ? h('select', { id, dataset: { question: q.id } }, h('option', { value: '', text: 'Choose' }), q.options.map((o) => h('option', { value: o, text: o })))
            : h('input', { id, type: 'text', dataset: { question: q.id } });
        field.value = remembered(q.id);
        return h('label', { class: 'field' }, h('span', { class: 'field-label', text: q.question }), field);
      }),
      h('p', { class: 'muted', text: 'Answer only what you know. Blank answers are not invented.' }),
    );
    el.clarify().hidden = false;
  }
  const proposal = proposalOf(answer);
  el.review().hidden = !proposal && !answer.message;
  el.rows().replaceChildren(...(proposal ? reviewRows(answer) : []).flatMap(([label, text]) => [h('dt', { text: label }), h('dd', { text })]));
  setLine(el.problems(), problemsText(answer));
  const notice = scheduleNotice(answer);
  el.scheduleNote().textContent = notice || SCHEDULE_NOTE;
  el.scheduleNote().hidden = notice === '';
  setLine(el.usage(), usageText(answer));
  el.open().disabled = state.proposal === null;
  el.replace().hidden = true;
  setLine(el.error(), answerError(answer));
}

// ---- opening the draft ------------------------------------------------------------------------

function openDraft(replace: boolean): void {
  if (!state.proposal) return;
  const job = draftJob(state.proposal);
  if (jobNodes(job).length === 0) {
    showMessage(MSG_DRAFT_FAILED);
    setLine(el.error(), MSG_DRAFT_FAILED);
    return;
  }
  if (canvasInUse() && !replace) {
    el.replace().hidden = false;
    byId('as-replace-confirm').focus();
    return;
  }
  el.replace().hidden = true;
  openDraftOnCanvas(job, MSG_DRAFT_OPENED);
}

// ---- the screen -------------------------------------------------------------------------------

function init(): void {
  el.refresh().addEventListener('click', () => void loadProviders());
  el.manage().addEventListener('click', openManage);
  el.generate().addEventListener('click', () => void generate());
  el.cancel().addEventListener('click', () => {
    if (state.generating) invalidate(MSG_CANCELED);
  });
  el.provider().addEventListener('change', () => {
    state.providerId = el.provider().value;
    if (state.generating) invalidate(MSG_CANCELED);
    else if (state.proposal) invalidate('');
    drawControls();
  });
  el.instructions().addEventListener('input', () => {
    if (state.generating || state.proposal) invalidate(state.generating ? MSG_CANCELED : '');
  });
  el.open().addEventListener('click', () => openDraft(false));
  byId('as-replace-confirm').addEventListener('click', () => openDraft(true));
  store.watch(['identity'], () => {
    if (showing) void loadProviders();
  });
  clearReview();
  drawControls();
}

export const assistantScreen: Screen = {
  route: 'create/assistant',
  init,
  show() {
    showing = true;
    void loadProviders();
  },
  hide() {
    showing = false;
    if (state.generating) invalidate(MSG_CANCELED);
  },
  connectionLeft() {
    if (state.generating) invalidate('');
    loads.invalidate();
    state.catalog = { kind: 'empty', message: '', providers: [], placeholder: 'No provider configured' };
    state.providerId = '';
    el.provider().replaceChildren();
    setLine(el.status(), '');
    invalidate('');
  },
};
