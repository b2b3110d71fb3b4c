// Forms built from field descriptors: the connector forms, the transformation forms and the
// connection fields are lists of descriptors, and this one builder turns a list into labelled
// controls, reads the values back, shows each field only while its conditions hold and checks
// the required ones.

import { h } from './dom';

export type FieldType = 'text' | 'password' | 'number' | 'select' | 'checkbox' | 'textarea' | 'file' | 'pairs' | 'headers';

export interface FieldOption {
  value: string;
  label: string;
}

// A condition on another field's value, compared as text; a list of values means any of them.
export interface ShowWhen {
  key: string;
  value: string | string[];
}

export interface FieldDescriptor {
  key: string;
  label: string;
  type?: FieldType;
  default?: FormValue;
  placeholder?: string;
  options?: FieldOption[];
  // Never filled from values passed in (set); password and file fields are secret anyway.
  secret?: boolean;
  required?: boolean;
  // "url" for address fields.
  input?: 'url';
  // File types a file field offers.
  accept?: string;
  // Every condition must hold for the field to show; hidden fields are left out of the values.
  showWhen?: ShowWhen[];
  // Rows of name and value (pairs, headers).
  addLabel?: string;
  nameLabel?: string;
  valueLabel?: string;
  hint?: string;
  min?: number;
  max?: number;
  autocomplete?: string;
}

export interface Pair {
  key: string;
  value: string;
}

export type FormValue = string | number | boolean | Pair[];
export type FormValues = Record<string, FormValue>;

export interface Form {
  element: HTMLElement;
  // The values of the fields that show: text as typed, numbers as numbers ('' when empty),
  // checkboxes as booleans, pairs and headers as rows, a file as its text.
  values(): FormValues;
  set(values: Partial<FormValues>): void;
  // The first missing required field as a sentence, or '' when complete.
  validate(): string;
  // The field's control (for pairs and headers, the rows' container).
  control(key: string): HTMLElement;
  focusFirst(): void;
}

export const isSecret = (field: FieldDescriptor): boolean => field.secret === true || field.type === 'password' || field.type === 'file';

export function conditionsHold(field: FieldDescriptor, values: Record<string, unknown>): boolean {
  return (field.showWhen ?? []).every((c) => {
    const actual = String(values[c.key] ?? '');
    return Array.isArray(c.value) ? c.value.includes(actual) : c.value === actual;
  });
}

interface Built {
  field: FieldDescriptor;
  row: HTMLElement;
  control: HTMLElement;
  read(): FormValue;
  write(value: FormValue): void;
  focus(): void;
}

function pairRows(field: FieldDescriptor, id: string, onChange: () => void): Omit<Built, 'field' | 'row'> {
  const rows = h('div', { class: 'pair-rows', id });
  const addRow = (pair: Pair = { key: '', value: '' }) => {
    const n = rows.children.length + 1;
    const name = h('input', { type: 'text', value: pair.key, placeholder: field.nameLabel ?? 'Name', attrs: { 'aria-label': `${field.nameLabel ?? 'Name'} ${n}` } });
    const value = h('input', { type: 'text', value: pair.value, placeholder: field.valueLabel ?? 'Value', attrs: { 'aria-label': `${field.valueLabel ?? 'Value'} ${n}` } });
    const row = h('div', { class: 'pair-row' }, name, value);
    const remove = h('button', {
      type: 'button',
      class: 'btn btn-icon',
      text: '×',
      attrs: { 'aria-label': `Remove ${field.nameLabel ?? 'row'} ${n}` },
      on: {
        click: () => {
          row.remove();
          // Always at least one row.
          if (rows.children.length === 0) addRow();
          onChange();
        },
      },
    });
    row.append(remove);
    rows.append(row);
  };
  const read = (): Pair[] =>
    Array.from(rows.children).map((row) => {
      const [name, value] = Array.from(row.querySelectorAll('input'));
      return { key: name.value, value: value.value };
    });
  const write = (value: FormValue) => {
    rows.replaceChildren();
    const pairs = Array.isArray(value) ? value : [];
    for (const pair of pairs) addRow(pair);
    if (pairs.length === 0) addRow();
  };
  write([]);
  const add = h('button', { type: 'button', class: 'btn btn-link', text: field.addLabel ?? 'Add', on: { click: () => addRow() } });
  const control = h('div', { class: 'pairs' }, rows, add);
  return { control, read, write, focus: () => rows.querySelector('input')?.focus() };
}

