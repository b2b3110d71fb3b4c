// The schedule editor of the Job dialogs: a kind selector with the inputs of each kind, a time
// zone from the server's list, the next run times from the server's preview and the checkbox for
// automatic execution. It reads and writes `JobSchedule` records and checks them before saving.

import type { JobSchedule, JsonObject } from '../records';
import { h } from '../shell/dom';
import { errorText } from '../shell/errors';

export interface ScheduleState {
  valid: boolean;
  kind: string;
  enabled: boolean;
  error: string;
}

export interface ScheduleEditorOptions {
  prefix?: string;
  timezone?: string;
  enabled?: boolean;
  onState?(state: ScheduleState): void;
  preview?(schedule: JobSchedule, enabled: boolean): Promise<JsonObject>;
  timezones?(search: string): Promise<string[]>;
}

export interface ScheduleEditor {
  element: HTMLElement;
  setMode(mode: string): void;
  fill(schedule: Partial<JobSchedule> | null | undefined, options: { enabled: boolean; editing: boolean }): void;
  read(): JobSchedule;
  valid(): boolean;
  enabled(): boolean;
  // Resolves once the time zones and the preview asked for so far have been answered.
  settled(): Promise<void>;
}

export const KINDS: [string, string][] = [
  ['manual', 'Manual (Run Now only)'],
  ['interval', 'Every few minutes'],
  ['hourly', 'Hourly'],
  ['daily', 'Daily'],
  ['weekly', 'Weekly'],
  ['monthly', 'Monthly'],
  ['cron', 'Cron expression'],
];

export const WEEKDAYS = ['monday', 'tuesday', 'wednesday', 'thursday', 'friday', 'saturday', 'sunday'];

export const CRON_EXAMPLES: [string, string][] = [
  ['*/15 * * * *', 'every 15 minutes'],
  ['0 6 * * 1-5', '6:00 on weekdays'],
  ['30 2 1 * *', '2:30 on the first of the month'],
  ['0 */4 * * *', 'every 4 hours'],
];

export const MSG_CHECK_FAILED = 'The schedule could not be checked.';

const PREVIEW_DELAY_MS = 250;

const int = (text: string): number | null => (/^\s*\d+\s*$/.test(text) ? Number(text) : null);
const inRange = (n: number | null, lo: number, hi: number): n is number => n !== null && n >= lo && n <= hi;

function parseTime(text: string): { hour: number; minute: number } | null {
  const m = /^(\d{1,2}):(\d{2})$/.exec(text.trim());
  if (!m) return null;
  const hour = Number(m[1]);
  const minute = Number(m[2]);
  return hour <= 23 && minute <= 59 ? { hour, minute } : null;
}

const pad = (n: number): string => String(n).padStart(2, '0');

// The user's own time zone, when the platform knows it.
export function localZone(): string {
  try {
    return Intl.DateTimeFormat().resolvedOptions().timeZone || 'UTC';
  } catch {
    return 'UTC';
  }
}

// A run time in the schedule's zone, e.g. "Tue, Mar 4, 2:30 AM GMT+1".
export function runTimeText(iso: string, zone: string): string {
  const d = new Date(iso);
  if (Number.isNaN(d.getTime())) return iso;
  const parts: Intl.DateTimeFormatOptions = { weekday: 'short', month: 'short', day: 'numeric', hour: 'numeric', minute: '2-digit', timeZoneName: 'short' };
  try {
    return d.toLocaleString(undefined, { ...parts, timeZone: zone });
  } catch {
    return d.toLocaleString(undefined, parts);
  }
}

// The next run times a preview answer lists (`next_runs`, or `runs`), as texts.
export function previewRuns(answer: JsonObject | null | undefined): string[] {
  const list = answer?.next_runs ?? answer?.runs;
  return Array.isArray(list) ? list.filter((x): x is string => typeof x === 'string') : [];
}

