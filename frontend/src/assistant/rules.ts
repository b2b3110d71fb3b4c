// The assistant's decisions, apart from the page: what the token's scopes allow, how a failure to
// load the providers reads, where "Manage AI Providers" leads, how clarification answers add up,
// what the review shows, and the Job a proposal opens on the canvas as.

import type { AssistantProvider, Job, JsonObject } from '../records';

declare const __ORVANTA_TOKEN_PREFIX__: string;
const tokenPrefix = (): string => (typeof __ORVANTA_TOKEN_PREFIX__ === 'string' ? __ORVANTA_TOKEN_PREFIX__ : 'orv_');

export const MAX_INSTRUCTIONS = 4000;
export const MAX_ANSWERS = 8;

export const MSG_BLOCKED = 'Your token does not have permission to generate a pipeline. Add the pipelines:compose scope.';
export const MSG_CHOOSE_PROVIDER = 'Choose an AI provider. Use Manage AI Providers to add one, then refresh.';
export const MSG_NO_INSTRUCTIONS = 'Describe the pipeline you want.';
export const MSG_TOO_MANY_ANSWERS = 'Too many clarification answers. Start a new request.';
export const MSG_GENERATING = 'Generating pipeline…';
export const MSG_CANCELED = 'Generation canceled.';
export const MSG_REVIEW_OPENABLE = 'Review the pipeline, then open it in the editor.';
export const MSG_REVIEW = 'Review the result.';
export const MSG_GENERATE_FAILED = 'The pipeline could not be generated.';
export const MSG_NO_SERVER = 'Connect to an Orvanta Server before opening AI Providers.';
export const MSG_DRAFT_FAILED = 'The draft could not be opened on the canvas.';
export const MSG_DRAFT_OPENED = 'Unsaved draft. Run applies it once. The schedule stays off until you save it as a Job.';
export const SCHEDULE_NOTE = 'Configure the execution schedule when saving this pipeline as a job.';

// ---- scopes -----------------------------------------------------------------------------------

export interface ScopeCheck {
  blocked: boolean;
  warning: string;
}

// No scope list means the scopes are unknown: nothing is blocked then.
export function scopeCheck(scopes: readonly string[] | null | undefined): ScopeCheck {
  if (!Array.isArray(scopes)) return { blocked: false, warning: '' };
  if (!scopes.includes('pipelines:compose')) return { blocked: true, warning: '' };
  const missing = ['sources:read', 'destinations:read'].filter((s) => !scopes.includes(s));
  if (missing.length === 0) return { blocked: false, warning: '' };
  const what = missing.length === 2 ? 'sources or destinations' : missing[0] === 'sources:read' ? 'sources' : 'destinations';
  return { blocked: false, warning: `This token cannot resolve saved ${what}. Add the ${missing.join(' and ')} scope.` };
}

// ---- the provider catalog ---------------------------------------------------------------------

export type CatalogKind = 'ready' | 'empty' | 'permission' | 'unsupported' | 'connection' | 'server' | 'response';

export interface ProviderCatalog {
  kind: CatalogKind;
  message: string;
  providers: AssistantProvider[];
  placeholder: string;
}

const PLACEHOLDERS: Record<Exclude<CatalogKind, 'ready'>, string> = {
  empty: 'No provider configured',
  permission: 'Permission required',
  unsupported: 'Server update required',
  connection: 'Connection problem',
  server: 'Server error',
  response: 'Could not load providers',
};

export function catalogOf(answer: unknown): ProviderCatalog {
  if (!Array.isArray(answer)) {
    return { kind: 'response', message: 'The server returned an unexpected provider catalog.', providers: [], placeholder: PLACEHOLDERS.response };
  }
  const providers = answer.filter((p): p is AssistantProvider => typeof p === 'object' && p !== null);
  if (providers.length === 0) return { kind: 'empty', message: 'No AI provider is configured.', providers: [], placeholder: PLACEHOLDERS.empty };
  return { kind: 'ready', message: '', providers, placeholder: '' };
}

