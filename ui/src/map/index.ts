// The space map's two charts, plugged into the explorer's map pane.
import { registerPanel } from '../explorer/slots';
import './map.css';
import { SunburstView } from './SunburstView';
import { TreemapView } from './TreemapView';

registerPanel('map.treemap', TreemapView);
registerPanel('map.sunburst', SunburstView);
