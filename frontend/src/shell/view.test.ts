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
        { key: 'port', label: 'Port', type: 'number', default: 5432 },
        { key: 'ssl', label: 'Use TLS', type: 'checkbox' },
        { key: 'auth', label: 'Authentication', type: 'select', default: 'none', options: [{ value: 'none', label: 'None' }, { value: 'bearer', label: 'Bearer Token' }] },
        { key: 'token', label: 'Token', secret: true, required: true, showWhen: [{ key: 'auth', value: 'bearer' }] },
        { key: 'ca', label: 'CA file', type: 'file', showWhen: [{ key: 'ssl', value: 'true' }] },
        { key: 'headers', label: 'Headers', type: 'headers', addLabel: 'Add header', nameLabel: 'Header', valueLabel: 'Value' },
      ],
      { idPrefix: 'src' },
    );

  it('names every control and reads typed values back, secrets never filled in', () => {
    const f = form();
    document.body.append(f.element);
    for (const control of f.element.querySelectorAll('input, select')) {
      const named = control.getAttribute('aria-label') || f.element.querySelector(`label[for="${control.id}"]`);
      expect(named, control.outerHTML).toBeTruthy();
    }
    f.set({ host: 'db', port: 6543, auth: 'bearer', token: 'never-filled', headers: [{ key: 'X-Key', value: '1' }] });
    expect(f.values()).toEqual({ host: 'db', port: 6543, ssl: false, auth: 'bearer', token: '', headers: [{ key: 'X-Key', value: '1' }] });
  });

  it('shows a field only while its conditions hold, and checks the required fields that show', () => {
    const f = form();
    expect(f.values()).not.toHaveProperty('token');
    expect(f.validate()).toBe('Enter Host.');
    f.set({ host: 'db' });
    expect(f.validate()).toBe('');
    (f.control('auth') as HTMLSelectElement).value = 'bearer';
    f.control('auth').dispatchEvent(new Event('change'));
    expect(f.validate()).toBe('Enter Token.');
  });

  it('keeps at least one row of pairs and adds rows on request', () => {
    const f = form();
    const rows = () => f.control('headers').querySelectorAll('.pair-row').length;
    expect(rows()).toBe(1);
    f.control('headers').querySelector<HTMLButtonElement>('.pair-row button')!.click();
    expect(rows()).toBe(1);
    f.control('headers').querySelector<HTMLButtonElement>('.btn-link')!.click();
    expect(rows()).toBe(2);
    expect(f.values().headers).toEqual([{ key: '', value: '' }, { key: '', value: '' }]);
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