export function permissionCatalog(): ProviderCatalog {
  return { kind: 'permission', message: MSG_BLOCKED, providers: [], placeholder: PLACEHOLDERS.permission };
}

const CONNECTION_WORDS = ['could not connect', 'could not reach', 'timed out', 'secure connection', 'could not resolve', 'was closed unexpectedly'];

export function failureKind(text: string): Exclude<CatalogKind, 'ready' | 'empty'> {
  const t = text.toLowerCase();
  if (t.includes('pipelines:compose') || t.includes('permission to generate a pipeline')) return 'permission';
  if (t.includes('assistant_unsupported') || t.includes('does not support the ai assistant')) return 'unsupported';
  if (CONNECTION_WORDS.some((w) => t.includes(w))) return 'connection';
  if (/http 5\d\d/.test(t) || t.includes('encountered an error') || t.includes('internal_error')) return 'server';
  return 'response';
}

export function failedCatalog(text: string): ProviderCatalog {
  const kind = failureKind(text);
  const message = text || (kind === 'response' ? 'AI providers could not be loaded.' : '');
  return { kind, message, providers: [], placeholder: PLACEHOLDERS[kind] };
}

const isDefault = (p: AssistantProvider): boolean => p.is_default === true;

// The provider to select: the previous choice while listed, else the default, else the first.
export function chosenProvider(providers: AssistantProvider[], previous: string): string {
  if (providers.some((p) => p.id === previous)) return previous;
  return (providers.find(isDefault) ?? providers[0])?.id ?? '';
}

export const providerLabel = (p: AssistantProvider): string => p.name + (isDefault(p) ? ' (default)' : '');

// ---- Manage AI Providers ----------------------------------------------------------------------

