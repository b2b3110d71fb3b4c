// The server's catalogs, fetched at most once per connection and kept in the store. A failed
// fetch is not kept, so the next user of the catalog asks again; an answer that arrives after
// the connection changed is dropped.

import { app } from '../bridge';
import type { Catalog, FormatCatalog } from '../records';
import { store } from './store';

// Raised when the connection is left; an answer fetched under an older value is not kept.
let epoch = 0;
let formatsPending: Promise<FormatCatalog> | null = null;
let transformationsPending: Promise<Catalog> | null = null;

function forget(): void {
  formatsPending = null;
  transformationsPending = null;
}

export function formatCatalog(): Promise<FormatCatalog> {
  const cached = store.state.formats;
  if (cached) return Promise.resolve(cached);
  if (formatsPending) return formatsPending;
  const started = epoch;
  const p = app.Formats().then((catalog) => {
    if (epoch === started) store.update({ formats: catalog });
    return catalog;
  });
  formatsPending = p;
  p.catch(() => undefined).finally(() => {
    if (formatsPending === p) formatsPending = null;
  });
  return p;
}

export function transformationCatalog(): Promise<Catalog> {
  const cached = store.state.transformations;
  if (cached) return Promise.resolve(cached);
  if (transformationsPending) return transformationsPending;
  const started = epoch;
  const p = app.TransformationCatalog().then((catalog) => {
    if (epoch === started) store.update({ transformations: catalog });
    return catalog;
  });
  transformationsPending = p;
  p.catch(() => undefined).finally(() => {
    if (transformationsPending === p) transformationsPending = null;
  });
  return p;
}

// Called when the connection is left: fetches on their way are not reused.
export function dropCatalogFetches(): void {
  epoch++;
  forget();
}
