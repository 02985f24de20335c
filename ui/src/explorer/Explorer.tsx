import { useRef, useState } from 'preact/hooks';
import { readNumber, writePref } from '../prefs';
import { watchStore } from '../store';
import { ContextMenu } from './ContextMenu';
import { FolderList } from './FolderList';
import { FolderTree } from './FolderTree';
import {
  ChangesBanner,
  HiddenSpaceBanner,
  LostRootBanner,
  SavedScanBanner,
  ScanStrip,
  Splitter,
  StatusBar,
  SubBar,
  SummaryBar,
  TopBar,
} from './frame';
import { panel } from './slots';

export const clampTreeWidth = (x: number) => Math.round(Math.min(560, Math.max(220, x)));
export const clampMapFrac = (f: number) => Math.min(0.85, Math.max(0.15, f));

function Slot({ name }: { name: string }) {
  const View = panel(name);
  return View ? <View /> : null;
}

export default function ExplorerView() {
  const tab = watchStore((s) => s.tab);
  const mapKind = watchStore((s) => s.mapKind);
  const explain = watchStore((s) => s.explain);
  const [treeW, setTreeW] = useState(() => readNumber('kvq.treeW2', 300));
  const [mapFrac, setMapFrac] = useState(() => readNumber('kvq.mapFrac', 0.55));
  const centre = useRef<HTMLDivElement>(null);
  const explainPanel = explain !== null && panel('explain');
  const map = panel(mapKind === 'sunburst' ? 'map.sunburst' : 'map.treemap');
  // The right column exists once one of its panels does; an empty one would only narrow the list.
  const rightCol = !!(panel('preview') || panel('basket'));
  const cols = `${treeW}px 5px minmax(0, 1fr)${rightCol ? ' 300px' : ''}${explainPanel ? ' 380px' : ''}`;

  return (
    <div class="explorer" data-testid="explorer-view">
      <TopBar />
      <ScanStrip />
      <SavedScanBanner />
      <LostRootBanner />
      <ChangesBanner />
      <HiddenSpaceBanner />
      <SubBar />
      <Slot name="filter-bar" />
      <div class="main-grid" style={{ gridTemplateColumns: cols }}>
        <div class="tree-col">
          <FolderTree />
        </div>
        <Splitter
          dir="v"
          onMove={(x) => {
            const w = clampTreeWidth(x);
            setTreeW(w);
            writePref('kvq.treeW2', String(w));
          }}
        />
        <div class="centre" ref={centre}>
          {tab === 'map' ? (
            map ? (
              <div
                class="centre-split"
                style={{ gridTemplateRows: `minmax(120px, ${mapFrac}fr) 5px minmax(120px, ${1 - mapFrac}fr)` }}
              >
                <div class="map-area">
                  <Slot name={mapKind === 'sunburst' ? 'map.sunburst' : 'map.treemap'} />
                </div>
                <Splitter
                  dir="h"
                  onMove={(y) => {
                    const box = centre.current?.getBoundingClientRect();
                    if (!box || box.height <= 0) return;
                    const f = clampMapFrac((y - box.top) / box.height);
                    setMapFrac(f);
                    writePref('kvq.mapFrac', String(f));
                  }}
                />
                <FolderList />
              </div>
            ) : (
              <FolderList />
            )
          ) : (
            <Slot name={`tab.${tab}`} />
          )}
        </div>
        {rightCol && (
          <div class="right-col">
            <Slot name="preview" />
            <Slot name="basket" />
          </div>
        )}
        {explainPanel && (
          <div class="explain-col">
            <Slot name="explain" />
          </div>
        )}
      </div>
      <SummaryBar />
      <StatusBar />
      <ContextMenu />
    </div>
  );
}
