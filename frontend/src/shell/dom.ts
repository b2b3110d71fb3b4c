// Small DOM helpers. Text from the server or the user only ever goes in as text: no helper here
// takes HTML.

import { errorText } from './errors';

export function byId<T extends HTMLElement = HTMLElement>(id: string): T {
  const el = document.getElementById(id);
  if (!el) throw new Error(`The page has no element #${id}.`);
  return el as T;
}

type Listener = (event: Event) => void;

// What `h` sets on a new element: DOM properties (id, className, hidden, disabled, value, type,
// tabIndex, ...), plus `attrs` (attributes such as aria-*, role, for), `dataset`, `text` and
// `on` (event listeners by event name).
export type Props<E extends HTMLElement> = Partial<Omit<E, 'style' | 'dataset' | 'children' | 'textContent' | 'innerHTML' | 'outerHTML'>> & {
  class?: string;
  text?: string;
  attrs?: Record<string, string | number | boolean | null | undefined>;
  dataset?: Record<string, string>;
  on?: Record<string, Listener>;
};

export type Child = Node | string | null | undefined | false;

export function h<K extends keyof HTMLElementTagNameMap>(
  tag: K,
  props: Props<HTMLElementTagNameMap[K]> = {},
  ...children: (Child | Child[])[]
): HTMLElementTagNameMap[K] {
  const el = document.createElement(tag);
  const { class: cls, text, attrs, dataset, on, ...properties } = props;
  if (cls) el.className = cls;
  for (const [name, value] of Object.entries(properties)) {
    (el as unknown as Record<string, unknown>)[name] = value;
  }
  for (const [name, value] of Object.entries(attrs ?? {})) {
    if (value === null || value === undefined || value === false) continue;
    el.setAttribute(name, value === true ? '' : String(value));
  }
  Object.assign(el.dataset, dataset ?? {});
  for (const [event, listener] of Object.entries(on ?? {})) el.addEventListener(event, listener);
  if (text !== undefined) el.textContent = text;
  for (const child of children.flat()) {
    if (child !== null && child !== undefined && child !== false) el.append(child);
  }
  return el;
}

// A Material Icons glyph, hidden from assistive technology (the control around it is named).
export function icon(name: string): HTMLSpanElement {
  return h('span', { class: 'material-icons', text: name, attrs: { 'aria-hidden': 'true' } });
}

export interface Column<R> {
  title: string;
  // The cell: a text, or a node built for the row.
  cell(row: R): string | Node;
  class?: string;
}

// A table of rows; an empty list shows the empty text in one full-width row.
export function table<R>(columns: Column<R>[], rows: R[], options: { caption?: string; empty?: string; class?: string } = {}): HTMLTableElement {
  const head = h('thead', {}, h('tr', {}, columns.map((c) => h('th', { attrs: { scope: 'col' }, class: c.class, text: c.title }))));
  const body = h(
    'tbody',
    {},
    rows.length === 0
      ? [h('tr', { class: 'table-empty' }, h('td', { colSpan: columns.length, text: options.empty ?? 'Nothing to show.' }))]
      : rows.map((row) => h('tr', {}, columns.map((c) => h('td', { class: c.class }, c.cell(row))))),
  );
  return h('table', { class: options.class ?? 'data-table' }, options.caption ? h('caption', { text: options.caption }) : null, head, body);
}

// Replaces the items of a list element with one item per entry.
export function fillList<T>(list: HTMLElement, items: T[], item: (entry: T) => Child | Child[], empty?: string): void {
  if (items.length === 0 && empty !== undefined) {
    list.replaceChildren(h('li', { class: 'list-empty', text: empty }));
    return;
  }
  list.replaceChildren(...items.map((entry) => h('li', {}, item(entry))));
}

// A message line: empty text hides and clears it, any other text shows it.
export function setLine(el: HTMLElement, text: string | null | undefined): void {
  const t = text ?? '';
  el.textContent = t;
  el.hidden = t === '';
}

// An error line shows a failure through the one error-text rule; a failure never hides it
// (an empty error still says that something went wrong). Clear a line with setLine(el, '').
export function setErrorLine(el: HTMLElement, err: unknown): void {
  el.classList.remove('is-positive');
  setLine(el, errorText(err));
}

// The same line used for a positive notice, in green.
export function setNotice(el: HTMLElement, text: string): void {
  el.classList.toggle('is-positive', text !== '');
  setLine(el, text);
}
