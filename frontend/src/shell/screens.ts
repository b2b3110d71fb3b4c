// The screen contract: every screen of the page registers here once, and the shell calls its
// steps. A screen is one module that exports a `Screen`; main.ts registers them.
//
// A screen is set up (its `init`) the first time the shell needs it: the screen a start shows is
// set up before it shows, the others one at a time once that screen has been drawn
// (`setUpRemaining`), so the first screen does not wait for the set-up of every other one.

import type { Session } from '../records';
import type { Route } from './route';

export interface Screen {
  // The route key the screen is shown on: a page id, or "create/<mode>" for a create mode.
  // Screens without one (the connect screen) take part in the other steps only.
  route?: string;
  // Once, before any other step: wire buttons and fields.
  init?(): void;
  // Each time its route is shown. `pane` is the sub-state of the history entry (see
  // `pushPane`), undefined when the entry has none.
  show?(pane: unknown, route: Route): void;
  // When its route is left.
  hide?(): void;
  // After the app screen was entered with a session; a screen set up later, while that session
  // lasts, gets it right after its set-up.
  sessionEntered?(session: Session): void;
  // When the connection is left: close its dialogs, drop maps and markers, clear its lists.
  connectionLeft?(): void;
  // A dropped file, when this screen takes drops (see `dropTarget`).
  drop?(path: string): void;
  // The file the program was started with could not be opened (Simple Conversion, which opens it).
  openFailed?(message: string): void;
}

const screens: Screen[] = [];
const setUpDone = new Set<Screen>();
// The session a screen set up now has to be told about (the shell keeps it current).
let currentSession: () => Session | null = () => null;
let remaining: Promise<void> | null = null;

export function registerScreen(screen: Screen): void {
  screens.push(screen);
}

// The screens set up so far: the ones the session and connection steps go to.
export function setUpScreens(): readonly Screen[] {
  return screens.filter((s) => setUpDone.has(s));
}

export function onSetUpTellSession(session: () => Session | null): void {
  currentSession = session;
}

export function setUp(screen: Screen): Screen {
  if (setUpDone.has(screen)) return screen;
  setUpDone.add(screen);
  screen.init?.();
  const session = currentSession();
  if (session) screen.sessionEntered?.(session);
  return screen;
}

export function screenFor(key: string): Screen | undefined {
  const screen = screens.find((s) => s.route === key);
  return screen && setUp(screen);
}

// Where a dropped file goes: the screen showing, when it takes drops; otherwise the Pipeline
// canvas, once that screen exists.
export function dropTarget(key: string): Screen | undefined {
  const showing = screenFor(key);
  if (showing?.drop) return showing;
  const pipeline = screenFor('create/pipeline');
  return pipeline?.drop ? pipeline : undefined;
}

function afterNextPaint(step: () => void): void {
  if (typeof requestAnimationFrame === 'function') requestAnimationFrame(() => setTimeout(step, 0));
  else setTimeout(step, 0);
}

// Sets up the screens not set up yet, one per task, starting after the next frame is drawn.
// The promise settles when all are.
export function setUpRemaining(): Promise<void> {
  remaining ??= new Promise<void>((resolve) => {
    const next = () => {
      const screen = screens.find((s) => !setUpDone.has(s));
      if (!screen) {
        resolve();
        return;
      }
      try {
        setUp(screen);
      } finally {
        setTimeout(next, 0);
      }
    };
    afterNextPaint(next);
  });
  return remaining;
}

// For tests.
export function clearScreens(): void {
  screens.length = 0;
  setUpDone.clear();
  remaining = null;
}