export function buildForm(fields: FieldDescriptor[], options: { idPrefix: string; class?: string } = { idPrefix: 'form' }): Form {
  const built: Built[] = [];
  let refresh = () => undefined as void;

  for (const field of fields) {
    const id = `${options.idPrefix}-${field.key.replace(/[^a-zA-Z0-9]+/g, '-').toLowerCase()}`;
    const hintId = field.hint ? id + '-hint' : undefined;
    const type = field.type ?? 'text';
    let part: Omit<Built, 'field' | 'row'>;

    if (type === 'pairs' || type === 'headers') {
      part = pairRows(field, id, () => refresh());
    } else if (type === 'select') {
      const select = h('select', { id }, (field.options ?? []).map((o) => h('option', { value: o.value, text: o.label })));
      part = { control: select, read: () => select.value, write: (v) => (select.value = String(v)), focus: () => select.focus() };
    } else if (type === 'textarea') {
      const area = h('textarea', { id, rows: 4, spellcheck: false });
      part = { control: area, read: () => area.value, write: (v) => (area.value = String(v)), focus: () => area.focus() };
    } else if (type === 'file') {
      // The chosen file is read as text into the value.
      let text = '';
      const input = h('input', { id, type: 'file' });
      if (field.accept) input.accept = field.accept;
      input.addEventListener('change', () => {
        const file = input.files?.[0];
        if (file) void file.text().then((t) => (text = t));
        else text = '';
      });
      part = { control: input, read: () => text, write: (v) => (text = String(v)), focus: () => input.focus() };
    } else if (type === 'checkbox') {
      const box = h('input', { id, type: 'checkbox' });
      part = { control: box, read: () => box.checked, write: (v) => (box.checked = v === true), focus: () => box.focus() };
    } else {
      const inputType = type === 'password' ? 'password' : type === 'number' ? 'number' : field.input === 'url' ? 'url' : 'text';
      const input = h('input', { id, type: inputType, spellcheck: false, autocomplete: (field.autocomplete ?? 'off') as AutoFill });
      if (type === 'number') {
        input.min = String(field.min ?? 1);
        input.max = String(field.max ?? 65535);
      }
      part = {
        control: input,
        read: () => {
          if (type !== 'number') return input.value;
          const text = input.value.trim();
          const n = Number(text);
          return text === '' || !Number.isFinite(n) ? '' : n;
        },
        write: (v) => (input.value = String(v)),
        focus: () => input.focus(),
      };
    }

    const control = part.control;
    if (field.placeholder && (control instanceof HTMLInputElement || control instanceof HTMLTextAreaElement)) control.placeholder = field.placeholder;
    if (field.required) control.setAttribute('aria-required', 'true');
    if (hintId) control.setAttribute('aria-describedby', hintId);

    // Rows of inputs are a group named by the field's label; single controls get a <label for>.
    const grouped = type === 'pairs' || type === 'headers';
    const label = grouped
      ? h('span', { class: 'field-label', id: id + '-label', text: field.label })
      : h('label', { class: 'field-label', htmlFor: id, text: field.label });
    if (grouped) {
      control.setAttribute('role', 'group');
      control.setAttribute('aria-labelledby', id + '-label');
    }
    const hint = field.hint ? h('span', { class: 'field-hint', id: hintId, text: field.hint }) : null;
    const row = type === 'checkbox' ? h('div', { class: 'field field-check' }, control, label, hint) : h('div', { class: 'field' }, label, control, hint);
    built.push({ field, row, ...part });
  }

  const allValues = (): FormValues => Object.fromEntries(built.map((b) => [b.field.key, b.read()]));
  refresh = () => {
    const current = allValues();
    for (const b of built) b.row.hidden = !conditionsHold(b.field, current);
  };
  for (const b of built) {
    if (b.field.default !== undefined) b.write(b.field.default);
    b.control.addEventListener('change', refresh);
  }
  refresh();

  const element = h('div', { class: options.class ?? 'field-group' }, built.map((b) => b.row));
  const showing = () => built.filter((b) => !b.row.hidden);

  return {
    element,
    values: () => Object.fromEntries(showing().map((b) => [b.field.key, b.read()])),
    set(next) {
      for (const b of built) {
        if (!(b.field.key in next) || isSecret(b.field)) continue;
        b.write(next[b.field.key] as FormValue);
      }
      refresh();
    },
    validate() {
      for (const b of showing()) {
        if (!b.field.required) continue;
        const v = b.read();
        if (v === '' || (typeof v === 'string' && v.trim() === '')) return `Enter ${b.field.label}.`;
      }
      return '';
    },
    control(key) {
      const b = built.find((x) => x.field.key === key);
      if (!b) throw new Error(`The form has no field ${key}.`);
      return b.control;
    },
    focusFirst() {
      showing()[0]?.focus();
    },
  };
}
