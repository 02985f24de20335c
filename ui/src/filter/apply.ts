import { getState, setState, type Filter } from '../store';
import { filterText, filterToQuery, isEmptyFilter } from './syntax';

/** Stores a filter and the search it stands for; the results tab shows it unless the map lights it. */
export function applyFilter(filter: Filter): void {
  const s = getState();
  if (isEmptyFilter(filter)) {
    setState({ filter, search: null, mapFilter: false, ...(s.tab === 'search' ? { tab: 'map' } : {}) });
    return;
  }
  const label = filterText(filter);
  console.log(`filter: ${label}`);
  setState({
    filter,
    search: { label, query: filterToQuery(filter, s.current) },
    ...(s.mapFilter ? {} : { tab: 'search' }),
  });
}
