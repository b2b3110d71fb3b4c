// Small DOM helpers. Text from the server or the user only ever goes in as text.

import { errorText } from './errors';

export function byId<T extends HTMLElement = HTMLElement>(id: string): T {
  const el = document.getElementById(id);
  if (!el) throw new Error(`The page has no element #${id}.`);
  return el as T;
}

export function h<K extends keyof HTMLElementTagNameMap>(
  tag: K,
  attrs: Record<string, string> = {},
  ...children: (Node | string)[]
): HTMLElementTagNameMap[K] {
  const el = document.createElement(tag);
  for (const [name, value] of Object.entries(attrs)) {
    if (name === 'class') el.className = value;
    else el.setAttribute(name, value);
  }
  el.append(...children);
  return el;
}

// A message line: empty text hides and clears it, any other text shows it.
export function setLine(el: HTMLElement, text: string | null | undefined): void {
  const t = text ?? '';
  el.textContent = t;
  el.hidden = t === '';
}

// An error line shows a failure through the one error-text rule.
export function setErrorLine(el: HTMLElement, err: unknown): void {
  setLine(el, err === null || err === undefined || err === '' ? '' : errorText(err));
}
