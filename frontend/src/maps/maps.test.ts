import { afterEach, describe, expect, it, vi } from 'vitest';
import { BasemapMachine, PLAIN_STYLE, errorMeansFallback, fetchStyle, resolveStyle } from './basemap';
import type { StyleDocument } from './basemap';
import { bboxText, clampedExtent, dataBounds, unionExtents, validBounds } from './geo';
import { LAYER_TAG, copyText, isLarge, layerColour, pageState, popupRows, tileRoot, tileURL } from './sync-model';
import type { JobMapLayer } from '../records';

const fc = (...geometries: unknown[]) => ({ type: 'FeatureCollection', features: geometries.map((geometry) => ({ type: 'Feature', properties: {}, geometry })) });

describe('the box around preview data', () => {
  it.each([
    ['a single point widens to 0.02 degrees', fc({ type: 'Point', coordinates: [10, 20] }), [9.99, 19.99, 10.01, 20.01]],
    ['lines and polygons together', fc({ type: 'LineString', coordinates: [[0, 0], [2, 1]] }, { type: 'Polygon', coordinates: [[[-1, -2], [1, -2], [1, 3], [-1, -2]]] }), [-1, -2, 2, 3]],
    ['multi-polygons', fc({ type: 'MultiPolygon', coordinates: [[[[5, 5], [6, 5], [6, 6], [5, 5]]], [[[7, 7], [8, 7], [8, 9], [7, 7]]]] }), [5, 5, 8, 9]],
    [
      'nested geometry collections',
      fc({ type: 'GeometryCollection', geometries: [{ type: 'Point', coordinates: [1, 1] }, { type: 'GeometryCollection', geometries: [{ type: 'MultiPoint', coordinates: [[3, 4]] }] }] }),
      [1, 1, 3, 4],
    ],
    ['non-numbers are ignored', fc({ type: 'MultiPoint', coordinates: [['a', 1], [2, null], [4, 5], [6, 7]] }, null), [4, 5, 6, 7]],
  ])('%s', (_, collection, box) => {
    const got = dataBounds(collection)!;
    got.forEach((v, i) => expect(v).toBeCloseTo(box[i] as number, 9));
  });

  it('has none without a coordinate', () => {
    expect(dataBounds(fc(null, { type: 'Point', coordinates: [] }))).toBeNull();
    expect(dataBounds({ type: 'Feature' })).toBeNull();
  });

  it('gives view bounds only when finite and ordered, as text with six decimals', () => {
    expect(validBounds(1, 2, 3, 4)).toEqual([1, 2, 3, 4]);
    expect(validBounds(3, 2, 1, 4)).toBeNull();
    expect(validBounds(1, 5, 3, 4)).toBeNull();
    expect(validBounds(1, NaN, 3, 4)).toBeNull();
    expect(bboxText([1, -2.5, 3.1234567, 4])).toBe('1.000000,-2.500000,3.123457,4.000000');
  });

  it('clamps a visible extent to the world and joins layer extents', () => {
    expect(clampedExtent([-200.1234567, -95, 10.0000004, 40])).toEqual([-180, -90, 10, 40]);
    expect(clampedExtent([200, 0, 250, 10])).toBeNull();
    expect(unionExtents([[0, 0, 1, 1], [], [2, -1, 3, 0.5], [NaN, 0, 1, 1], 'x'])).toEqual([0, -1, 3, 1]);
    expect(unionExtents([[], null])).toBeNull();
  });
});

