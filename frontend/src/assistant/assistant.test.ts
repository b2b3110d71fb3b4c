import { describe, expect, it } from 'vitest';
import type { AssistantProvider } from '../records';
import { settle } from '../testing/fake-bridge';
import { $, SESSION, bootPage, choose, shown, startingBridge } from '../testing/page';
import { draftJob, failureKind, manageLink, mergeAnswers, scopeCheck, usageText } from './rules';

const ALL_SCOPES = ['pipelines:compose', 'sources:read', 'destinations:read', 'jobs:write'];

const OPENAI: AssistantProvider = { id: 'openai', name: 'OpenAI', provider_type: 'openai', model: 'gpt-4o-mini', is_default: false, has_key: true };
const LOCAL: AssistantProvider = { id: 'local', name: 'Local model', provider_type: 'ollama', model: 'llama3.1', is_default: false, has_key: false };

const PROPOSAL = {
  job: {
    name: 'Parcels to Warehouse',
    kind: 'sync',
    source_id: 'src-1',
    source: { type: 'postgis', name: 'City parcels' },
    destination_id: 'dst-1',
    destination: { type: 'postgis', name: 'Warehouse' },
    operations: [{ type: 'buffer', distance: 10 }],
    pipeline: { transform: true, convert: false, python: false },
    python_script: 'import os',
    sql: 'drop table x',
    schedule: { kind: '  ' },
  },
  review: { source: 'City parcels', destination: 'Warehouse', transform: ['Buffer 10 m', 'Make valid'], conversion: 'PostGIS', write_mode: 'Replace' },
  problems: [],
};

const ANSWER = {
  status: 'ok',
  can_open: true,
  proposal: PROPOSAL,
  usage: { provider: 'OpenAI', model: 'gpt-4o-mini', input_tokens: 812 },
};

describe('assistant rules', () => {
  it.each([
    [undefined, false, ''],
    [['sources:read'], true, ''],
    [['pipelines:compose', 'sources:read', 'destinations:read'], false, ''],
    [['pipelines:compose'], false, 'This token cannot resolve saved sources or destinations. Add the sources:read and destinations:read scope.'],
    [['pipelines:compose', 'sources:read'], false, 'This token cannot resolve saved destinations. Add the destinations:read scope.'],
    [['pipelines:compose', 'destinations:read'], false, 'This token cannot resolve saved sources. Add the sources:read scope.'],
  ])('scopes %j: blocked %s, warning %j', (scopes, blocked, warning) => {
    expect(scopeCheck(scopes)).toEqual({ blocked, warning });
  });

  it.each([
    ['Your token does not have permission to generate a pipeline. Add the pipelines:compose scope.', 'permission'],
    ['This Orvanta Server does not support the AI Assistant. Update the server, then refresh providers.', 'unsupported'],
    ['The request to Orvanta at https://x timed out.', 'connection'],
    ['The server failed. (HTTP 502)', 'server'],
    ['Orvanta encountered an error.', 'server'],
    ['Unknown thing', 'response'],
  ])('failure %j is %s', (text, kind) => {
    expect(failureKind(text)).toBe(kind);
  });

  it.each([
    ['https://data.example.test', 'https://data.example.test/#account/providers'],
    ['http://127.0.0.1:8080/base/', 'http://127.0.0.1:8080/#account/providers'],
    ['https://data.example.test/?team=1', ''],
    ['https://data.example.test/#x', ''],
    ['https://ada:pw@data.example.test', ''],
    ['https://data.example.test/orv_abc', ''],
    ['https://data.example.test/a b', ''],
    ['ftp://data.example.test', ''],
    ['', ''],
  ])('providers link for %j is %j', (url, link) => {
    expect(manageLink(url)).toBe(link);
  });

  it('merges answers by id, ignores blanks and refuses more than eight', () => {
    const kept = [{ id: 'a', text: 'one' }];
    expect(mergeAnswers(kept, [{ id: 'a', text: ' two ' }, { id: 'b', text: '  ' }, { id: 'c', text: 'three' }])).toEqual([
      { id: 'a', text: 'two' },
      { id: 'c', text: 'three' },
    ]);
    const eight = Array.from({ length: 8 }, (_, i) => ({ id: `q${i}`, text: 'x' }));
    expect(mergeAnswers(eight, [])).toHaveLength(8);
    expect(mergeAnswers(eight, [{ id: 'q9', text: 'y' }])).toBeNull();
  });

  it('turns a proposal into a disabled, script-free manual draft', () => {
    const job = draftJob({ ...PROPOSAL, job: { ...PROPOSAL.job, id: 'job-9', enabled: true } });
    expect(job).toMatchObject({ id: '', enabled: false, kind: 'convert', source_id: 'src-1', destination_id: 'dst-1', python_script: '', sql: '', schedule: { kind: 'manual' } });
    expect(job.source).toMatchObject({ type: 'postgis', name: 'City parcels' });
    // References come from the proposal when the Job has none.
    const bare = draftJob({ name: 'x', source: { id: 's', type: 'url', name: 'Feed' }, destination: { id: 'd', type: 's3', name: 'Bucket' } });
    expect(bare).toMatchObject({ source_id: 's', destination_id: 'd', source: { type: 'url', name: 'Feed' }, destination: { type: 's3' } });
  });

  it('reports usage with unreported counts', () => {
    expect(usageText(ANSWER)).toBe('OpenAI · gpt-4o-mini · Input tokens: 812 · Output tokens: not reported');
  });
});

