// The synchronization map viewer: every spatial table of a synchronization Job over raster tile
// basemaps, with a layer list, a feature popup, a paged attribute table and CSV export. It is a
// page-global module (`window.OrvantaSyncMap`) that the synchronization screen opens for a Job;
// each open starts a generation, and answers for an earlier one are dropped.

import type Feature from 'ol/Feature';
import type { FeatureLike } from 'ol/Feature';
import type OLMap from 'ol/Map';
import type Overlay from 'ol/Overlay';
import type LayerGroup from 'ol/layer/Group';
import type Layer from 'ol/layer/Layer';
import type { FlatStyle } from 'ol/style/flat';
import type VectorSource from 'ol/source/Vector';
import type { JobMap, JobMapGeoJSON, JobMapLayer, JobMapPage, JobMapRow } from '../records';
import { app } from '../bridge';
import { h, icon, setErrorLine, setLine } from '../shell/dom';
import { errorText } from '../shell/errors';
import { bboxText, clampedExtent, unionExtents } from './geo';
import type { Box } from './geo';
import { webglAvailable } from './preview-map';
import {
  DEFAULT_SYNC_BASEMAP,
  FEATURE_LIMIT,
  Generations,
  LAYER_TAG,
  MSG_LIMITED,
  MSG_NO_TABLES,
  ROWS_PER_PAGE,
  SYNC_BASEMAPS,
  TILE_MAX_ZOOM,
  copyText,
  isLarge,
  layerColour,
  layerCount,
  pageState,
  popupRows,
  SELECTED_TAG,
  syncBasemap,
  tileRoot,
  tileURL,
  valueText,
} from './sync-model';

type OL = typeof import('./ol');

export interface SyncMapOptions {
  onBack?: () => void;
  summary?: (jobID: string) => Promise<JobMap>;
  geojson?: (jobID: string, layer: string, bbox: string) => Promise<JobMapGeoJSON>;
  rows?: (jobID: string, layer: string, limit: number, offset: number) => Promise<JobMapPage>;
  csv?: (jobID: string, layer: string) => Promise<unknown>;
}

type JobRef = { id: string; name?: string };

interface LayerEntry {
  record: JobMapLayer;
  source: VectorSource;
  layer: Layer;
  // Drawn with WebGL: its selected feature is marked with SELECTED_TAG instead of a style.
  webgl: boolean;
  large: boolean;
  truncated: boolean;
  item: HTMLLIElement;
}

// The desktop's callbacks: the program's job map operations.
export function desktopCallbacks(): Required<Omit<SyncMapOptions, 'onBack'>> {
  return {
    summary: (id) => app.GetJobMap(id),
    geojson: (id, layer, bbox) => app.GetJobMapGeoJSON(id, layer, bbox, FEATURE_LIMIT, 0),
    rows: (id, layer, limit, offset) => app.GetJobMapRows(id, layer, limit, offset),
    csv: (id, layer) => app.SaveJobMapCSV(id, layer, `${layer}.csv`),
  };
}

const gen = new Generations();
let ol: OL | null = null;
let map: OLMap | null = null;
let popup: Overlay | null = null;
let basemapGroup: LayerGroup | null = null;
let job: JobRef | null = null;
let callbacks: Required<Omit<SyncMapOptions, 'onBack'>> = desktopCallbacks();
let onBack: () => void = () => close();
let layers: LayerEntry[] = [];
let active = '';
let selected: { feature: FeatureLike; layer: string } | null = null;
let offset = 0;
let total = 0;
let ownFit = false;
let reloadTimer: ReturnType<typeof setTimeout> | undefined;
let wired = false;

const $ = <T extends HTMLElement = HTMLElement>(id: string) => document.getElementById(id) as T;

