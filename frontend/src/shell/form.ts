// Forms built from field descriptors: the connector forms, the transformation forms and the
// connection fields are lists of descriptors, and this one builder turns a list into labelled
// controls, reads the values back and checks the required ones.

import { h } from './dom';

export type FieldKind = 'text' | 'password' | 'url' | 'number' | 'textarea' | 'select' | 'checkbox';

export interface FieldOption {
  value: string;
  label: string;
}

export interface FieldDescriptor {
  key: string;
  label: string;
  kind?: FieldKind;
  required?: boolean;
  placeholder?: string;
  hint?: string;
  options?: FieldOption[];
  // The value a new form starts with.
  initial?: string | number | boolean;
  min?: number;
  max?: number;
  // Shown only while this returns true for the current values.
  visibleWhen?(values: FormValues): boolean;
  // Secrets are never filled from values passed in and never echoed.
  secret?: boolean;
  autocomplete?: string;
}

export type FormValue = string | number | boolean;
export type FormValues = Record<string, FormValue>;

export interface Form {
  element: HTMLElement;
  values(): FormValues;
  set(values: Partial<FormValues>): void;
  // The first missing required field as a sentence, or '' when complete.
  validate(): string;
  control(key: string): HTMLInputElement | HTMLSelectElement | HTMLTextAreaElement;
  focusFirst(): void;
}

type Control = HTMLInputElement | HTMLSelectElement | HTMLTextAreaElement;

export function buildForm(fields: FieldDescriptor[], options: { idPrefix: string; class?: string } = { idPrefix: 'form' }): Form {
  const controls = new Map<string, Control>();
  const wrappers = new Map<string, HTMLElement>();

  const rows = fields.map((field) => {
    const id = `${options.idPrefix}-${field.key.replace(/[^a-zA-Z0-9]+/g, '-').toLowerCase()}`;
    const hintId = field.hint ? id + '-hint' : undefined;
    const kind = field.kind ?? 'text';
    let control: Control;
    if (kind === 'select') {
      control = h('select', { id }, (field.options ?? []).map((o) => h('option', { value: o.value, text: o.label })));
    } else if (kind === 'textarea') {
      control = h('textarea', { id, rows: 4, spellcheck: false });
    } else {
      control = h('input', { id, type: kind, spellcheck: false, autocomplete: (field.autocomplete ?? 'off') as AutoFill });
      if (field.min !== undefined) control.min = String(field.min);
      if (field.max !== undefined) control.max = String(field.max);
    }
    if (field.placeholder && !(control instanceof HTMLSelectElement)) control.placeholder = field.placeholder;
    if (field.required) control.setAttribute('aria-required', 'true');
    if (hintId) control.setAttribute('aria-describedby', hintId);
    controls.set(field.key, control);

    const label = h('label', { class: 'field-label', htmlFor: id, text: field.label });
    const hint = field.hint ? h('span', { class: 'field-hint', id: hintId, text: field.hint }) : null;
    const row =
      kind === 'checkbox'
        ? h('div', { class: 'field field-check' }, control, label, hint)
        : h('div', { class: 'field' }, label, control, hint);
    wrappers.set(field.key, row);
    return row;
  });

  const element = h('div', { class: options.class ?? 'field-group' }, rows);

  const read = (field: FieldDescriptor): FormValue => {
    const control = controls.get(field.key)!;
    if (field.kind === 'checkbox') return (control as HTMLInputElement).checked;
    if (field.kind === 'number') {
      const text = control.value.trim();
      return text === '' ? '' : Number(text);
    }
    return control.value;
  };

  const values = (): FormValues => Object.fromEntries(fields.map((f) => [f.key, read(f)]));

  const refreshVisibility = () => {
    const current = values();
    for (const field of fields) {
      if (field.visibleWhen) wrappers.get(field.key)!.hidden = !field.visibleWhen(current);
    }
  };

  const set = (next: Partial<FormValues>) => {
    for (const field of fields) {
      if (!(field.key in next) || field.secret) continue;
      const value = next[field.key];
      const control = controls.get(field.key)!;
      if (field.kind === 'checkbox') (control as HTMLInputElement).checked = value === true;
      else control.value = value === undefined ? '' : String(value);
    }
    refreshVisibility();
  };

  set(Object.fromEntries(fields.filter((f) => f.initial !== undefined).map((f) => [f.key, f.initial!])));
  for (const control of controls.values()) control.addEventListener('change', refreshVisibility);

  return {
    element,
    values,
    set,
    validate() {
      const current = values();
      for (const field of fields) {
        if (!field.required || wrappers.get(field.key)!.hidden) continue;
        const v = current[field.key];
        if (v === '' || (typeof v === 'string' && v.trim() === '')) return `Enter ${field.label}.`;
      }
      return '';
    },
    control(key) {
      const control = controls.get(key);
      if (!control) throw new Error(`The form has no field ${key}.`);
      return control;
    },
    focusFirst() {
      for (const field of fields) {
        if (!wrappers.get(field.key)!.hidden) {
          controls.get(field.key)!.focus();
          return;
        }
      }
    },
  };
}
