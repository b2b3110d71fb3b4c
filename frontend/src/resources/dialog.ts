// The Add/Edit dialog of a saved Source or Destination, shared by the two pages and the
// designer's saved-resource cards. The form comes from the type's field descriptors.

import { app } from '../bridge';
import type { JsonObject, ProbeResult, SavedResource } from '../records';
import { connectorOf } from '../pipeline/connectors';
import { resourceErrorText } from '../pipeline/model';
import { h, setLine } from '../shell/dom';
import { errorText } from '../shell/errors';
import { buildForm, isSecret } from '../shell/form';
import type { FieldDescriptor } from '../shell/form';
import { openDialog } from '../shell/modal';
import { store } from '../shell/store';
import { configFields, configFromForm, formFromConfig, helpText, MASK, secretSaved, withoutMasked } from './config';
import type { Kind } from './config';

const WORD: Record<Kind, { title: string; plural: string; scope: string }> = {
  source: { title: 'Source', plural: 'Sources', scope: 'sources:write' },
  destination: { title: 'Destination', plural: 'Destinations', scope: 'destinations:write' },
};

export const deniedText = (kind: Kind): string =>
  `Your token does not have permission to save ${WORD[kind].plural}. Add the ${WORD[kind].scope} scope.`;

// Whether saving records of the kind is refused: a failure named the scope, or the token's
// scopes are known and lack it.
export function writeDenied(kind: Kind): boolean {
  const p = store.state.permissions;
  if (kind === 'source' ? p.sourcesWrite : p.destinationsWrite) return true;
  const scopes = store.state.identity?.scopes;
  if (!Array.isArray(scopes) || scopes.length === 0) return false;
  return !scopes.includes(WORD[kind].scope) && !scopes.includes('*');
}

export const listOf = (kind: Kind): SavedResource[] => (kind === 'source' ? store.state.sources : store.state.destinations);

// Reloads the list of a kind into the store; returns the error text, '' on success.
export async function reloadList(kind: Kind): Promise<string> {
  try {
    if (kind === 'source') store.update({ sources: await app.ListSources(), sourcesError: '' });
    else store.update({ destinations: await app.ListDestinations(), destinationsError: '' });
    return '';
  } catch (err) {
    const text = resourceErrorText(errorText(err), kind === 'source' ? 'import' : 'deliver');
    store.update(kind === 'source' ? { sourcesError: text } : { destinationsError: text });
    return text;
  }
}

export const testSaved = (kind: Kind, id: string): Promise<ProbeResult> =>
  kind === 'source' ? app.TestSavedSource(id) : app.TestSavedDestination(id);

export function probeDefault(kind: Kind): string {
  return kind === 'source' ? 'Reached the source.' : 'Connected.';
}

export interface ResourceDialogOptions {
  kind: Kind;
  type: string;
  record?: SavedResource;
  // The line where a refusal to open is shown.
  errorLine?: HTMLElement;
  onSaved?(record: SavedResource): void;
}

function failureText(kind: Kind, err: unknown): string {
  const text = errorText(err);
  if (text.includes(':write')) store.notePermissions(text);
  return resourceErrorText(text, kind === 'source' ? 'import' : 'deliver');
}

// Labels of secrets the server already holds say that an empty field keeps them.
function describedFields(kind: Kind, type: string, record?: SavedResource): FieldDescriptor[] {
  return configFields(kind, type).map((f) => {
    if (!record || !isSecret(f)) return f;
    const saved = secretSaved(f.key, record.configuration);
    const label = (f.label || 'Secret') + (saved ? ' (leave blank to keep)' : '');
    return { ...f, label, placeholder: f.type === 'password' ? '•••••••• / Saved' : f.placeholder };
  });
}

