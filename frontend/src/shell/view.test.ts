import { beforeEach, describe, expect, it } from 'vitest';
import { h, setErrorLine, setNotice, table } from './dom';
import { buildForm } from './form';
import { closeDialog, confirmDialog, dialogOpen, openDialog } from './modal';

beforeEach(() => {
  closeDialog();
  document.body.replaceChildren();
});

describe('element helpers', () => {
  it('sets properties, attributes and listeners, and takes text as text only', () => {
    let clicks = 0;
    const b = h('button', { type: 'button', disabled: true, attrs: { 'aria-label': 'Remove' }, on: { click: () => clicks++ } }, '<b>x</b>');
    expect(b.disabled).toBe(true);
    expect(b.getAttribute('aria-label')).toBe('Remove');
    expect(b.querySelector('b')).toBeNull();
    expect(b.textContent).toBe('<b>x</b>');
    b.disabled = false;
    b.click();
    expect(clicks).toBe(1);
  });

  it('builds a table with header cells, and one row saying so when empty', () => {
    const cols = [{ title: 'Name', cell: (r: { n: string }) => r.n }];
    expect(table(cols, [{ n: 'a' }, { n: 'b' }]).querySelectorAll('tbody tr').length).toBe(2);
    const empty = table(cols, [], { empty: 'No Jobs yet.' });
    expect(empty.querySelector('th')!.getAttribute('scope')).toBe('col');
    expect(empty.querySelector('tbody')!.textContent).toBe('No Jobs yet.');
  });

  it('message lines: a failure always shows, a notice shows in green on the same line', () => {
    const line = h('p', { hidden: true });
    setErrorLine(line, undefined);
    expect([line.hidden, line.textContent]).toEqual([false, 'Something went wrong.']);
    setNotice(line, 'Job saved.');
    expect([line.textContent, line.classList.contains('is-positive')]).toEqual(['Job saved.', true]);
    setErrorLine(line, 'Nope.');
    expect(line.classList.contains('is-positive')).toBe(false);
  });
});

describe('forms from field descriptors', () => {
  const form = () =>
    buildForm(
      [
        { key: 'host', label: 'Host', required: true },
        { key: 'port', label: 'Port', kind: 'number', initial: 5432 },
        { key: 'ssl', label: 'Use TLS', kind: 'checkbox' },
        { key: 'mode', label: 'Mode', kind: 'select', options: [{ value: 'a', label: 'A' }, { value: 'b', label: 'B' }] },
        { key: 'ca', label: 'CA file', required: true, visibleWhen: (v) => v.ssl === true },
        { key: 'password', label: 'Password', kind: 'password', secret: true },
      ],
      { idPrefix: 'src' },
    );

  it('labels every control and reads typed values back', () => {
    const f = form();
    document.body.append(f.element);
    for (const control of f.element.querySelectorAll('input, select')) {
      expect(f.element.querySelector(`label[for="${control.id}"]`)).not.toBeNull();
    }
    f.set({ host: 'db', ssl: true, mode: 'b', password: 'never-filled' });
    expect(f.values()).toEqual({ host: 'db', port: 5432, ssl: true, mode: 'b', ca: '', password: '' });
  });

  it('checks required fields that are visible only', () => {
    const f = form();
    expect(f.validate()).toBe('Enter Host.');
    f.set({ host: 'db' });
    expect(f.validate()).toBe('');
    f.set({ ssl: true });
    expect(f.validate()).toBe('Enter CA file.');
  });
});

describe('dialogs', () => {
  it('keeps at most one open, traps Tab, closes on Escape and gives focus back', () => {
    const opener = h('button', { text: 'Open' });
    document.body.append(opener);
    opener.focus();
    const first = openDialog({ title: 'One', body: 'a' });
    const second = openDialog({ title: 'Two', body: h('input', { id: 'name' }), actions: [{ label: 'Save', kind: 'primary' }] });
    expect(first.open).toBe(false);
    expect(document.querySelectorAll('[role="dialog"]').length).toBe(1);
    expect(document.activeElement?.id).toBe('name');

    const save = second.element.querySelector<HTMLButtonElement>('.btn-primary')!;
    save.focus();
    const tab = new KeyboardEvent('keydown', { key: 'Tab', bubbles: true, cancelable: true });
    save.dispatchEvent(tab);
    expect(tab.defaultPrevented).toBe(true);

    second.element.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape', bubbles: true }));
    expect(dialogOpen()).toBe(false);
    expect(document.activeElement).toBe(opener);
  });

  it('confirm answers true only for its confirm button', async () => {
    const no = confirmDialog({ title: 'Delete Job', message: 'Delete it?', confirmLabel: 'Delete', danger: true });
    closeDialog();
    expect(await no).toBe(false);
    const yes = confirmDialog({ title: 'Delete Job', message: 'Delete it?', confirmLabel: 'Delete', danger: true });
    document.querySelector<HTMLButtonElement>('.btn-danger')!.click();
    expect(await yes).toBe(true);
  });
});
