import { registerPanel } from '../explorer/slots';
import { ExplainPanel } from './ExplainPanel';
import { SuggestionsPanel } from './SuggestionsPanel';
import './advice.css';

registerPanel('tab.suggest', SuggestionsPanel);
registerPanel('explain', ExplainPanel);
