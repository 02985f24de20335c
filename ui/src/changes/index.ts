import { registerPanel } from '../explorer/slots';
import { ChangesPanel } from './ChangesPanel';

registerPanel('tab.changes', ChangesPanel);
