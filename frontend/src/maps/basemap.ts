// The preview map's basemap: the plain style it starts with and falls back to, loading the
// vector style document from its address (a build setting the program writes into the page), and
// the states pending → ready, or pending/ready → unavailable. A generation counter drops style
// answers that arrive after the map was destroyed.

export type BasemapState = 'pending' | 'ready' | 'unavailable';
export type StyleDocument = Record<string, unknown> & { version: 8 };

export const STYLE_TIMEOUT_MS = 12000;
export const MSG_BASEMAP_UNAVAILABLE = 'Basemap unavailable';

export const PLAIN_STYLE: StyleDocument = {
  version: 8,
  name: 'orvanta-plain',
  sources: {},
  layers: [{ id: 'background', type: 'background', paint: { 'background-color': '#e8eef4' } }],
};

export interface PreviewBasemap {
  id: string;
  name: string;
  style: string;
  attribution: string;
}

// The style address the program wrote into the page; empty when it wrote none (or the page runs
// outside the program).
export function configuredStyleURL(): string {
  const content = document.querySelector('meta[name="orvanta-basemap-style"]')?.getAttribute('content') ?? '';
  return /^https?:\/\//i.test(content.trim()) ? content.trim() : '';
}

export function previewBasemaps(): PreviewBasemap[] {
  return [
    {
      id: 'openfreemap-positron',
      name: 'OpenFreeMap Positron',
      style: configuredStyleURL(),
      attribution: '© OpenFreeMap © OpenMapTiles © OpenStreetMap contributors',
    },
  ];
}

export function basemapById(id: string): PreviewBasemap {
  const all = previewBasemaps();
  return all.find((b) => b.id === id) ?? all[0];
}

function resolve(value: string, base: string): string {
  if (/^[a-z][a-z0-9+.-]*:/i.test(value)) return value;
  return new URL(value, base).href.replace(/%7B/gi, '{').replace(/%7D/gi, '}');
}

// A copy of the style with relative sprite, glyphs and source addresses resolved against the
// style's own address, and the basemap's credit line on every source that has none.
export function resolveStyle(style: StyleDocument, base: string, attribution: string): StyleDocument {
  const out: StyleDocument = { ...style };
  if (typeof out.sprite === 'string') out.sprite = resolve(out.sprite, base);
  else if (Array.isArray(out.sprite)) {
    out.sprite = out.sprite.map((s: unknown) =>
      s && typeof s === 'object' && typeof (s as { url?: unknown }).url === 'string' ? { ...(s as object), url: resolve((s as { url: string }).url, base) } : s,
    );
  }
  if (typeof out.glyphs === 'string') out.glyphs = resolve(out.glyphs, base);
  const sources: Record<string, unknown> = {};
  for (const [name, value] of Object.entries((style.sources as Record<string, unknown>) ?? {})) {
    if (!value || typeof value !== 'object') {
      sources[name] = value;
      continue;
    }
    const source = { ...(value as Record<string, unknown>) };
    if (typeof source.url === 'string') source.url = resolve(source.url, base);
    if (Array.isArray(source.tiles)) source.tiles = source.tiles.map((t) => (typeof t === 'string' ? resolve(t, base) : t));
    if (source.attribution === undefined) source.attribution = attribution;
    sources[name] = source;
  }
  out.sources = sources;
  return out;
}

// Fetches the style document; a failed request, a non-success status, a time-out or a document
// of another version than 8 throws.
export async function fetchStyle(url: string, fetcher: typeof fetch = fetch, timeoutMs = STYLE_TIMEOUT_MS): Promise<StyleDocument> {
  if (!url) throw new Error('No basemap style address is configured.');
  const controller = new AbortController();
  const timer = setTimeout(() => controller.abort(), timeoutMs);
  try {
    const response = await fetcher(url, { credentials: 'omit', signal: controller.signal });
    if (!response.ok) throw new Error(`style ${response.status}`);
    const doc = (await response.json()) as unknown;
    if (!doc || typeof doc !== 'object' || (doc as { version?: unknown }).version !== 8) throw new Error('The basemap style is not a version 8 style.');
    return doc as StyleDocument;
  } finally {
    clearTimeout(timer);
  }
}

// Whether a map error means the basemap cannot be used. Errors about the data source never do.
export function errorMeansFallback(error: { status?: unknown; message?: unknown; sourceId?: unknown } | null | undefined, state: BasemapState, dataSource: string): boolean {
  if (state === 'unavailable' || !error) return false;
  if (error.sourceId === dataSource) return false;
  const message = typeof error.message === 'string' ? error.message : '';
  if (error.status === 403 || /403|access blocked/i.test(message)) return true;
  return state === 'pending' && /failed to fetch|load failed|networkerror|style\s*\d+/i.test(message);
}

// What a fallback must do to the map: nothing more than a redraw when the plain style is still
// in place, or the plain style again when a basemap had been applied.
export type FallbackAction = 'redraw' | 'restore-plain';

export class BasemapMachine {
  state: BasemapState = 'pending';
  generation = 0;
  constructor(private readonly onState: (state: BasemapState) => void = () => {}) {}

  next(): number {
    return ++this.generation;
  }
  isCurrent(n: number): boolean {
    return n === this.generation;
  }
  ready(): void {
    this.state = 'ready';
    this.onState('ready');
  }
  fallBack(): FallbackAction {
    const was = this.state;
    if (was === 'unavailable') return 'redraw';
    this.state = 'unavailable';
    this.onState('unavailable');
    return was === 'ready' ? 'restore-plain' : 'redraw';
  }
  // The map was destroyed: answers on their way belong to it.
  reset(): void {
    this.generation++;
    this.state = 'pending';
    this.onState('pending');
  }
}
