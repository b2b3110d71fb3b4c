// The screen contract: every screen of the page registers here once, and the shell calls its
// steps. A screen is one module that exports a `Screen`; main.ts registers them.

import type { Session } from '../records';
import type { Route } from './route';

export interface Screen {
  // The route key the screen is shown on: a page id, or "create/<mode>" for a create mode.
  // Screens without one (the connect screen) take part in the other steps only.
  route?: string;
  // Once, when the page starts: wire buttons and fields.
  init?(): void;
  // Each time its route is shown. `pane` is the sub-state of the history entry (see
  // `pushPane`), undefined when the entry has none.
  show?(pane: unknown, route: Route): void;
  // When its route is left.
  hide?(): void;
  // After the app screen was entered with a session.
  sessionEntered?(session: Session): void;
  // When the connection is left: close its dialogs, drop maps and markers, clear its lists.
  connectionLeft?(): void;
  // A dropped file, when this screen takes drops (see `dropTarget`).
  drop?(path: string): void;
  // The file the program was started with could not be opened (Simple Conversion, which opens it).
  openFailed?(message: string): void;
}

const screens: Screen[] = [];

export function registerScreen(screen: Screen): void {
  screens.push(screen);
}

export function allScreens(): readonly Screen[] {
  return screens;
}

export function screenFor(key: string): Screen | undefined {
  return screens.find((s) => s.route === key);
}

// Where a dropped file goes: the screen showing, when it takes drops; otherwise the Pipeline
// canvas, once that screen exists.
export function dropTarget(key: string): Screen | undefined {
  const showing = screenFor(key);
  if (showing?.drop) return showing;
  const pipeline = screenFor('create/pipeline');
  return pipeline?.drop ? pipeline : undefined;
}

// For tests.
export function clearScreens(): void {
  screens.length = 0;
}
