// The explorer frame around the panels, one file per concern.
export { AdminOffer } from './AdminOffer';
export { ChangesBanner, HiddenSpaceBanner, LostRootBanner, SavedScanBanner, hiddenBannerShown } from './banners';
export { useChangesPoller } from './changesPoller';
export { ScanStrip } from './ScanStrip';
export { Splitter } from './Splitter';
export { StatusBar } from './StatusBar';
export { SubBar } from './SubBar';
export { SummaryBar } from './SummaryBar';
export { Breadcrumbs, TopBar } from './TopBar';
