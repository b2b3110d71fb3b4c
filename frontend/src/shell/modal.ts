// Dialogs: at most one open at a time. A dialog traps Tab inside itself, closes on Escape and
// gives focus back to what had it before it opened.

import { h, icon } from './dom';
import type { Child } from './dom';

export interface DialogAction {
  label: string;
  kind?: 'primary' | 'secondary' | 'danger';
  // Returning false keeps the dialog open (for example after a failed save).
  run?(): void | boolean | Promise<void | boolean>;
}

export interface DialogOptions {
  id?: string;
  title: string;
  body: Child | Child[];
  actions?: DialogAction[];
  // Called once, however the dialog closes.
  onClose?(): void;
  // Where the dialog goes; the document body by default.
  parent?: HTMLElement;
}

export interface DialogHandle {
  element: HTMLElement;
  close(): void;
  readonly open: boolean;
}

let current: DialogHandle | null = null;
let counter = 0;

const FOCUSABLE = 'a[href], button:not([disabled]), input:not([disabled]):not([type="hidden"]), select:not([disabled]), textarea:not([disabled]), [tabindex]:not([tabindex="-1"])';

function focusables(root: HTMLElement): HTMLElement[] {
  return Array.from(root.querySelectorAll<HTMLElement>(FOCUSABLE)).filter((el) => !el.closest('[hidden]'));
}

export function openDialog(options: DialogOptions): DialogHandle {
  closeDialog();
  const titleId = `dialog-title-${++counter}`;
  const returnTo = document.activeElement instanceof HTMLElement ? document.activeElement : null;
  let open = true;

  const close = () => {
    if (!open) return;
    open = false;
    overlay.remove();
    if (current === handle) current = null;
    options.onClose?.();
    if (returnTo && returnTo.isConnected) returnTo.focus();
  };

  const buttons = (options.actions ?? []).map((action) =>
    h('button', {
      type: 'button',
      class: `btn ${action.kind === 'primary' ? 'btn-primary' : action.kind === 'danger' ? 'btn-danger' : 'btn-secondary'}`,
      text: action.label,
      on: {
        click: async () => {
          const keep = action.run ? await action.run() : undefined;
          if (keep !== false) close();
        },
      },
    }),
  );

  const dialog = h(
    'div',
    { class: 'dialog', id: options.id ?? '', attrs: { role: 'dialog', 'aria-modal': 'true', 'aria-labelledby': titleId } },
    h(
      'header',
      { class: 'dialog-header' },
      h('h2', { id: titleId, text: options.title }),
      h('button', { type: 'button', class: 'btn btn-icon', attrs: { 'aria-label': 'Close' }, on: { click: close } }, icon('close')),
    ),
    h('div', { class: 'dialog-body' }, options.body),
    buttons.length ? h('footer', { class: 'dialog-actions' }, buttons) : null,
  );
  const overlay = h('div', { class: 'dialog-overlay' }, dialog);

  dialog.addEventListener('keydown', (e) => {
    if (e.key === 'Escape') {
      e.preventDefault();
      close();
      return;
    }
    if (e.key !== 'Tab') return;
    const items = focusables(dialog);
    if (items.length === 0) return;
    const first = items[0];
    const last = items[items.length - 1];
    if (e.shiftKey && document.activeElement === first) {
      e.preventDefault();
      last.focus();
    } else if (!e.shiftKey && document.activeElement === last) {
      e.preventDefault();
      first.focus();
    }
  });

  (options.parent ?? document.body).append(overlay);
  const handle: DialogHandle = {
    element: dialog,
    close,
    get open() {
      return open;
    },
  };
  current = handle;
  // The first field (or button) takes focus; the close button only when nothing else can.
  const items = focusables(dialog);
  (items.find((el) => !el.classList.contains('btn-icon')) ?? items[0])?.focus();
  return handle;
}

// Closes the open dialog, if any.
export function closeDialog(): void {
  current?.close();
}

export function dialogOpen(): boolean {
  return current !== null;
}

export interface ConfirmOptions {
  title: string;
  message: string;
  confirmLabel: string;
  cancelLabel?: string;
  danger?: boolean;
}

// Asks a yes/no question; resolves true only when the confirm button was pressed.
export function confirmDialog(options: ConfirmOptions): Promise<boolean> {
  return new Promise((resolve) => {
    let answer = false;
    openDialog({
      title: options.title,
      body: h('p', { text: options.message }),
      actions: [
        { label: options.cancelLabel ?? 'Cancel', kind: 'secondary' },
        { label: options.confirmLabel, kind: options.danger ? 'danger' : 'primary', run: () => void (answer = true) },
      ],
      onClose: () => resolve(answer),
    });
  });
}