function buildPane(): HTMLElement {
  const existing = document.getElementById('sync-map');
  if (existing) return existing;
  const option = (b: (typeof SYNC_BASEMAPS)[number]) => h('option', { value: b.id, text: b.title });
  const pane = h(
    'section',
    { id: 'sync-map', class: 'sync-map', hidden: true, attrs: { 'aria-label': 'Synchronization map' } },
    h(
      'aside',
      { id: 'sync-side', class: 'sync-side' },
      h('button', { type: 'button', id: 'sync-back', class: 'btn btn-link sync-back' }, icon('arrow_back'), 'Back to Project'),
      h('h2', { id: 'sync-title', class: 'sync-title', text: 'Synchronization' }),
      h('dl', { class: 'sync-facts' }, h('dt', { text: 'Schema:' }), h('dd', { id: 'sync-schema' }), h('dt', { text: 'Features:' }), h('dd', { id: 'sync-features' })),
      h('label', { class: 'field' }, h('span', { class: 'field-label', text: 'Basemap' }), h('select', { id: 'sync-basemap' }, SYNC_BASEMAPS.map(option))),
      h('p', { id: 'sync-error', class: 'line line-error', hidden: true, attrs: { role: 'alert' } }),
      h('p', { id: 'sync-note', class: 'note note-warning', hidden: true, attrs: { role: 'status' } }),
      h('h3', { id: 'sync-layers-title', class: 'sync-layers-title', text: 'Layers (0)' }),
      h('ul', { id: 'sync-layers', class: 'sync-layers' }),
      h(
        'div',
        { class: 'sync-actions' },
        h('button', { type: 'button', id: 'sync-show-data', class: 'btn btn-secondary', disabled: true }, icon('table_chart'), h('span', { text: 'Show Data' })),
        h('button', { type: 'button', id: 'sync-export', class: 'btn btn-secondary', disabled: true }, icon('download'), 'Export CSV'),
      ),
      h('p', { id: 'sync-credit', class: 'sync-credit' }),
    ),
    h(
      'div',
      { class: 'sync-stage' },
      h('button', { type: 'button', id: 'sync-sidebar-toggle', class: 'btn-icon sync-toggle', title: 'Hide sidebar', attrs: { 'aria-label': 'Hide sidebar' } }, icon('close')),
      h('div', { id: 'sync-canvas', class: 'map-canvas' }),
      h(
        'div',
        { id: 'sync-popup', class: 'sync-popup', hidden: true, attrs: { role: 'dialog', 'aria-label': 'Feature Details' } },
        h(
          'div',
          { class: 'sync-popup-head' },
          h('strong', { text: 'Feature Details' }),
          h(
            'span',
            { class: 'sync-popup-actions' },
            h('button', { type: 'button', id: 'sync-popup-copy', class: 'btn-icon', title: 'Copy', attrs: { 'aria-label': 'Copy' } }, icon('content_copy')),
            h('button', { type: 'button', id: 'sync-popup-table', class: 'btn-icon', title: 'Table', attrs: { 'aria-label': 'Table' } }, icon('table_chart')),
            h('button', { type: 'button', id: 'sync-popup-zoom', class: 'btn-icon', title: 'Zoom to', attrs: { 'aria-label': 'Zoom to' } }, icon('zoom_in')),
            h('button', { type: 'button', id: 'sync-popup-close', class: 'btn-icon', title: 'Close', attrs: { 'aria-label': 'Close' } }, icon('close')),
          ),
        ),
        h('table', { id: 'sync-popup-rows', class: 'sync-popup-rows' }),
      ),
      h(
        'div',
        { id: 'sync-table', class: 'sync-table-backdrop', hidden: true },
        h(
          'div',
          { class: 'sync-table-panel', attrs: { role: 'dialog', 'aria-label': 'Data Table' } },
          h(
            'div',
            { class: 'sync-table-head' },
            h('h3', { text: 'Data Table' }),
            h('label', { class: 'sync-inline' }, h('span', { text: 'Layer' }), h('select', { id: 'sync-table-layer' })),
            h('button', { type: 'button', id: 'sync-table-export', class: 'btn btn-secondary', disabled: true }, icon('download'), 'Export'),
            h('button', { type: 'button', id: 'sync-table-close', class: 'btn-icon', title: 'Close', attrs: { 'aria-label': 'Close the data table' } }, icon('close')),
          ),
          h('p', { id: 'sync-table-error', class: 'line line-error', hidden: true, attrs: { role: 'alert' } }),
          h('div', { class: 'sync-table-wrap', tabIndex: 0, attrs: { role: 'region', 'aria-label': 'Rows' } }, h('table', { id: 'sync-rows', class: 'data-table' })),
          h(
            'div',
            { class: 'pd-pager' },
            h('button', { type: 'button', id: 'sync-prev', class: 'btn btn-secondary', text: 'Previous', disabled: true }),
            h('span', { id: 'sync-page', text: '0–0 of 0' }),
            h('button', { type: 'button', id: 'sync-next', class: 'btn btn-secondary', text: 'Next', disabled: true }),
          ),
        ),
      ),
    ),
  );
  (document.querySelector('main.main') ?? document.body).append(pane);
  return pane;
}

