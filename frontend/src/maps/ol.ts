// The parts of OpenLayers the synchronization map uses, loaded together on first use.
import 'ol/ol.css';
export { default as Map } from 'ol/Map';
export { default as View } from 'ol/View';
export { default as Overlay } from 'ol/Overlay';
export { default as TileLayer } from 'ol/layer/Tile';
export { default as LayerGroup } from 'ol/layer/Group';
export { default as VectorLayer } from 'ol/layer/Vector';
export { default as WebGLPointsLayer } from 'ol/layer/WebGLPoints';
export { default as VectorSource } from 'ol/source/Vector';
export { default as XYZ } from 'ol/source/XYZ';
export { default as GeoJSON } from 'ol/format/GeoJSON';
export { defaults as defaultControls } from 'ol/control/defaults';
export { fromLonLat, transformExtent } from 'ol/proj';
export { getCenter, isEmpty as isEmptyExtent } from 'ol/extent';
export { Style, Circle as CircleStyle, Fill, Stroke } from 'ol/style';