// The providers page of the server's web interface, or '' when the server address is not a plain
// http(s) origin (user info, query or fragment, odd characters, anything resembling a token).
export function manageLink(serverURL: string | null | undefined): string {
  const text = serverURL ?? '';
  if (text === '' || /[\s"'<>]/.test(text)) return '';
  if (text.toLowerCase().includes(tokenPrefix().toLowerCase())) return '';
  let url: URL;
  try {
    url = new URL(text);
  } catch {
    return '';
  }
  if (url.protocol !== 'http:' && url.protocol !== 'https:') return '';
  if (url.username || url.password || url.search || url.hash || text.includes('?') || text.includes('#')) return '';
  return url.origin + '/#account/providers';
}

// ---- clarification answers --------------------------------------------------------------------

export interface Answer {
  id: string;
  text: string;
}

// The remembered answers with those on screen merged in: same id replaced, new ids appended,
// blank answers ignored. Null when there are more than the server takes.
export function mergeAnswers(remembered: Answer[], onScreen: Answer[]): Answer[] | null {
  const merged = remembered.map((a) => ({ ...a }));
  for (const a of onScreen) {
    const text = a.text.trim();
    if (!a.id || text === '') continue;
    const at = merged.findIndex((m) => m.id === a.id);
    if (at >= 0) merged[at] = { id: a.id, text };
    else merged.push({ id: a.id, text });
  }
  return merged.length > MAX_ANSWERS ? null : merged;
}

// ---- the answer -------------------------------------------------------------------------------

export interface Question {
  id: string;
  question: string;
  options: string[];
}

const obj = (v: unknown): JsonObject | null => (typeof v === 'object' && v !== null && !Array.isArray(v) ? (v as JsonObject) : null);
const str = (v: unknown): string => (typeof v === 'string' ? v : typeof v === 'number' ? String(v) : '');

export function questionsOf(answer: JsonObject): Question[] {
  const list = Array.isArray(answer.questions) ? answer.questions : [];
  return list
    .map(obj)
    .filter((q): q is JsonObject => q !== null && str(q.id) !== '')
    .map((q) => ({ id: str(q.id), question: str(q.question) || str(q.id), options: Array.isArray(q.options) ? q.options.map(str).filter((o) => o !== '') : [] }));
}

export const proposalOf = (answer: JsonObject): JsonObject | null => obj(answer.proposal);

export const openable = (answer: JsonObject): boolean => answer.can_open === true && proposalOf(answer) !== null;

// The review's rows: label and text, in the order shown.
export function reviewRows(answer: JsonObject): [string, string][] {
  const proposal = proposalOf(answer) ?? {};
  const review = obj(proposal.review) ?? {};
  const job = obj(proposal.job) ?? proposal;
  const rows: [string, string][] = [
    ['Name', str(job.name)],
    ['Source', str(review.source) || str(obj(proposal.proposed_source)?.name)],
  ];
  if (str(review.prepare)) rows.push(['Prepare', str(review.prepare)]);
  const transform = Array.isArray(review.transform) ? review.transform.map(str).filter((t) => t !== '') : str(review.transform) ? [str(review.transform)] : [];
  rows.push(
    ['Destination', str(review.destination)],
    ['Transform', transform.join('\n')],
    ['Conversion', str(review.conversion)],
    ['Write mode', str(review.write_mode)],
    ['Schedule', str(review.schedule) || 'Not scheduled'],
  );
  return rows;
}

export function problemsText(answer: JsonObject): string {
  const problems = Array.isArray(proposalOf(answer)?.problems) ? (proposalOf(answer)!.problems as unknown[]).map(str).filter((p) => p !== '') : [];
  if (problems.length > 0) return problems.join(' ');
  const status = str(answer.status);
  return status === 'unsupported' || status === 'failed' ? str(answer.message) : '';
}

export const scheduleNotice = (answer: JsonObject): string => str(answer.schedule_notice) || str(proposalOf(answer)?.schedule_notice);

export function usageText(answer: JsonObject): string {
  const usage = obj(answer.usage);
  if (!usage) return '';
  const count = (v: unknown) => (typeof v === 'number' && Number.isFinite(v) ? String(v) : 'not reported');
  return [str(usage.provider), str(usage.model), 'Input tokens: ' + count(usage.input_tokens), 'Output tokens: ' + count(usage.output_tokens)]
    .filter((p) => p !== '')
    .join(' · ');
}

export function answerError(answer: JsonObject): string {
  const status = str(answer.status);
  if (status === 'unsupported') return str(answer.message);
  if (status === 'failed') return str(answer.message) || MSG_GENERATE_FAILED;
  return '';
}

// A failure of the generation: canceled (status only) or its message.
export const wasCanceled = (text: string, code = ''): boolean => code === 'canceled' || text.toLowerCase().includes('generation was canceled');

// ---- the draft --------------------------------------------------------------------------------

// The proposal as an unsaved, disabled Job the canvas can show. Code of any kind the assistant
// wrote is dropped: a draft never carries a script.
export function draftJob(proposal: JsonObject): Job {
  const base = obj(proposal.job) ?? proposal;
  const job = structuredClone(base) as unknown as Job & JsonObject;
  job.id = '';
  job.enabled = false;
  if (!job.kind || job.kind === 'sync') job.kind = 'convert';
  const ref = (v: unknown) => obj(v) ?? {};
  const pSource = ref(proposal.source);
  const pDest = ref(proposal.destination);
  job.source_id = str(base.source_id) || str(pSource.id);
  job.destination_id = str(base.destination_id) || str(pDest.id);
  const jSource = ref(base.source);
  const jDest = ref(base.destination);
  job.source = { id: job.source_id, type: str(jSource.type) || str(pSource.type), name: str(jSource.name) || str(pSource.name) } as Job['source'];
  job.destination = { id: job.destination_id, type: str(jDest.type) || str(pDest.type), name: str(jDest.name) || str(pDest.name) } as Job['destination'];
  const schedule = obj(base.schedule);
  if (!schedule || str(schedule.kind).trim() === '') job.schedule = { kind: 'manual' } as Job['schedule'];
  job.python_script = '';
  job.sql = '';
  return job;
}
