// The Preview dialog's map: one layer's GeoJSON sample in three layers (fill, line, circle) over
// the vector basemap, on maplibre-gl. The map starts on the plain style and loads the basemap
// afterwards; when the basemap cannot be had the data stays on the plain background.

import type { Map as MapLibreMap, MapMouseEvent } from 'maplibre-gl';
import { BasemapMachine, PLAIN_STYLE, basemapById, errorMeansFallback, fetchStyle, resolveStyle } from './basemap';
import type { BasemapState, StyleDocument } from './basemap';
import { dataBounds, validBounds } from './geo';
import type { Box } from './geo';

export const MSG_NO_WEBGL = 'The map cannot be shown on this computer (WebGL is not available).';

export const DATA_SOURCE = 'orvanta-preview';
export const DATA_LAYERS = ['orvanta-preview-fill', 'orvanta-preview-line', 'orvanta-preview-circle'] as const;

export type FeatureClick = (properties: Record<string, unknown> | null) => void;

// Whether this view can create the WebGL 2 context the map library draws with.
export function webglAvailable(): boolean {
  try {
    const canvas = document.createElement('canvas');
    return !!canvas.getContext('webgl2');
  } catch {
    return false;
  }
}

export class WebGLUnavailable extends Error {
  constructor() {
    super(MSG_NO_WEBGL);
  }
}

export class PreviewMap {
  private map: MapLibreMap | null = null;
  private readonly element: HTMLDivElement;
  private data: unknown = null;
  private onClick: FeatureClick | null = null;
  private styleReady = false;
  private ownMoveFrames = 0;
  private readonly moveWatchers: (() => void)[] = [];
  private readonly machine: BasemapMachine;

  constructor(private readonly basemapId = 'openfreemap-positron', onState: (state: BasemapState) => void = () => {}) {
    this.machine = new BasemapMachine(onState);
    this.element = document.createElement('div');
    this.element.className = 'map-canvas';
    this.element.id = 'pd-map';
  }

  get basemapState(): BasemapState {
    return this.machine.state;
  }

  get created(): boolean {
    return this.map !== null;
  }

  // Puts the map into `container` (created on first use, else moved and resized).
  async show(container: HTMLElement): Promise<void> {
    if (this.element.parentElement !== container) container.prepend(this.element);
    if (this.map) {
      this.map.resize();
      return;
    }
    if (!webglAvailable()) throw new WebGLUnavailable();
    const lib = await import('./maplibre');
    if (this.map) return;
    let map: MapLibreMap;
    try {
      map = new lib.Map({
        container: this.element,
        style: PLAIN_STYLE as never,
        center: [0, 20],
        zoom: 1.4,
        attributionControl: { compact: false },
      });
    } catch {
      throw new WebGLUnavailable();
    }
    this.map = map;
    this.styleReady = false;
    // The page's tests and tools look the map up through its element.
    Object.defineProperty(this.element, 'orvantaMap', { value: map, configurable: true });
    map.addControl(new lib.NavigationControl({ showCompass: false }), 'top-right');
    map.on('style.load', () => {
      this.styleReady = true;
    });
    map.on('click', (e: MapMouseEvent) => this.clicked(e));
    map.on('error', (e: { error?: { status?: unknown; message?: unknown }; sourceId?: unknown }) => {
      if (!this.map) return;
      const error = { status: (e.error as { status?: unknown })?.status, message: e.error?.message, sourceId: e.sourceId };
      if (errorMeansFallback(error, this.machine.state, DATA_SOURCE)) this.fallBack();
    });
    map.on('moveend', () => {
      if (this.ownMoveFrames > 0) return;
      for (const watch of this.moveWatchers) watch();
    });
    map.once('load', () => {
      this.draw(false);
      void this.loadBasemap();
    });
  }

  // New data and click callback; fits the view to the data when asked.
  setData(collection: unknown, onClick: FeatureClick | null, fit: boolean): void {
    this.data = collection;
    this.onClick = onClick;
    this.draw(fit);
  }