function wire(): void {
  if (wired) return;
  wired = true;
  $('sync-back').addEventListener('click', () => onBack());
  $<HTMLSelectElement>('sync-basemap').addEventListener('change', (e) => setBasemap((e.target as HTMLSelectElement).value));
  $('sync-sidebar-toggle').addEventListener('click', toggleSidebar);
  $('sync-show-data').addEventListener('click', () => ($('sync-table').hidden ? openTable() : closeTable()));
  $('sync-export').addEventListener('click', () => void exportCSV());
  $('sync-table-export').addEventListener('click', () => void exportCSV());
  $('sync-table-close').addEventListener('click', closeTable);
  $('sync-table').addEventListener('click', (e) => {
    if (e.target === $('sync-table')) closeTable();
  });
  $<HTMLSelectElement>('sync-table-layer').addEventListener('change', (e) => {
    offset = 0;
    activate((e.target as HTMLSelectElement).value);
  });
  $('sync-prev').addEventListener('click', () => {
    offset = Math.max(0, offset - ROWS_PER_PAGE);
    void loadPage();
  });
  $('sync-next').addEventListener('click', () => {
    offset += ROWS_PER_PAGE;
    void loadPage();
  });
  $('sync-popup-close').addEventListener('click', closePopup);
  $('sync-popup-copy').addEventListener('click', () => void copyPopup());
  $('sync-popup-table').addEventListener('click', () => {
    if (!selected) return;
    activate(selected.layer);
    openTable();
  });
  $('sync-popup-zoom').addEventListener('click', () => {
    const extent = selected?.feature.getGeometry()?.getExtent();
    if (extent && map) map.getView().fit(extent, { padding: [48, 48, 48, 48], maxZoom: 18, duration: 200 });
  });
  document.addEventListener('keydown', (e) => {
    if (e.key !== 'Escape' || $('sync-map').hidden) return;
    if (!$('sync-table').hidden) closeTable();
    else closePopup();
  });
}

function showError(text: string): void {
  setErrorLine($('sync-error'), text);
}

function updateSize(): void {
  map?.updateSize();
}

// The points of a WebGL layer: the same symbols as featureStyle draws.
const WEBGL_POINT_STYLE: FlatStyle = {
  'circle-radius': ['match', ['get', SELECTED_TAG], 1, 9, 7],
  'circle-fill-color': ['match', ['get', SELECTED_TAG], 1, '#007bff', '#45B7D1'],
  'circle-stroke-color': '#ffffff',
  'circle-stroke-width': 2,
};

function featureStyle(o: OL, selectedFeature: boolean) {
  const point = new o.Style({
    image: new o.CircleStyle({
      radius: selectedFeature ? 9 : 7,
      fill: new o.Fill({ color: selectedFeature ? '#007bff' : '#45B7D1' }),
      stroke: new o.Stroke({ color: '#ffffff', width: 2 }),
    }),
  });
  const shape = new o.Style({
    stroke: new o.Stroke({ color: selectedFeature ? '#007bff' : '#00a000', width: selectedFeature ? 3 : 2 }),
    fill: new o.Fill({ color: selectedFeature ? 'rgba(0,123,255,0.28)' : 'rgba(0,255,0,0.3)' }),
  });
  return (feature: FeatureLike) => (/point/i.test(feature.getGeometry()?.getType() ?? '') ? point : shape);
}

async function createMap(): Promise<boolean> {
  if (map) return true;
  try {
    ol = await import('./ol');
  } catch {
    showError('OpenLayers is not available.');
    return false;
  }
  const o = ol;
  const target = document.getElementById('sync-canvas');
  if (!target) {
    showError('The map could not be opened.');
    return false;
  }
  popup = new o.Overlay({ element: $('sync-popup'), positioning: 'bottom-center', offset: [0, -12], autoPan: { animation: { duration: 180 } } });
  map = new o.Map({
    target,
    controls: o.defaultControls({ rotate: false }),
    overlays: [popup],
    view: new o.View({ center: o.fromLonLat([0, 20]), zoom: 2 }),
  });
  Object.defineProperty(target, 'orvantaMap', { value: map, configurable: true });
  map.on('singleclick', (e) => {
    let hit: { feature: FeatureLike; layer: string } | null = null;
    map!.forEachFeatureAtPixel(
      e.pixel,
      (feature) => {
        hit = { feature, layer: String(feature.get(LAYER_TAG) ?? '') };
        return true;
      },
      { hitTolerance: 8 },
    );
    if (hit) select(hit, e.coordinate);
    else closePopup();
  });
  map.on('moveend', () => {
    if (ownFit) return;
    clearTimeout(reloadTimer);
    reloadTimer = setTimeout(reloadVisible, 300);
  });
  window.addEventListener('resize', updateSize);
  setBasemap(DEFAULT_SYNC_BASEMAP);
  return true;
}

