// Geometry helpers shared by both maps: the box around a FeatureCollection, the view bounds as a
// bbox text, and the clamped visible extent used to reload large layers.

export type Box = [west: number, south: number, east: number, north: number];

const finite = (v: unknown): v is number => typeof v === 'number' && Number.isFinite(v);

// Every position of a geometry, GeometryCollection members included.
function walk(geometry: unknown, visit: (x: number, y: number) => void): void {
  if (!geometry || typeof geometry !== 'object') return;
  const g = geometry as { type?: unknown; coordinates?: unknown; geometries?: unknown };
  if (g.type === 'GeometryCollection') {
    if (Array.isArray(g.geometries)) for (const member of g.geometries) walk(member, visit);
    return;
  }
  const depth: Record<string, number> = { Point: 0, MultiPoint: 1, LineString: 1, MultiLineString: 2, Polygon: 2, MultiPolygon: 3 };
  const d = typeof g.type === 'string' ? depth[g.type] : undefined;
  if (d === undefined) return;
  const down = (c: unknown, level: number): void => {
    if (!Array.isArray(c)) return;
    if (level === 0) {
      if (finite(c[0]) && finite(c[1])) visit(c[0], c[1]);
      return;
    }
    for (const item of c) down(item, level - 1);
  };
  down(g.coordinates, d);
}

// The box around every coordinate of the collection; null when it has none. A box of zero size
// grows by 0.01 degrees on each side so that a single point still has an area to fit.
export function dataBounds(collection: unknown): Box | null {
  const features = (collection as { features?: unknown })?.features;
  if (!Array.isArray(features)) return null;
  let w = Infinity, s = Infinity, e = -Infinity, n = -Infinity;
  for (const f of features) {
    walk((f as { geometry?: unknown })?.geometry, (x, y) => {
      if (x < w) w = x;
      if (x > e) e = x;
      if (y < s) s = y;
      if (y > n) n = y;
    });
  }
  if (w === Infinity) return null;
  if (w === e && s === n) return [w - 0.01, s - 0.01, e + 0.01, n + 0.01];
  return [w, s, e, n];
}

// West, south, east, north of a view; null unless all four are finite and ordered.
export function validBounds(w: unknown, s: unknown, e: unknown, n: unknown): Box | null {
  if (!finite(w) || !finite(s) || !finite(e) || !finite(n)) return null;
  if (e < w || n < s) return null;
  return [w, s, e, n];
}

export function bboxText(box: Box): string {
  return box.map((v) => v.toFixed(6)).join(',');
}

const round6 = (v: number) => Math.round(v * 1e6) / 1e6;

// The visible extent in degrees clamped to the world and rounded; null when nothing is left.
export function clampedExtent(box: Box): Box | null {
  const w = round6(Math.max(-180, Math.min(180, box[0])));
  const e = round6(Math.max(-180, Math.min(180, box[2])));
  const s = round6(Math.max(-90, Math.min(90, box[1])));
  const n = round6(Math.max(-90, Math.min(90, box[3])));
  if (!(e > w) || !(n > s)) return null;
  return [w, s, e, n];
}

// The union of the extents that are four finite numbers; null when none is.
export function unionExtents(extents: unknown[]): Box | null {
  let out: Box | null = null;
  for (const x of extents) {
    if (!Array.isArray(x) || x.length !== 4 || !x.every(finite)) continue;
    const [w, s, e, n] = x as number[];
    out = out ? [Math.min(out[0], w), Math.min(out[1], s), Math.max(out[2], e), Math.max(out[3], n)] : [w, s, e, n];
  }
  return out;
}
