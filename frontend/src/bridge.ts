// Typed access to the program's bridge (window.bridge, installed before this script runs).

export type StatusListener = (message: string) => void;
export type FilesDroppedListener = (paths: string[]) => void;

interface RawBridge {
  App: Record<string, (...args: unknown[]) => Promise<unknown>>;
  on(event: string, callback: (...args: unknown[]) => void): () => void;
  openURL(url: string): void;
}

declare global {
  interface Window {
    bridge?: RawBridge;
  }
}

function raw(): RawBridge {
  const b = window.bridge;
  if (!b) throw new Error('The program bridge is not available.');
  return b;
}

// Calls a bound operation; rejects with the program's one-line error text.
export function call<T>(operation: string, ...args: unknown[]): Promise<T> {
  return raw().App[operation](...args) as Promise<T>;
}

export function onStatus(listener: StatusListener): () => void {
  return raw().on('status', (message) => listener(String(message)));
}

export function onFilesDropped(listener: FilesDroppedListener): () => void {
  return raw().on('files-dropped', (paths) => listener(Array.isArray(paths) ? paths.map(String) : []));
}

export function openURL(url: string): void {
  raw().openURL(url);
}

// The text shown for a failed call.
export { errorText } from './shell/errors';

export const Version = (): Promise<string> => call<string>('Version');
export const DefaultServerURL = (): Promise<string> => call<string>('DefaultServerURL');