describe('the preview basemap', () => {
  const base = 'https://tiles.example.org/styles/positron';

  it('resolves relative addresses against the style address and credits unattributed sources', () => {
    const style = {
      version: 8,
      sprite: '../sprites/ofm',
      glyphs: '/fonts/{fontstack}/{range}.pbf',
      sources: {
        a: { type: 'vector', url: 'planet' },
        b: { type: 'vector', tiles: ['../tiles/{z}/{x}/{y}.pbf', 'https://other.example.net/{z}/{x}/{y}'], attribution: 'own' },
      },
      layers: [],
    } as StyleDocument;
    const out = resolveStyle(style, base, 'credit') as Record<string, unknown>;
    expect(out.sprite).toBe('https://tiles.example.org/sprites/ofm');
    expect(out.glyphs).toBe('https://tiles.example.org/fonts/{fontstack}/{range}.pbf');
    expect(out.sources).toEqual({
      a: { type: 'vector', url: 'https://tiles.example.org/styles/planet', attribution: 'credit' },
      b: { type: 'vector', tiles: ['https://tiles.example.org/tiles/{z}/{x}/{y}.pbf', 'https://other.example.net/{z}/{x}/{y}'], attribution: 'own' },
    });
    // The input is left as it was.
    expect((style.sources as Record<string, { url?: string }>).a.url).toBe('planet');
  });

  const answer = (status: number, body: unknown) => vi.fn(async () => new Response(JSON.stringify(body), { status }));

  it('accepts only a successful version 8 document, fetched without credentials', async () => {
    const ok = answer(200, { version: 8, sources: {}, layers: [] });
    await expect(fetchStyle(base, ok as never)).resolves.toMatchObject({ version: 8 });
    expect((ok.mock.calls[0] as unknown[])[1]).toMatchObject({ credentials: 'omit' });
    await expect(fetchStyle(base, answer(200, { version: 7, layers: [] }) as never)).rejects.toThrow();
    await expect(fetchStyle(base, answer(404, { version: 8 }) as never)).rejects.toThrow();
    await expect(fetchStyle('', ok as never)).rejects.toThrow();
  });

  it('gives up on a style that does not come within the time-out', async () => {
    vi.useFakeTimers();
    try {
      const never = vi.fn((_: string, init: RequestInit) => new Promise<Response>((_r, reject) => init.signal!.addEventListener('abort', () => reject(new Error('aborted')))));
      const pending = fetchStyle(base, never as never);
      const settled = expect(pending).rejects.toThrow('aborted');
      await vi.advanceTimersByTimeAsync(11999);
      expect(never).toHaveBeenCalledTimes(1);
      await vi.advanceTimersByTimeAsync(1);
      await settled;
    } finally {
      vi.useRealTimers();
    }
  });

  it.each([
    [{ status: 403, message: 'x' }, 'ready', true],
    [{ message: 'Access blocked by policy' }, 'ready', true],
    [{ message: 'HTTP 403 for tile' }, 'pending', true],
    [{ message: 'Failed to fetch' }, 'pending', true],
    [{ message: 'Failed to fetch' }, 'ready', false],
    [{ message: 'style 404' }, 'pending', true],
    [{ message: 'NetworkError when attempting' }, 'pending', true],
    [{ message: 'Failed to fetch', sourceId: 'data' }, 'pending', false],
    [{ status: 403 }, 'unavailable', false],
    [{ message: 'something else' }, 'pending', false],
  ] as const)('map error %j while %s falls back: %s', (error, state, expected) => {
    expect(errorMeansFallback(error, state, 'data')).toBe(expected);
  });

  it('moves pending → ready → unavailable once and says what the map must do', () => {
    const states: string[] = [];
    const m = new BasemapMachine((s) => states.push(s));
    const first = m.next();
    expect(m.isCurrent(first)).toBe(true);
    m.ready();
    expect(m.fallBack()).toBe('restore-plain');
    expect(m.fallBack()).toBe('redraw');
    expect(states).toEqual(['ready', 'unavailable']);
    m.reset();
    expect(m.state).toBe('pending');
    // An answer for the destroyed map is no longer current.
    expect(m.isCurrent(first)).toBe(false);
    expect(m.fallBack()).toBe('redraw');
    expect(PLAIN_STYLE).toMatchObject({ version: 8, name: 'orvanta-plain', sources: {} });
  });
});

describe('the synchronization map model', () => {
  const layer = (over: Partial<JobMapLayer>): JobMapLayer => ({ name: 'l', geometry_column: 'g', geometry_type: 'Point', srid: 4326, feature_count: 0, spatial_count: 0, extent: [], ...over });

  it('colours point layers apart and counts large layers by spatial count', () => {
    expect(layerColour('MultiPoint')).toBe('#45B7D1');
    expect(layerColour('Polygon')).toBe('#1b7f3a');
    expect(isLarge(layer({ spatial_count: 2001, feature_count: 1 }))).toBe(true);
    expect(isLarge(layer({ spatial_count: 2000, feature_count: 5000 }))).toBe(false);
    expect(isLarge(layer({ spatial_count: undefined as never, feature_count: 2001 }))).toBe(true);
  });

  it.each([
    [0, 50, 237, '1–50 of 237', false, true],
    [200, 37, 237, '201–237 of 237', true, false],
    [150, 50, 200, '151–200 of 200', true, false],
    [250, 0, 237, '0–0 of 237', true, false],
  ])('offset %i with %i rows of %i', (offset, rows, total, text, previous, next) => {
    expect(pageState(offset, rows, total)).toEqual({ text, previous, next });
  });

  it('lists popup rows sorted without the geometry and the layer tag, and copies them', () => {
    const rows = popupRows('trees', 7, { species: 'Acer', [LAYER_TAG]: 'trees', geometry: {}, age: null, extra: { a: 1 } });
    expect(rows).toEqual([
      ['Layer', 'trees', false],
      ['Feature ID', '7', false],
      ['age', 'null', true],
      ['extra', '{"a":1}', false],
      ['species', 'Acer', false],
    ]);
    expect(copyText(rows)).toBe('Layer: trees\nFeature ID: 7\nage: null\nextra: {"a":1}\nspecies: Acer');
  });

  afterEach(() => document.head.replaceChildren());

  it('takes the tile root from the page, the last of its tile addresses', () => {
    expect(tileRoot()).toBe('');
    const meta = document.createElement('meta');
    meta.name = 'orvanta-basemap-tiles';
    meta.content = 'https://tiles.example.org  https://tiles.example.com/ ORVANTA_BASEMAP_TILE_URLS';
    document.head.append(meta);
    expect(tileRoot()).toBe('https://tiles.example.com');
    expect(tileURL('https://t.example.com', 'World_Imagery')).toBe('https://t.example.com/ArcGIS/rest/services/World_Imagery/MapServer/tile/{z}/{y}/{x}');
  });
});