export function openResourceDialog(options: ResourceDialogOptions): boolean {
  const { kind, type, record } = options;
  const w = WORD[kind];
  if (writeDenied(kind)) {
    if (options.errorLine) {
      options.errorLine.classList.remove('is-positive');
      setLine(options.errorLine, deniedText(kind));
    }
    return false;
  }
  const fields = describedFields(kind, type, record);
  const form = buildForm(fields, { idPrefix: 'rs', class: 'field-group' });
  if (record) form.set(formFromConfig(fields, record.configuration));

  const name = h('input', { id: 'rs-name', type: 'text', maxLength: 120, value: record?.name ?? '', spellcheck: false, autocomplete: 'off' });
  const typeText = h('input', { id: 'rs-type', type: 'text', value: connectorOf(kind, type).label, readOnly: true });
  const help = helpText(kind, type);
  const line = h('p', { id: 'rs-line', class: 'line line-error', hidden: true, attrs: { role: 'status', 'aria-live': 'polite' } });
  const body = h(
    'div',
    { class: 'field-group' },
    h('div', { class: 'field' }, h('label', { class: 'field-label', htmlFor: 'rs-name', text: 'Name' }), name),
    h('div', { class: 'field' }, h('label', { class: 'field-label', htmlFor: 'rs-type', text: 'Type' }), typeText),
    form.element,
    help ? h('p', { class: 'field-help muted', id: 'rs-help', text: help }) : null,
    record && Object.values(form.values()).some((v) => typeof v === 'string' && v.includes(MASK))
      ? h('p', { class: 'note', id: 'rs-masked', text: 'Values shown with • were masked for display. They stay as stored unless you replace them.' })
      : null,
    line,
  );

  let busy = false;
  const show = (text: string, ok: boolean) => {
    line.classList.toggle('is-positive', ok);
    setLine(line, text);
  };
  const buttons = () => Array.from(dialog.element.querySelectorAll<HTMLButtonElement>('.dialog-actions button'));
  const run = async (action: () => Promise<void>): Promise<false> => {
    if (busy) return false;
    busy = true;
    for (const b of buttons()) b.disabled = true;
    try {
      await action();
    } finally {
      busy = false;
      for (const b of buttons()) b.disabled = false;
    }
    return false;
  };

  const secretTyped = () => {
    const values = form.values();
    return fields.some((f) => isSecret(f) && typeof values[f.key] === 'string' && String(values[f.key]).trim() !== '');
  };

  const test = () =>
    run(async () => {
      show('', true);
      try {
        const config = configFromForm(fields, form.values());
        const result = record && !secretTyped()
          ? await testSaved(kind, record.id)
          : kind === 'source'
            ? await app.TestSource(type, config)
            : await app.TestDestination(type, config);
        show(result.message || probeDefault(kind), result.ok !== false);
      } catch (err) {
        show(failureText(kind, err), false);
      }
    });

  const save = async (): Promise<boolean> => {
    const trimmed = name.value.trim();
    if (trimmed === '') {
      show(`Enter a ${kind} name.`, false);
      name.focus();
      return false;
    }
    let saved = null as SavedResource | null;
    await run(async () => {
      show('', true);
      try {
        const config: JsonObject = configFromForm(fields, form.values());
        if (record) {
          // A value that reached the page masked is never written back; the server keeps it.
          const clean = withoutMasked(config);
          saved = kind === 'source'
            ? await app.UpdateSource(record.id, trimmed, type, clean)
            : await app.UpdateDestination(record.id, trimmed, type, clean);
        } else {
          saved = kind === 'source' ? await app.CreateSource(trimmed, type, config) : await app.CreateDestination(trimmed, type, config);
        }
      } catch (err) {
        show(failureText(kind, err), false);
      }
    });
    if (!saved) return false;
    const record_: SavedResource = saved;
    const error = await reloadList(kind);
    if (error && !listOf(kind).some((r) => r.id === record_.id)) {
      store.update(kind === 'source' ? { sources: [...store.state.sources, record_] } : { destinations: [...store.state.destinations, record_] });
    }
    dialog.close();
    options.onSaved?.(record_);
    return true;
  };

  const dialog = openDialog({
    id: 'pd-resource-modal',
    title: `${record ? 'Edit' : 'Add'} ${w.title}`,
    body,
    actions: [
      { label: 'Test', kind: 'secondary', run: test },
      { label: 'Cancel', kind: 'secondary' },
      { label: 'Save', kind: 'primary', run: save },
    ],
  });
  const [testButton, , saveButton] = buttons();
  testButton.id = 'rs-test';
  saveButton.id = 'rs-save';
  // Enter in a single-line field saves, as in the other dialogs.
  body.addEventListener('keydown', (e) => {
    const t = e.target;
    if (e.key === 'Enter' && t instanceof HTMLInputElement && t.type !== 'file' && t.type !== 'checkbox' && !t.closest('.pair-row')) {
      e.preventDefault();
      saveButton.click();
    }
  });
  name.focus();
  return true;
}
