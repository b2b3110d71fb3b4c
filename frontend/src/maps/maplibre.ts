// The parts of maplibre the preview map uses, with its stylesheet, loaded together on first use.
import 'maplibre-gl/dist/maplibre-gl.css';
export { Map, NavigationControl } from 'maplibre-gl';