  fitToData(): void {
    const map = this.map;
    const box = dataBounds(this.data);
    if (!map || !box) return;
    this.ownMoveFrames = 2;
    map.fitBounds([[box[0], box[1]], [box[2], box[3]]], { padding: 32, maxZoom: 14, animate: false });
    const frame = () => {
      if (--this.ownMoveFrames > 0) requestAnimationFrame(frame);
    };
    requestAnimationFrame(frame);
  }

  bounds(): Box | null {
    const b = this.map?.getBounds();
    return b ? validBounds(b.getWest(), b.getSouth(), b.getEast(), b.getNorth()) : null;
  }

  watchMoveEnd(watch: () => void): void {
    this.moveWatchers.push(watch);
  }

  resize(): void {
    this.map?.resize();
  }

  destroy(): void {
    this.machine.reset();
    this.map?.remove();
    this.map = null;
    this.styleReady = false;
    this.data = null;
    this.onClick = null;
    this.element.remove();
  }

  private async loadBasemap(): Promise<void> {
    const n = this.machine.next();
    const entry = basemapById(this.basemapId);
    if (!this.map || !entry) return this.fallBack();
    try {
      const style = await fetchStyle(entry.style);
      if (!this.machine.isCurrent(n) || !this.map) return;
      const resolved = resolveStyle(style, new URL(entry.style, document.baseURI).href, entry.attribution);
      this.applyStyle(resolved, () => {
        if (!this.machine.isCurrent(n) || this.machine.state === 'unavailable') return;
        this.machine.ready();
        this.draw(false);
      });
    } catch {
      if (this.machine.isCurrent(n)) this.fallBack();
    }
  }

  private applyStyle(style: StyleDocument, loaded: () => void): void {
    const map = this.map;
    if (!map) return;
    this.styleReady = false;
    map.once('style.load', () => {
      this.styleReady = true;
      loaded();
    });
    map.setStyle(style as never, { diff: false });
  }

  private fallBack(): void {
    if (!this.map) {
      this.machine.fallBack();
      return;
    }
    if (this.machine.fallBack() === 'restore-plain') this.applyStyle(PLAIN_STYLE, () => this.draw(false));
    else this.draw(false);
  }

  private draw(fit: boolean): void {
    const map = this.map;
    if (!map || this.data === null) return;
    if (!this.styleReady) {
      map.once('style.load', () => this.draw(fit));
      return;
    }
    for (const id of DATA_LAYERS) if (map.getLayer(id)) map.removeLayer(id);
    if (map.getSource(DATA_SOURCE)) map.removeSource(DATA_SOURCE);
    map.addSource(DATA_SOURCE, { type: 'geojson', data: this.data as never });
    const polygons = ['in', ['geometry-type'], ['literal', ['Polygon', 'MultiPolygon']]];
    const lines = ['in', ['geometry-type'], ['literal', ['LineString', 'MultiLineString', 'Polygon', 'MultiPolygon']]];
    const points = ['in', ['geometry-type'], ['literal', ['Point', 'MultiPoint']]];
    map.addLayer({ id: DATA_LAYERS[0], type: 'fill', source: DATA_SOURCE, filter: polygons as never, paint: { 'fill-color': '#1565c0', 'fill-opacity': 0.22 } });
    map.addLayer({ id: DATA_LAYERS[1], type: 'line', source: DATA_SOURCE, filter: lines as never, paint: { 'line-color': '#1565c0', 'line-width': 2 } });
    map.addLayer({
      id: DATA_LAYERS[2],
      type: 'circle',
      source: DATA_SOURCE,
      filter: points as never,
      paint: { 'circle-radius': 5, 'circle-color': '#00a0ab', 'circle-stroke-color': '#fff', 'circle-stroke-width': 1 },
    });
    if (fit) this.fitToData();
  }

  private clicked(e: MapMouseEvent): void {
    const map = this.map;
    if (!map || !this.onClick) return;
    const layers = DATA_LAYERS.filter((id) => map.getLayer(id));
    const hits = layers.length ? map.queryRenderedFeatures(e.point, { layers: [...layers] }) : [];
    this.onClick(hits.length ? ((hits[0].properties as Record<string, unknown>) ?? {}) : null);
  }
}
