// File transfers as the page shows them: the program announces each upload or download of a file
// in "transfer" events (an id it assigns, bytes done and total, a smoothed rate). This module
// keeps the running transfer of each operation, turns an event into its texts, and mounts a
// progress bar with bytes, rate, time left and a Cancel button into a screen's progress area.

import { app, onTransfer } from '../bridge';
import type { TransferEvent } from '../records';
import { h } from './dom';

const running = new Map<string, TransferEvent>(); // by operation
const watchers = new Set<() => void>();

function notify(): void {
  for (const fn of [...watchers]) fn();
}

// Listens for the program's transfer events; called once at start-up.
export function wireTransfers(): void {
  onTransfer((event) => {
    if (event.state === 'running') running.set(event.operation, event);
    else if (running.get(event.operation)?.id === event.id) running.delete(event.operation);
    notify();
  });
}

// The running transfer of the first of `operations` that has one.
export function currentTransfer(operations: readonly string[]): TransferEvent | null {
  for (const op of operations) {
    const t = running.get(op);
    if (t) return t;
  }
  return null;
}

export function watchTransfers(fn: () => void): () => void {
  watchers.add(fn);
  return () => watchers.delete(fn);
}

// ---- texts -------------------------------------------------------------------------------

const UNITS = ['KB', 'MB', 'GB', 'TB'];

// "512 B", "4.5 KB", "12 MB", "1.9 GB": one decimal below 10 of a unit.
export function formatBytes(n: number): string {
  if (!Number.isFinite(n) || n < 1024) return `${Math.max(0, Math.round(n || 0))} B`;
  let value = n;
  let unit = -1;
  while (value >= 1024 && unit < UNITS.length - 1) {
    value /= 1024;
    unit++;
  }
  return `${value < 10 ? value.toFixed(1) : Math.round(value)} ${UNITS[unit]}`;
}

// "8 s", "2 min 5 s", "1 h 4 min".
export function formatDuration(seconds: number): string {
  const s = Math.max(1, Math.ceil(seconds));
  if (s < 60) return `${s} s`;
  if (s < 3600) return `${Math.floor(s / 60)} min${s % 60 ? ` ${s % 60} s` : ''}`;
  const m = Math.floor((s % 3600) / 60);
  return `${Math.floor(s / 3600)} h${m ? ` ${m} min` : ''}`;
}

// The share done, 0..1; null while the total is unknown.
export function transferShare(t: TransferEvent): number | null {
  if (t.total === null || t.total <= 0) return null;
  return Math.min(1, Math.max(0, t.done / t.total));
}

// Seconds left at the current rate; null when the total or the rate is unknown.
export function secondsLeft(t: TransferEvent): number | null {
  if (t.total === null || t.rate <= 0) return null;
  return Math.max(0, t.total - t.done) / t.rate;
}

// "12 MB of 40 MB · 2.1 MB/s · 14 s left"; parts that are not known are left out.
export function transferText(t: TransferEvent): string {
  const parts = [t.total !== null ? `${formatBytes(t.done)} of ${formatBytes(t.total)}` : formatBytes(t.done)];
  if (t.rate > 0) parts.push(`${formatBytes(t.rate)}/s`);
  const left = secondsLeft(t);
  if (left !== null && left >= 0.5) parts.push(`${formatDuration(left)} left`);
  return parts.join(' · ');
}

// "Uploading roads.gpkg" / "Downloading roads.gpkg".
export function transferTitle(t: TransferEvent): string {
  return `${t.direction === 'upload' ? 'Uploading' : 'Downloading'} ${t.name}`;
}

// ---- the bar ------------------------------------------------------------------------------

// Fills `slot` with the bar of `t` (ids `<prefix>-transfer-bar`, `-text`, `-cancel`), updating the
// one already there in place so that the keyboard focus on Cancel survives each event; empties it
// without a transfer.
export function renderTransfer(slot: HTMLElement, prefix: string, t: TransferEvent | null, withCancel = true): void {
  if (!t) {
    slot.replaceChildren();
    slot.hidden = true;
    return;
  }
  slot.hidden = false;
  let box = slot.querySelector<HTMLElement>('.transfer');
  if (!box || box.dataset.transfer !== t.id) {
    const cancel = withCancel
      ? h('button', {
          type: 'button',
          id: `${prefix}-transfer-cancel`,
          class: 'btn btn-secondary btn-small',
          text: 'Cancel',
          attrs: { 'aria-label': `Cancel ${t.direction === 'upload' ? 'upload' : 'download'} of ${t.name}` },
          on: {
            click: (e) => {
              const button = e.currentTarget as HTMLButtonElement;
              button.disabled = true;
              void app.CancelTransfer(t.id).catch(() => undefined);
            },
          },
        })
      : null;
    box = h(
      'div',
      { class: 'transfer', dataset: { transfer: t.id } },
      h('progress', { id: `${prefix}-transfer-bar`, class: 'transfer-bar', attrs: { 'aria-label': transferTitle(t) } }),
      h('span', { id: `${prefix}-transfer-text`, class: 'transfer-text' }),
      cancel,
    );
    slot.replaceChildren(box);
  }
  const bar = box.querySelector('progress')!;
  const share = transferShare(t);
  if (share === null) bar.removeAttribute('value');
  else {
    bar.max = 1;
    bar.value = share;
  }
  box.querySelector('.transfer-text')!.textContent = transferText(t);
}

// Keeps `slot` showing the running transfer of `operations` while `active()` holds. Returns the
// render function, for the screen to call when what `active` reads changes.
export function mountTransfer(slot: HTMLElement, prefix: string, operations: readonly string[], active: () => boolean, withCancel = true): () => void {
  const render = () => renderTransfer(slot, prefix, active() ? currentTransfer(operations) : null, withCancel);
  render();
  watchTransfers(render);
  return render;
}