async function openAssistant(options: { scopes?: string[] | undefined; providers?: unknown; session?: typeof SESSION } = {}) {
  // The session carries the identity it was verified with, as after Connect.
  const identity = { authenticated: true, scopes: 'scopes' in options ? options.scopes : ALL_SCOPES };
  const bridge = startingBridge({ ...(options.session ?? SESSION), identity })
    .answer('Identity', identity)
    .answer('ListAssistantProviders', options.providers ?? [OPENAI, { ...LOCAL, is_default: true }])
    .answer('CancelAssistant', undefined);
  const page = await bootPage(bridge, '#create/assistant');
  await settle();
  return { bridge, ...page };
}

const typeInstructions = (text: string) => {
  const box = $('as-instructions') as HTMLTextAreaElement;
  box.value = text;
  box.dispatchEvent(new Event('input'));
};
const generateButton = () => $('as-generate') as HTMLButtonElement;
const reviewRows = () => Array.from($('as-review-rows').querySelectorAll('dt')).map((dt) => [dt.textContent, dt.nextElementSibling?.textContent]);

describe('assistant panel', { timeout: 30000 }, () => {
  it('without pipelines:compose shows the permission placeholder and never lists providers', async () => {
    const { bridge } = await openAssistant({ scopes: ['sources:read'] });
    expect(bridge.callsOf('ListAssistantProviders')).toHaveLength(0);
    expect(($('as-provider') as HTMLSelectElement).options[0].textContent).toBe('Permission required');
    expect($('as-error').textContent).toBe('Your token does not have permission to generate a pipeline. Add the pipelines:compose scope.');
    expect(generateButton().disabled).toBe(true);
  });

  it('selects the default provider and keeps Generate off while it has no key', async () => {
    const { bridge } = await openAssistant();
    const select = $('as-provider') as HTMLSelectElement;
    expect(Array.from(select.options).map((o) => o.textContent)).toEqual(['OpenAI', 'Local model (default)']);
    expect(select.value).toBe('local');
    expect($('as-model').textContent).toBe('Model: llama3.1');
    expect(generateButton().disabled).toBe(true);
    choose('as-provider', 'openai');
    expect(generateButton().disabled).toBe(false);
    expect(bridge.callsOf('GenerateAssistant')).toHaveLength(0);
  });

  it.each([
    [[], 'No provider configured', 'as-setup'],
    ['not a list', 'Could not load providers', 'as-error'],
  ])('a provider answer %j shows %j', async (providers, placeholder, line) => {
    await openAssistant({ providers });
    expect(($('as-provider') as HTMLSelectElement).options[0].textContent).toBe(placeholder);
    expect(shown(line)).toBe(true);
  });

  it('with no default selects the first and generates with the trimmed request', async () => {
    const { bridge } = await openAssistant({ providers: [OPENAI, LOCAL] });
    expect(($('as-provider') as HTMLSelectElement).value).toBe('openai');
    $('as-generate').click();
    expect($('as-error').textContent).toBe('Describe the pipeline you want.');
    bridge.answer('GenerateAssistant', ANSWER);
    typeInstructions('  buffer parcels  ');
    $('as-generate').click();
    await settle();
    expect(bridge.callsOf('GenerateAssistant')[0][0]).toMatchObject({ provider_id: 'openai', instructions: 'buffer parcels', answers: [] });
    expect($('as-status').textContent).toBe('Review the pipeline, then open it in the editor.');
    expect(reviewRows()).toEqual([
      ['Name', 'Parcels to Warehouse'],
      ['Source', 'City parcels'],
      ['Destination', 'Warehouse'],
      ['Transform', 'Buffer 10 m\nMake valid'],
      ['Conversion', 'PostGIS'],
      ['Write mode', 'Replace'],
      ['Schedule', 'Not scheduled'],
    ]);
    expect(($('as-open') as HTMLButtonElement).disabled).toBe(false);
    // Editing the instructions drops the review.
    typeInstructions('buffer parcels by 20');
    expect(shown('as-review')).toBe(false);
    expect(($('as-open') as HTMLButtonElement).disabled).toBe(true);
  });

  it('cancel drops the answer, tells the program at once and frees the panel', async () => {
    const { bridge } = await openAssistant({ providers: [OPENAI] });
    const held = bridge.hold('GenerateAssistant');
    typeInstructions('buffer parcels');
    $('as-generate').click();
    await settle();
    expect($('as-status').textContent).toBe('Generating pipeline…');
    expect(generateButton().disabled).toBe(true);
    $('as-cancel').click();
    expect(bridge.callsOf('CancelAssistant')).toHaveLength(1);
    expect($('as-status').textContent).toBe('Generation canceled.');
    expect(generateButton().disabled).toBe(false);
    expect(($('as-cancel') as HTMLButtonElement).disabled).toBe(true);
    held.resolve(ANSWER);
    await settle();
    expect(shown('as-review')).toBe(false);
    expect($('as-status').textContent).toBe('Generation canceled.');
  });

  it.each([
    ['a provider change', () => choose('as-provider', 'local')],
    ['an edit of the instructions', () => typeInstructions('buffer parcels by 5')],
    ['leaving the tab', () => document.querySelector<HTMLElement>('[data-create-mode="simple"]')!.click()],
  ])('%s while generating cancels the generation in the program', async (_what, act) => {
    const { bridge } = await openAssistant({ providers: [OPENAI, LOCAL] });
    const held = bridge.hold('GenerateAssistant');
    typeInstructions('buffer parcels');
    $('as-generate').click();
    await settle();
    act();
    await settle();
    expect(bridge.callsOf('CancelAssistant')).toHaveLength(1);
    held.resolve(ANSWER);
    await settle();
    expect(($('as-open') as HTMLButtonElement).disabled).toBe(true);
    expect(($('as-cancel') as HTMLButtonElement).disabled).toBe(true);
  });

  it('a server refusal shows in the problems and the error line; a failure shows its message', async () => {
    const { bridge } = await openAssistant({ providers: [OPENAI] });
    bridge.answerOnce('GenerateAssistant', { status: 'unsupported', message: 'Raster mosaics are not supported.' });
    typeInstructions('mosaic');
    $('as-generate').click();
    await settle();
    expect($('as-problems').textContent).toBe('Raster mosaics are not supported.');
    expect($('as-error').textContent).toBe('Raster mosaics are not supported.');
    expect($('as-status').textContent).toBe('Review the result.');
    bridge.failOnce('GenerateAssistant', 'Generation was canceled.');
    $('as-generate').click();
    await settle();
    expect($('as-status').textContent).toBe('Generation canceled.');
    bridge.failOnce('GenerateAssistant', 'The request to Orvanta at https://x timed out.');
    $('as-generate').click();
    await settle();
    expect($('as-error').textContent).toBe('The request to Orvanta at https://x timed out.');
    expect($('as-status').textContent).toBe('');
  });

  it('sends clarification answers and refuses a ninth before any call', async () => {
    const { bridge } = await openAssistant({ providers: [OPENAI] });
    const questions = Array.from({ length: 9 }, (_, i) => ({ id: `q${i}`, question: `Question ${i}?`, options: i === 0 ? ['A', 'B'] : undefined }));
    bridge.answerOnce('GenerateAssistant', { status: 'needs_input', message: 'Some details are missing.', questions: questions.slice(0, 2) });
    typeInstructions('convert');
    $('as-generate').click();
    await settle();
    expect($('as-clarify').querySelector('h3')?.textContent).toBe('Clarification');
    choose('as-question-0', 'B');
    bridge.answerOnce('GenerateAssistant', { status: 'needs_input', questions });
    $('as-generate').click();
    await settle();
    expect(bridge.callsOf('GenerateAssistant')[1][0]).toMatchObject({ answers: [{ id: 'q0', text: 'B' }] });
    expect(($('as-question-0') as HTMLSelectElement).value).toBe('B');
    for (let i = 1; i < 9; i++) ($(`as-question-${i}`) as HTMLInputElement).value = 'yes';
    $('as-generate').click();
    await settle();
    expect($('as-error').textContent).toBe('Too many clarification answers. Start a new request.');
    expect(bridge.callsOf('GenerateAssistant')).toHaveLength(2);
  });

  it('asks before replacing a canvas in use, then opens the draft', async () => {
    const { bridge } = await openAssistant({ providers: [OPENAI] });
    bridge.answer('GenerateAssistant', ANSWER);
    typeInstructions('buffer parcels');
    $('as-generate').click();
    await settle();
    $('as-open').click();
    await settle();
    // An empty canvas takes the draft at once.
    expect(shown('pipeline-designer')).toBe(true);
    expect($('pd-error').textContent).toBe('Unsaved draft. Run applies it once. The schedule stays off until you save it as a Job.');
    const tab = document.querySelector<HTMLElement>('[data-create-mode="assistant"]')!;
    tab.click();
    await settle();
    $('as-generate').click();
    await settle();
    $('as-open').click();
    expect(shown('as-replace')).toBe(true);
    expect(shown('create-assistant')).toBe(true);
    $('as-replace-confirm').click();
    await settle();
    expect(shown('pipeline-designer')).toBe(true);
  });

  it.each([
    ['https://data.example.test', 'https://data.example.test/#account/providers', ''],
    ['https://data.example.test/?team=1', undefined, 'Connect to an Orvanta Server before opening AI Providers.'],
  ])('the providers link for %j', async (server_url, opened, error) => {
    const { bridge } = await openAssistant({ session: { ...SESSION, server_url } });
    $('as-manage').click();
    expect(bridge.opened[0]).toBe(opened);
    expect($('as-error').textContent).toBe(error);
  });
});