function setBasemap(id: string): void {
  const entry = syncBasemap(id);
  $<HTMLSelectElement>('sync-basemap').value = entry.id;
  $('sync-credit').textContent = entry.credit;
  if (!map || !ol) return;
  if (basemapGroup) map.removeLayer(basemapGroup);
  const root = tileRoot();
  const tiles = (service: string, credit?: string) =>
    new ol!.TileLayer({ source: new ol!.XYZ({ url: tileURL(root, service), maxZoom: TILE_MAX_ZOOM, attributions: credit }) });
  const members = root ? [tiles(entry.service, entry.credit), ...(entry.reference ? [tiles(entry.reference)] : [])] : [];
  basemapGroup = new ol.LayerGroup({ layers: members, zIndex: 0 });
  map.getLayers().insertAt(0, basemapGroup);
}

function toggleSidebar(): void {
  const pane = $('sync-map');
  const collapsed = pane.classList.toggle('sidebar-collapsed');
  const btn = $('sync-sidebar-toggle');
  const label = collapsed ? 'Show sidebar' : 'Hide sidebar';
  btn.title = label;
  btn.setAttribute('aria-label', label);
  btn.replaceChildren(icon(collapsed ? 'menu' : 'close'));
  updateSize();
  setTimeout(updateSize, 320);
}

export async function open(target: JobRef, options: SyncMapOptions = {}): Promise<void> {
  job = target;
  const fallback = desktopCallbacks();
  callbacks = {
    summary: options.summary ?? fallback.summary,
    geojson: options.geojson ?? fallback.geojson,
    rows: options.rows ?? fallback.rows,
    csv: options.csv ?? fallback.csv,
  };
  onBack = options.onBack ?? (() => close());
  const pane = buildPane();
  pane.hidden = false;
  wire();
  setLine($('sync-error'), '');
  setLine($('sync-note'), '');
  closeTable();
  offset = 0;
  total = 0;
  const n = gen.next();
  clearLayers();
  $('sync-title').textContent = target.name || 'Synchronization';
  $('sync-schema').textContent = '';
  $('sync-features').textContent = '';
  if (!(await createMap()) || !gen.isCurrent(n)) return;
  updateSize();
  requestAnimationFrame(updateSize);
  setTimeout(updateSize, 60);
  try {
    const summary = await callbacks.summary(target.id);
    if (!gen.isCurrent(n)) return;
    $('sync-title').textContent = summary.name || target.name || 'Synchronization';
    $('sync-schema').textContent = summary.schema ?? '';
    $('sync-features').textContent = String(summary.spatial_count ?? 0);
    buildLayers(summary.layers ?? [], n);
    updateSize();
    fitLayers();
    if (!(summary.layers ?? []).length) showError(MSG_NO_TABLES);
  } catch (err) {
    if (gen.isCurrent(n)) showError(errorText(err) || 'The map could not be loaded.');
  }
}

export function close(): void {
  gen.next();
  clearTimeout(reloadTimer);
  clearLayers();
  job = null;
  active = '';
  closeTable();
  const pane = document.getElementById('sync-map');
  if (pane) pane.hidden = true;
}

function clearLayers(): void {
  for (const entry of layers) {
    map?.removeLayer(entry.layer);
    entry.layer.dispose(); // a WebGL layer's context and worker go with it
  }
  layers = [];
  active = '';
  closePopup();
  const list = document.getElementById('sync-layers');
  list?.replaceChildren();
  const title = document.getElementById('sync-layers-title');
  if (title) title.textContent = 'Layers (0)';
  refreshActive();
}

