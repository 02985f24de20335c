import { registerPanel } from '../explorer/slots';
import { FilterBar } from './FilterBar';
import { SearchBox } from './SearchBox';
import { SearchResultsPanel } from './SearchResultsPanel';

registerPanel('filter-bar', FilterBar);
registerPanel('search-box', SearchBox);
registerPanel('tab.search', SearchResultsPanel);
