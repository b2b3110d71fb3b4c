// The server's catalogs, fetched at most once per connection. A failed fetch is not kept, so the
// next user of the catalog asks again.

import { call } from '../bridge';
import type { FormatCatalog } from '../records';
import { state } from './state';

function cached<T>(get: () => Promise<T> | null, set: (p: Promise<T> | null) => void, operation: string): Promise<T> {
  const existing = get();
  if (existing) return existing;
  const p = call<T>(operation);
  set(p);
  p.catch(() => {
    if (get() === p) set(null);
  });
  return p;
}

export function formatCatalog(): Promise<FormatCatalog> {
  return cached(() => state.formats, (p) => (state.formats = p), 'Formats');
}

export function transformationCatalog(): Promise<unknown> {
  return cached(() => state.transformations, (p) => (state.transformations = p), 'TransformationCatalog');
}
