// A text field with a list of suggestions: free text is allowed, the list only helps. Typing
// filters the list; Down opens it or moves down, Up moves up, Enter takes the highlighted
// suggestion, Escape closes; focus shows every suggestion; the "▾" button toggles the list.

import { h } from '../shell/dom';

export interface ComboOption {
  value: string;
  label: string;
}

export interface ComboOptions {
  id: string;
  label: string;
  value: string;
  placeholder: string;
  options: ComboOption[];
  // Every keystroke's text.
  onInput(text: string): void;
  // A suggestion taken from the list.
  onCommit(value: string): void;
}

export function combo(o: ComboOptions): HTMLElement {
  const listId = o.id + '-list';
  const input = h('input', {
    id: o.id,
    type: 'text',
    value: o.value,
    placeholder: o.placeholder,
    autocomplete: 'off',
    spellcheck: false,
    attrs: { role: 'combobox', 'aria-autocomplete': 'list', 'aria-expanded': 'false', 'aria-controls': listId },
  });
  const list = h('ul', { id: listId, class: 'combo-list', hidden: true, attrs: { role: 'listbox', 'aria-label': o.label } });
  let shown: ComboOption[] = [];
  let active = -1;

  const close = () => {
    list.hidden = true;
    active = -1;
    input.setAttribute('aria-expanded', 'false');
    input.removeAttribute('aria-activedescendant');
  };
  const take = (option: ComboOption) => {
    input.value = option.value;
    close();
    o.onCommit(option.value);
  };
  const draw = () => {
    list.replaceChildren(
      ...shown.map((option, i) =>
        h('li', {
          id: `${listId}-${i}`,
          class: i === active ? 'combo-option is-active' : 'combo-option',
          text: option.label,
          attrs: { role: 'option', 'aria-selected': String(i === active), 'data-value': option.value },
          // Taking the option before the field loses focus.
          on: { mousedown: (e: Event) => e.preventDefault(), click: () => take(option) },
        }),
      ),
    );
    if (active >= 0) input.setAttribute('aria-activedescendant', `${listId}-${active}`);
    else input.removeAttribute('aria-activedescendant');
  };
  const open = (filter: string) => {
    const f = filter.trim().toLowerCase();
    shown = o.options.filter((opt) => f === '' || opt.value.toLowerCase().includes(f) || opt.label.toLowerCase().includes(f));
    active = -1;
    list.hidden = shown.length === 0;
    input.setAttribute('aria-expanded', String(!list.hidden));
    draw();
  };

  input.addEventListener('input', () => {
    o.onInput(input.value);
    open(input.value);
  });
  input.addEventListener('focus', () => open(''));
  input.addEventListener('keydown', (e) => {
    if (e.key === 'ArrowDown') {
      e.preventDefault();
      if (list.hidden) open('');
      else if (shown.length) active = (active + 1) % shown.length;
      draw();
    } else if (e.key === 'ArrowUp') {
      e.preventDefault();
      if (!list.hidden && shown.length) active = active <= 0 ? shown.length - 1 : active - 1;
      draw();
    } else if (e.key === 'Enter' && !list.hidden && active >= 0) {
      e.preventDefault();
      take(shown[active]);
    } else if (e.key === 'Escape' && !list.hidden) {
      e.preventDefault();
      e.stopPropagation();
      close();
    }
  });
  const wrap = h('div', { class: 'combo' });
  input.addEventListener('blur', () => {
    setTimeout(() => {
      if (!wrap.contains(document.activeElement)) close();
    }, 120);
  });
  const toggle = h('button', {
    type: 'button',
    class: 'btn btn-icon combo-toggle',
    text: '▾',
    tabIndex: -1,
    attrs: { 'aria-label': 'Show ' + o.label.toLowerCase() },
    on: {
      mousedown: (e: Event) => e.preventDefault(),
      click: () => {
        if (list.hidden) {
          input.focus();
          open('');
        } else close();
      },
    },
  });
  wrap.append(h('div', { class: 'input-row' }, input, toggle), list);
  return wrap;
}
