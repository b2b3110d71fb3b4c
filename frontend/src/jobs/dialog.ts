// The Job dialogs: "Save as Job" / "Save changes" for a pipeline on the canvas and "Edit Job" for
// Jobs the canvas cannot show. Both host the schedule editor; a synchronization Job shows its
// interval in minutes instead.

import { app } from '../bridge';
import type { JobSchedule } from '../records';
import { h, setErrorLine, setLine } from '../shell/dom';
import { errorText } from '../shell/errors';
import { openDialog } from '../shell/modal';
import type { DialogHandle } from '../shell/modal';
import { mount, MSG_CHECK_FAILED } from './schedule-editor';
import type { ScheduleEditor } from './schedule-editor';

export const MSG_FINISH_SCHEDULE = 'Finish the schedule before saving.';
export const NEW_JOB_HINT = 'New Jobs stay off until you enable automatic execution. Manual Jobs run from Run Now.';

export interface JobDialogValues {
  name: string;
  // The schedule editor; null for a synchronization Job.
  editor: ScheduleEditor | null;
  // The dialog's own "Enable schedule" checkbox (synchronization Jobs).
  enabledBox: boolean;
  // "Interval (minutes)" of a synchronization Job; 0 when empty or not a number.
  interval: number;
}

export interface JobDialogOptions {
  title: string;
  saveLabel: string;
  name: string;
  schedule: Partial<JobSchedule> | null;
  enabled: boolean;
  editing: boolean;
  // Synchronization Jobs: no schedule editor, an interval field and the enable checkbox.
  syncInterval?: number;
  // Resolves with an error text to show (the dialog stays open), or '' to close it.
  save(values: JobDialogValues): Promise<string>;
}

// The schedule editor's calls to the program, as the editor expects them.
export const editorCalls = {
  preview: async (schedule: JobSchedule, enabled: boolean) => {
    try {
      return await app.PreviewSchedule(schedule as unknown as Record<string, unknown>, enabled);
    } catch (err) {
      throw new Error(errorText(err) || MSG_CHECK_FAILED);
    }
  },
  timezones: async (search: string) => {
    if (!window.bridge) return ['UTC'];
    return app.ListTimezones(search ?? '');
  },
};

export interface JobDialog {
  handle: DialogHandle;
  editor: ScheduleEditor | null;
}

export function openJobDialog(options: JobDialogOptions): JobDialog {
  const error = h('p', { id: 'pd-job-error', class: 'line line-error', hidden: true, attrs: { role: 'alert' } });
  const name = h('input', { id: 'pd-job-name', type: 'text', value: options.name, placeholder: 'Neighborhoods Import', autocomplete: 'off', spellcheck: false });
  const area = h('div', { id: 'pd-schedule-form', class: 'pd-schedule-form' });
  const sync = options.syncInterval !== undefined;
  const enabledBox = h('input', { id: 'pd-job-enabled', type: 'checkbox', checked: options.enabled });
  const interval = h('input', { id: 'pd-job-interval', type: 'number', min: '1', max: '1440', value: String(options.syncInterval ?? 5) });
  let saving = false;
  let valid = true;
  let saveButton: HTMLButtonElement | null = null;
  const syncButton = () => {
    if (saveButton) saveButton.disabled = saving || (!sync && !valid);
  };

  const body = [
    error,
    h('div', { class: 'field' }, h('label', { class: 'field-label', htmlFor: 'pd-job-name', text: 'Job name' }), name),
    sync
      ? h('div', { class: 'field' }, h('label', { class: 'field-label', htmlFor: 'pd-job-interval', text: 'Interval (minutes)' }), interval)
      : area,
    sync ? h('div', { class: 'field field-check' }, enabledBox, h('label', { class: 'field-label', htmlFor: 'pd-job-enabled', text: 'Enable schedule' })) : null,
    options.editing ? null : h('p', { class: 'note', id: 'pd-job-hint', text: NEW_JOB_HINT }),
  ];

  let editor: ScheduleEditor | null = null;
  const handle = openDialog({
    id: 'pd-job-dialog',
    title: options.title,
    body: h('div', { class: 'field-group' }, body),
    actions: [
      { label: 'Cancel', kind: 'secondary' },
      {
        label: options.saveLabel,
        kind: 'primary',
        run: async () => {
          if (saving) return false;
          setLine(error, '');
          saving = true;
          syncButton();
          try {
            const n = Number(interval.value);
            const problem = await options.save({ name: name.value, editor, enabledBox: enabledBox.checked, interval: Number.isFinite(n) ? Math.trunc(n) : 0 });
            if (problem) {
              setErrorLine(error, problem);
              return false;
            }
            return true;
          } finally {
            saving = false;
            syncButton();
          }
        },
      },
    ],
  });
  saveButton = handle.element.querySelector<HTMLButtonElement>('.dialog-actions .btn-primary');
  if (saveButton) saveButton.id = 'pd-job-save';
  if (!sync) {
    editor = mount(area, {
      prefix: 'pd-job',
      timezone: 'UTC',
      enabled: false,
      onState: (state) => {
        valid = state.valid;
        syncButton();
      },
      preview: editorCalls.preview,
      timezones: editorCalls.timezones,
    });
    editor.setMode('convert');
    editor.fill(options.schedule ?? { kind: 'manual', timezone: 'UTC', minute: 0 }, { enabled: options.enabled, editing: options.editing });
  }
  syncButton();
  name.focus();
  return { handle, editor };
}