function buildLayers(records: JobMapLayer[], n: number): void {
  clearLayers();
  if (!ol || !map) return;
  const o = ol;
  $('sync-layers-title').textContent = `Layers (${records.length})`;
  for (const record of records) {
    const source = new o.VectorSource();
    // A large point layer is drawn with WebGL where it is available: drawing thousands of point
    // symbols on a canvas holds the page for most of every frame while the map moves.
    const large = isLarge(record);
    const webgl = large && /point/i.test(record.geometry_type ?? '') && webglAvailable();
    const layer = webgl
      ? new o.WebGLPointsLayer({ source, opacity: 0.8, zIndex: 10, style: WEBGL_POINT_STYLE })
      : new o.VectorLayer({ source, opacity: 0.8, zIndex: 10, style: featureStyle(o, false) });
    map.addLayer(layer);
    const name = record.name;
    const eye = h('button', { type: 'button', class: 'btn-icon sync-eye', title: 'Hide layer', attrs: { 'aria-label': `Hide ${name}` } }, icon('visibility'));
    eye.addEventListener('click', () => {
      const visible = !layer.getVisible();
      layer.setVisible(visible);
      eye.title = visible ? 'Hide layer' : 'Show layer';
      eye.setAttribute('aria-label', `${visible ? 'Hide' : 'Show'} ${name}`);
      eye.replaceChildren(icon(visible ? 'visibility' : 'visibility_off'));
    });
    const percent = h('span', { class: 'sync-opacity-value', text: '80%' });
    const slider = h('input', { type: 'range', min: '0', max: '100', value: '80', attrs: { 'aria-label': `Opacity of ${name}` } });
    slider.addEventListener('input', () => {
      layer.setOpacity(Number(slider.value) / 100);
      percent.textContent = `${slider.value}%`;
    });
    // Set through the style object: the page's policy allows no inline style attributes.
    const dot = h('span', { class: 'sync-dot', attrs: { 'aria-hidden': 'true' } });
    dot.style.background = layerColour(record.geometry_type);
    const item = h(
      'li',
      { class: 'sync-layer', dataset: { layer: name } },
      h(
        'div',
        { class: 'sync-layer-row' },
        dot,
        h('button', { type: 'button', class: 'sync-layer-name', text: `${name} (${layerCount(record)})`, on: { click: () => activate(name) } }),
        eye,
      ),
      h('label', { class: 'sync-opacity' }, h('span', { text: 'Opacity:' }), slider, percent),
    );
    $('sync-layers').append(item);
    const entry: LayerEntry = { record, source, layer, webgl, large, truncated: false, item };
    layers.push(entry);
    if (layerCount(record) > 0) {
      const ext = record.extent;
      const bbox = entry.large && Array.isArray(ext) && ext.length === 4 && ext.every((v) => Number.isFinite(v)) ? bboxText(ext as Box) : '';
      void loadFeatures(entry, bbox, n);
    }
  }
  const select = $<HTMLSelectElement>('sync-table-layer');
  select.replaceChildren(...records.map((r) => h('option', { value: r.name, text: r.name })));
  if (records.length) activate(records[0].name);
}

// Features are read FEATURE_SLICE at a time, each slice in a task of its own, so that a large
// layer does not hold the page while it is read; the layer then takes them all at once (no half
// drawn layer after a pan). Null when a newer load took over in between.
const FEATURE_SLICE = 400;

async function readFeatures(o: OL, m: OLMap, raw: unknown[], layer: string, n: number): Promise<Feature[] | null> {
  const format = new o.GeoJSON({ dataProjection: 'EPSG:4326', featureProjection: m.getView().getProjection() });
  const out: Feature[] = [];
  for (let i = 0; i < raw.length; i += FEATURE_SLICE) {
    if (i > 0) {
      await new Promise((resolve) => setTimeout(resolve, 0));
      if (!gen.isCurrent(n)) return null;
    }
    const features = format.readFeatures({ type: 'FeatureCollection', features: raw.slice(i, i + FEATURE_SLICE) });
    for (const f of features) {
      f.set(LAYER_TAG, layer, true);
      out.push(f);
    }
  }
  return out;
}