export function mount(container: HTMLElement, options: ScheduleEditorOptions = {}): ScheduleEditor {
  const p = options.prefix ?? 'pd-job';
  let zones: string[] = [];
  let serverProblem = '';
  let previewTimer: ReturnType<typeof setTimeout> | null = null;
  let previewCount = 0;
  let pending: Promise<void> = Promise.resolve();
  let filledZone = options.timezone ?? 'UTC';

  const field = (id: string, label: string, control: HTMLElement, extra?: HTMLElement) =>
    h('div', { class: 'field sched-inline' }, h('label', { class: 'field-label', htmlFor: id, text: label }), control, extra ?? null);

  const kind = h('select', { id: `${p}-kind` }, KINDS.map(([value, label]) => h('option', { value, text: label })));
  const interval = h('input', { id: `${p}-interval`, type: 'number', min: '1', max: '1440', value: '15', class: 'sched-number' });
  const hours = h('input', { id: `${p}-hours`, type: 'number', min: '1', max: '23', value: '1', class: 'sched-number' });
  const minute = h('input', { id: `${p}-minute`, type: 'number', min: '0', max: '59', value: '0', class: 'sched-number' });
  const time = h('input', { id: `${p}-time`, type: 'time', value: '02:00', class: 'sched-time' });
  const day = h('input', { id: `${p}-day`, type: 'number', min: '1', max: '31', value: '1', class: 'sched-number' });
  const cron = h('input', { id: `${p}-cron`, type: 'text', class: 'sched-cron', spellcheck: false, placeholder: '*/15 * * * *', autocomplete: 'off' });
  const zone = h('select', { id: `${p}-timezone` }, h('option', { value: filledZone, text: filledZone }));
  const auto = h('input', { id: `${p}-auto`, type: 'checkbox', checked: options.enabled === true });

  const pills = WEEKDAYS.map((d) =>
    h('button', {
      type: 'button',
      class: 'sched-pill',
      text: d.slice(0, 3).replace(/^./, (c) => c.toUpperCase()),
      dataset: { day: d },
      attrs: { 'aria-pressed': 'false', 'aria-label': d.replace(/^./, (c) => c.toUpperCase()) },
      on: {
        click: (e) => {
          const b = e.currentTarget as HTMLElement;
          b.setAttribute('aria-pressed', String(b.getAttribute('aria-pressed') !== 'true'));
          changed();
        },
      },
    }),
  );

  const examples = h(
    'details',
    { class: 'sched-cron-help' },
    h('summary', { text: 'Examples' }),
    h(
      'ul',
      {},
      CRON_EXAMPLES.map(([expr, meaning]) =>
        h(
          'li',
          {},
          h('button', {
            type: 'button',
            class: 'btn btn-link sched-example',
            text: expr,
            attrs: { 'aria-label': `Use ${expr} (${meaning})` },
            on: {
              click: () => {
                cron.value = expr;
                changed();
              },
            },
          }),
          h('span', { class: 'muted', text: ' ' + meaning }),
        ),
      ),
    ),
    h('p', { class: 'muted', text: 'Five fields: minute, hour, day of month, month, day of week.' }),
  );

  const parts: Record<string, HTMLElement> = {
    interval: field(`${p}-interval`, 'Every (minutes)', interval),
    hours: field(`${p}-hours`, 'Every (hours)', hours),
    minute: field(`${p}-minute`, 'Minute past the hour', minute),
    time: field(`${p}-time`, 'Time', time),
    days: h('div', { class: 'field' }, h('span', { class: 'field-label', id: `${p}-days-label`, text: 'Days' }), h('div', { class: 'sched-days', attrs: { role: 'group', 'aria-labelledby': `${p}-days-label` } }, pills)),
    day: field(`${p}-day`, 'Day of month', day),
    cron: h('div', { class: 'field sched-wide' }, h('label', { class: 'field-label', htmlFor: `${p}-cron`, text: 'Cron expression' }), cron, examples),
  };
  const SHOWN: Record<string, string[]> = {
    manual: [],
    interval: ['interval'],
    hourly: ['hours', 'minute'],
    daily: ['time'],
    weekly: ['days', 'time'],
    monthly: ['day', 'time'],
    cron: ['cron'],
  };

  const zoneNote = h('p', { class: 'sched-note muted', id: `${p}-zone-note` });
  const loading = h('p', { class: 'sched-loading muted', id: `${p}-loading`, text: 'Checking the schedule…', hidden: true });
  const summary = h('p', { class: 'sched-summary', id: `${p}-summary` });
  const runs = h('ol', { class: 'sched-runs', id: `${p}-runs` });
  const upcoming = h('section', { class: 'sched-upcoming', attrs: { 'aria-labelledby': `${p}-upcoming-title` } }, h('h4', { id: `${p}-upcoming-title`, text: 'Upcoming runs' }), loading, summary, runs);
  const error = h('p', { class: 'sched-error', id: `${p}-schedule-error`, hidden: true, attrs: { role: 'alert' } });
  const autoLabel = h('label', { class: 'field-label', htmlFor: `${p}-auto`, text: 'Run automatically on this schedule' });
  const autoRow = h('div', { class: 'field field-check sched-enable' }, auto, autoLabel);

  const inputs = h('div', { class: 'sched-block sched-inputs' }, Object.values(parts));
  const element = h(
    'div',
    { class: 'sched-editor' },
    h('div', { class: 'sched-block sched-head' }, field(`${p}-kind`, 'Repeat', kind), field(`${p}-timezone`, 'Time zone', zone)),
    inputs,
    zoneNote,
    error,
    autoRow,
    upcoming,
  );
  container.replaceChildren(element);

  const pressedDays = () => pills.filter((b) => b.getAttribute('aria-pressed') === 'true').map((b) => b.dataset.day!);

  // The first problem of the inputs, or ''.
  function localProblem(): string {
    switch (kind.value) {
      case 'interval':
        return inRange(int(interval.value), 1, 1440) ? '' : 'Enter an interval from 1 to 1440 minutes.';
      case 'hourly':
        if (!inRange(int(hours.value), 1, 23)) return 'Enter a number of hours from 1 to 23.';
        return inRange(int(minute.value), 0, 59) ? '' : 'Enter a minute from 0 to 59.';
      case 'daily':
      case 'weekly':
      case 'monthly':
        if (kind.value === 'weekly' && pressedDays().length === 0) return 'Choose at least one day.';
        if (kind.value === 'monthly' && !inRange(int(day.value), 1, 31)) return 'Enter a day of the month from 1 to 31.';
        return parseTime(time.value) ? '' : 'Enter a time.';
      case 'cron':
        return cron.value.trim().split(/\s+/).filter(Boolean).length === 5 ? '' : 'Enter a cron expression of five fields.';
      default:
        return '';
    }
  }

  function read(): JobSchedule {
    const k = kind.value;
    const base: JobSchedule = { kind: k, timezone: zone.value || 'UTC', minute: 0 };
    const t = parseTime(time.value) ?? { hour: 0, minute: 0 };
    switch (k) {
      case 'interval':
        return { ...base, interval: int(interval.value) ?? 0 };
      case 'hourly': {
        const n = int(hours.value) ?? 1;
        return n > 1 ? { ...base, minute: int(minute.value) ?? 0, interval: n } : { ...base, minute: int(minute.value) ?? 0 };
      }
      case 'daily':
        return { ...base, hour: t.hour, minute: t.minute };
      case 'weekly':
        return { ...base, hour: t.hour, minute: t.minute, weekdays: pressedDays() };
      case 'monthly':
        return { ...base, hour: t.hour, minute: t.minute, day_of_month: int(day.value) ?? 0 };
      case 'cron':
        return { ...base, cron: cron.value.trim().split(/\s+/).join(' ') };
      default:
        return base;
    }
  }

  const isValid = () => localProblem() === '' && serverProblem === '';
  const isEnabled = () => kind.value !== 'manual' && auto.checked;

  function report(): void {
    const problem = localProblem() || serverProblem;
    error.textContent = problem;
    error.hidden = problem === '';
    options.onState?.({ valid: problem === '', kind: kind.value, enabled: isEnabled(), error: problem });
  }

  function showKind(): void {
    const shown = SHOWN[kind.value] ?? [];
    for (const [name, part] of Object.entries(parts)) part.hidden = !shown.includes(name);
    inputs.hidden = shown.length === 0;
    autoRow.hidden = kind.value === 'manual';
    zoneNote.textContent = kind.value === 'manual' ? 'Manual Jobs run only from Run Now.' : `Run times are shown in ${zone.value || 'UTC'}.`;
  }

  function showRuns(list: string[], text: string): void {
    summary.textContent = text;
    runs.replaceChildren(...list.map((iso) => h('li', { text: runTimeText(iso, zone.value || 'UTC') })));
  }

  function schedulePreview(): void {
    if (previewTimer) clearTimeout(previewTimer);
    const mine = ++previewCount;
    if (kind.value === 'manual') {
      loading.hidden = true;
      showRuns([], 'Runs only when started with Run Now.');
      return;
    }
    if (localProblem() !== '' || !options.preview) {
      loading.hidden = true;
      showRuns([], options.preview ? '' : 'Run times are checked when the Job is saved.');
      return;
    }
    loading.hidden = false;
    let done!: () => void;
    pending = new Promise((resolve) => (done = resolve));
    previewTimer = setTimeout(() => {
      previewTimer = null;
      const wanted = read();
      options.preview!(wanted, isEnabled()).then(
        (answer) => {
          if (mine !== previewCount) return;
          loading.hidden = true;
          serverProblem = '';
          const list = previewRuns(answer);
          const text = typeof answer?.summary === 'string' && answer.summary ? answer.summary : list.length ? 'Next runs:' : 'No upcoming runs.';
          showRuns(list, isEnabled() ? text : text + ' Turn on automatic execution to start the schedule.');
          report();
        },
        (err: unknown) => {
          if (mine !== previewCount) return;
          loading.hidden = true;
          serverProblem = errorText(err) || MSG_CHECK_FAILED;
          showRuns([], '');
          report();
        },
      ).finally(done);
    }, PREVIEW_DELAY_MS);
  }

  function changed(): void {
    serverProblem = '';
    showKind();
    report();
    schedulePreview();
  }

  function setZone(value: string): void {
    if (!Array.from(zone.options).some((o) => o.value === value)) zone.append(h('option', { value, text: value }));
    zone.value = value;
  }

  async function loadZones(): Promise<void> {
    if (!options.timezones) return;
    try {
      const list = await options.timezones('');
      zones = Array.isArray(list) ? list.filter((z) => typeof z === 'string' && z) : [];
    } catch {
      zones = [];
    }
    if (zones.length === 0) return;
    const chosen = zone.value;
    zone.replaceChildren(...zones.map((z) => h('option', { value: z, text: z })));
    setZone(chosen);
  }

  for (const control of [kind, interval, hours, minute, time, day, cron, zone]) {
    control.addEventListener('input', changed);
    control.addEventListener('change', changed);
  }
  auto.addEventListener('change', changed);

  const zonesLoaded = loadZones();

  const editor: ScheduleEditor = {
    element,
    setMode(mode) {
      element.dataset.mode = mode;
    },
    fill(schedule, state) {
      const s = schedule ?? { kind: 'manual', timezone: 'UTC', minute: 0 };
      kind.value = KINDS.some(([k]) => k === s.kind) ? s.kind! : 'manual';
      filledZone = s.timezone || 'UTC';
      // A new schedule starts in the user's own zone when the server knows it.
      const own = localZone();
      setZone(!state.editing && filledZone === 'UTC' && zones.includes(own) ? own : filledZone);
      interval.value = String(s.kind === 'interval' ? (s.interval ?? 15) : 15);
      hours.value = String(s.kind === 'hourly' ? (s.interval ?? 1) : 1);
      minute.value = String(s.kind === 'hourly' ? (s.minute ?? 0) : 0);
      time.value = typeof s.hour === 'number' ? `${pad(s.hour)}:${pad(s.minute ?? 0)}` : '02:00';
      day.value = String(s.day_of_month ?? 1);
      cron.value = s.cron ?? '';
      const days = Array.isArray(s.weekdays) && s.weekdays.length ? s.weekdays : s.weekday ? [s.weekday] : [];
      for (const b of pills) b.setAttribute('aria-pressed', String(days.map((d) => d.toLowerCase()).includes(b.dataset.day!)));
      auto.checked = state.enabled;
      autoLabel.textContent = state.editing ? 'Enable schedule' : 'Run automatically on this schedule';
      element.dataset.editing = String(state.editing);
      changed();
    },
    read,
    valid: isValid,
    enabled: isEnabled,
    async settled() {
      await zonesLoaded;
      while (previewTimer) await new Promise((r) => setTimeout(r, PREVIEW_DELAY_MS));
      await pending;
    },
  };
  // Once the server's zones arrive, a new schedule moves to the user's own zone.
  void zonesLoaded.then(() => {
    if (element.dataset.editing !== 'true' && zone.value === 'UTC' && zones.includes(localZone()) && localZone() !== 'UTC') {
      setZone(localZone());
      changed();
    }
  });
  showKind();
  report();
  return editor;
}