async function loadFeatures(entry: LayerEntry, bbox: string, n = gen.current): Promise<void> {
  if (!job) return;
  try {
    const answer = await callbacks.geojson(job.id, entry.record.name, bbox);
    if (!gen.isCurrent(n) || !ol || !map) return;
    const features = await readFeatures(ol, map, answer.features ?? [], entry.record.name, n);
    if (!features || !gen.isCurrent(n)) return;
    entry.source.clear(true);
    entry.source.addFeatures(features);
    entry.truncated = !!answer.truncated;
    if (entry.truncated) setLine($('sync-note'), MSG_LIMITED);
  } catch (err) {
    if (gen.isCurrent(n)) showError(errorText(err) || 'Features could not be loaded.');
  }
}

function reloadVisible(): void {
  if (!map || !ol || !job) return;
  const size = map.getSize();
  if (!size) return;
  const extent = ol.transformExtent(map.getView().calculateExtent(size), map.getView().getProjection(), 'EPSG:4326');
  const box = clampedExtent(extent as Box);
  if (!box) return;
  for (const entry of layers) {
    if (entry.layer.getVisible() && (entry.large || entry.truncated)) void loadFeatures(entry, bboxText(box));
  }
}

function fitLayers(): void {
  if (!map || !ol) return;
  const box = unionExtents(layers.map((l) => l.record.extent));
  if (!box) return;
  const extent = ol.transformExtent(box, 'EPSG:4326', map.getView().getProjection());
  ownFit = true;
  map.getView().fit(extent, { padding: [40, 40, 40, 40], maxZoom: 16, duration: 0 });
  requestAnimationFrame(() => requestAnimationFrame(() => (ownFit = false)));
}

function refreshActive(): void {
  for (const entry of layers) entry.item.classList.toggle('is-active', entry.record.name === active);
  for (const id of ['sync-show-data', 'sync-export', 'sync-table-export']) {
    const b = document.getElementById(id) as HTMLButtonElement | null;
    if (b) b.disabled = !active;
  }
  const select = document.getElementById('sync-table-layer') as HTMLSelectElement | null;
  if (select && active) select.value = active;
}

function activate(name: string): void {
  active = name;
  refreshActive();
  if (!$('sync-table').hidden) void loadPage();
}

// The feature drawn as selected, and whether its layer is drawn with WebGL.
let styled: { feature: Feature; webgl: boolean } | null = null;

function setSelectedStyle(): void {
  if (!ol) return;
  if (styled) {
    if (styled.webgl) styled.feature.unset(SELECTED_TAG);
    else styled.feature.setStyle(undefined);
    styled = null;
  }
  if (!selected || !('setStyle' in selected.feature)) return;
  const feature = selected.feature as Feature;
  const webgl = layers.some((l) => l.webgl && l.record.name === selected!.layer);
  if (webgl) feature.set(SELECTED_TAG, 1);
  else feature.setStyle(featureStyle(ol, true));
  styled = { feature, webgl };
}

function select(hit: { feature: FeatureLike; layer: string }, at?: number[]): void {
  if (!ol || !popup) return;
  selected = hit;
  setSelectedStyle();
  const props = { ...hit.feature.getProperties() };
  const rows = popupRows(hit.layer, hit.feature.getId(), props);
  $('sync-popup-rows').replaceChildren(
    ...rows.map(([name, value, isNull]) => h('tr', {}, h('th', { attrs: { scope: 'row' }, text: name }), h('td', { class: isNull ? 'is-null' : '', text: value }))),
  );
  $('sync-popup').hidden = false;
  const geometry = hit.feature.getGeometry();
  const point = geometry?.getType() === 'Point' ? (geometry as unknown as { getCoordinates(): number[] }).getCoordinates() : undefined;
  popup.setPosition(at ?? point ?? (geometry ? ol.getCenter(geometry.getExtent()) : undefined));
}

function closePopup(): void {
  selected = null;
  setSelectedStyle();
  popup?.setPosition(undefined);
  const el = document.getElementById('sync-popup');
  if (el) el.hidden = true;
}

async function copyPopup(): Promise<void> {
  if (!selected) return;
  const rows = popupRows(selected.layer, selected.feature.getId(), { ...selected.feature.getProperties() });
  try {
    await navigator.clipboard.writeText(copyText(rows));
    const btn = $('sync-popup-copy');
    btn.replaceChildren(icon('check'));
    setTimeout(() => btn.replaceChildren(icon('content_copy')), 1000);
  } catch (err) {
    showError(errorText(err));
  }
}

function openTable(): void {
  if (!active) return;
  offset = 0;
  $('sync-table').hidden = false;
  $('sync-show-data').querySelector('span:not(.material-icons)')!.textContent = 'Hide Data';
  refreshActive();
  void loadPage();
}

function closeTable(): void {
  const table = document.getElementById('sync-table');
  if (table) table.hidden = true;
  const label = document.querySelector('#sync-show-data span:not(.material-icons)');
  if (label) label.textContent = 'Show Data';
}

async function loadPage(): Promise<void> {
  if (!job || !active) return;
  const n = gen.current;
  const layer = active;
  const at = offset;
  setLine($('sync-table-error'), '');
  try {
    const page = await callbacks.rows(job.id, layer, ROWS_PER_PAGE, at);
    if (!gen.isCurrent(n) || layer !== active || at !== offset) return;
    drawPage(page);
  } catch (err) {
    if (gen.isCurrent(n)) setErrorLine($('sync-table-error'), errorText(err) || 'Attributes could not be loaded.');
  }
}

function drawPage(page: JobMapPage): void {
  const columns = page.columns ?? [];
  const rows = page.rows ?? [];
  total = page.total ?? 0;
  const head = h('thead', {}, h('tr', {}, h('th', { attrs: { scope: 'col' }, text: 'Feature ID' }), columns.map((c) => h('th', { attrs: { scope: 'col' }, text: c }))));
  const body = h(
    'tbody',
    {},
    rows.length
      ? rows.map((row) =>
          h(
            'tr',
            {
              tabIndex: 0,
              class: 'sync-row',
              dataset: { id: String(row.id) },
              on: {
                click: () => rowChosen(row),
                keydown: (e) => {
                  const key = (e as KeyboardEvent).key;
                  if (key === 'Enter' || key === ' ') {
                    e.preventDefault();
                    rowChosen(row);
                  }
                },
              },
            },
            h('td', { text: valueText(row.id) }),
            columns.map((c) => {
              const v = row.values?.[c];
              return h('td', { class: v === null || v === undefined ? 'is-null' : '', text: valueText(v) });
            }),
          ),
        )
      : h('tr', {}, h('td', { attrs: { colspan: columns.length + 1 }, class: 'muted', text: 'No rows on this page.' })),
  );
  $('sync-rows').replaceChildren(head, body);
  const state = pageState(offset, rows.length, total);
  $('sync-page').textContent = state.text;
  ($('sync-prev') as HTMLButtonElement).disabled = !state.previous;
  ($('sync-next') as HTMLButtonElement).disabled = !state.next;
}

function rowChosen(row: JobMapRow): void {
  if (!map || !ol) return;
  const entry = layers.find((l) => l.record.name === active);
  const feature = entry?.source.getFeatureById(row.id) ?? entry?.source.getFeatures().find((f) => String(f.getId()) === String(row.id));
  if (feature) {
    // The popup opens once the map has moved to the feature: opened before, its own pan into
    // view would run together with the zoom and leave the view far from the feature.
    const hit = { feature, layer: active };
    const extent = feature.getGeometry()?.getExtent();
    if (!extent) {
      select(hit);
      return;
    }
    closePopup();
    const n = gen.current;
    const view = map.getView();
    view.cancelAnimations();
    view.fit(extent, {
      padding: [48, 48, 48, 48],
      maxZoom: 18,
      duration: 200,
      callback: () => {
        if (gen.isCurrent(n)) select(hit);
      },
    });
    return;
  }
  const b = row.bbox;
  if (Array.isArray(b) && b.length === 4 && b.every((v) => Number.isFinite(v))) {
    map.getView().fit(ol.transformExtent(b, 'EPSG:4326', map.getView().getProjection()), { padding: [48, 48, 48, 48], maxZoom: 18, duration: 200 });
  }
}

async function exportCSV(): Promise<void> {
  if (!job || !active) return;
  try {
    await callbacks.csv(job.id, active);
  } catch (err) {
    showError(errorText(err));
  }
}

declare global {
  interface Window {
    OrvantaSyncMap?: { open: typeof open; close: typeof close };
  }
}

window.OrvantaSyncMap = { open, close };

// Opens the viewer for a Job through the page-global module; fails when it is missing.
export async function openSyncMap(target: JobRef, options: SyncMapOptions = {}): Promise<void> {
  const viewer = window.OrvantaSyncMap;
  if (!viewer) throw new Error('The map viewer is not loaded.');
  await viewer.open(target, options);
}
