import { useEffect, useState } from 'preact/hooks';
import { KeepButton, tickRange } from '../advice/common';
import { api } from '../client';
import { addManyToBasket } from '../dupes/ConfirmManyDialog';
import { Chip, CutPath, RevealButton } from '../dupes/common';
import { countText, dateText, secShortText, sizeText } from '../i18n/format';
import { t } from '../i18n/runtime';
import { shownName } from '../names';
import { CutName } from '../widgets/CutName';
import { TagChip } from '../widgets/TagChip';
import { Icon } from '../widgets/icons';
import {
  autoTickSimilar,
  clipLength,
  groupBytes,
  isLong,
  MEDIA,
  shownPattern,
  tickedSimBytes,
  type FrameSequence,
  type SimItem,
  type SimResult,
  type SimRule,
  type SimStatus,
} from './logic';
import { Thumb } from './thumbs';

// The last clicked card, page-wide, for shift-click ranges.
let anchor: number | null = null;
// Never changed: every tick makes a new set.
const NO_TICKS = new Set<number>();

const RULE_LABEL: Record<SimRule, string> = {
  resolution: 'sim.keepRes',
  largest: 'sim.keepLargest',
  newest: 'dp.newest',
};

export function SimResultView({
  status,
  video,
  rules,
  dir = null,
}: {
  status: SimStatus;
  video: boolean;
  rules: SimRule[];
  dir?: string | null;
}) {
  const result = status.result as SimResult;
  // Ticks belong to the result they were made on: a new result is drawn with none from its
  // first frame, where a reset after drawing would show (and could add) the old ticks a moment.
  const [tickState, setTickState] = useState<{ of: SimResult; ids: Set<number> }>({
    of: result,
    ids: new Set(),
  });
  const ticked = tickState.of === result ? tickState.ids : NO_TICKS;
  const setTicked = (next: Set<number> | ((s: Set<number>) => Set<number>)) =>
    setTickState((prev) => {
      const cur = prev.of === result ? prev.ids : NO_TICKS;
      return { of: result, ids: typeof next === 'function' ? next(cur) : next };
    });
  const [shownGroups, setShownGroups] = useState(MEDIA.groupsStep);
  useEffect(() => setShownGroups(MEDIA.groupsStep), [result]);

  const groups = result.groups ?? [];
  const tickedIds = [...ticked];
  const bytes = tickedSimBytes(groups, ticked);
  const add = () => addManyToBasket(tickedIds, bytes, video);
  const onTick = (order: number[], id: number, shift: boolean) => {
    setTicked((s) => tickRange(order, s, anchor, id, shift));
    anchor = id;
  };

  return (
    <div class="sim-result" data-testid="sim-result">
      <div class="dp-result-head">
        <div>
          <div class="dp-headline" data-testid="sim-groups-total">
            {result.totalGroups
              ? t(video ? 'sim.groupsVideos' : 'sim.groupsImages', { count: result.totalGroups })
              : t(video ? 'sim.noVideos' : 'sim.noImages')}
          </div>
          {status.cancelled && <div class="warn-line">{t('sim.stopped')}</div>}
          <div class="muted" data-testid="sim-compared">
            {t(video ? 'sim.comparedVideos' : 'sim.comparedImages', {
              files: countText(result.files),
              similar: countText(result.totalFiles),
              secs: secShortText(status.elapsedMs ?? 0),
            })}
          </div>
          {!video && (result.seqFiles ?? 0) > 0 && (
            <div class="muted" data-testid="sim-set-aside">
              {t('sim.setAside', { count: result.seqFiles ?? 0 })}
            </div>
          )}
          {result.totalGroups > groups.length && (
            <div class="muted" data-testid="sim-listed-top">
              {t('sim.listedTop', { count: groups.length })}
            </div>
          )}
        </div>
      </div>

      {groups.length > 0 && (
        <div class="dp-tickrow" data-testid="sim-tickrow">
          <span class="muted">{t('sim.helperLead')}</span>
          {rules.map((r) => (
            <Chip key={r} testid={`sim-rule-${r}`} onClick={() => setTicked(autoTickSimilar(groups, r))}>
              {t(RULE_LABEL[r])}
            </Chip>
          ))}
          {ticked.size > 0 && (
            <button type="button" class="link-btn" data-testid="sim-untick" onClick={() => setTicked(new Set())}>
              {t('sim.untickAll')}
            </button>
          )}
          <span class="spacer" />
          <button class="btn btn-sm btn-primary" data-testid="sim-add-checked" disabled={!ticked.size} onClick={add}>
            {ticked.size ? t('dp.addChecked', { count: ticked.size, size: sizeText(bytes) }) : t('sim.tickFirst')}
          </button>
          <KeepButton ids={tickedIds} kept={false} disabled={!ticked.size} />
        </div>
      )}

      {!video && (result.sequences?.length ?? 0) > 0 && <Sequences result={result} />}

      <div class="sim-groups" data-testid="sim-groups">
        {groups.slice(0, shownGroups).map((g, i) => (
          <MediaGroup
            key={i}
            items={g}
            more={result.more?.[i] ?? 0}
            video={video}
            dir={dir}
            ticked={ticked}
            onTick={onTick}
          />
        ))}
      </div>
      {groups.length > shownGroups && (
        <button
          type="button"
          class="btn btn-sm"
          data-testid="sim-more30"
          onClick={() => setShownGroups((n) => n + MEDIA.groupsStep)}
        >
          {t('sim.more30', { count: groups.length - shownGroups })}
        </button>
      )}
    </div>
  );
}

function Sequences({ result }: { result: SimResult }) {
  const [open, setOpen] = useState(false);
  const seqs = result.sequences ?? [];
  return (
    <section class="dp-needed sim-seqs" data-testid="sim-seqs">
      <button type="button" class="dp-needed-head" data-testid="sim-seqs-toggle" onClick={() => setOpen(!open)}>
        <Icon name="lock" size={14} />
        <b>{t('seq.title', { count: result.seqFiles ?? 0 })}</b>
        <span class="muted">
          {t('dp.programN', { groups: countText(result.seqCount ?? 0), size: sizeText(result.seqBytes ?? 0) })}
        </span>
        <span class="link-text">{open ? t('common.collapse') : t('dp.look')}</span>
      </button>
      {open && (
        <div class="dp-needed-body">
          <p class="muted">{t('seq.text')}</p>
          {seqs.slice(0, MEDIA.sequencesShown).map((s) => (
            <SequenceRow key={`${s.folder}\u0000${s.pattern}`} seq={s} />
          ))}
        </div>
      )}
    </section>
  );
}

function SequenceRow({ seq }: { seq: FrameSequence }) {
  return (
    <div class="sim-seq" data-testid="sim-seq">
      <Thumb
        class="sim-seq-thumb"
        loadKey={seq.firstPath}
        load={() => api.simThumb(seq.firstPath, MEDIA.seqThumbSize)}
        alt={shownName(seq.pattern)}
      />
      <span class="sim-seq-name" data-testid="sim-seq-pattern">
        {shownName(shownPattern(seq.pattern))} × {countText(seq.count)}
      </span>
      <CutPath title={shownName(seq.folder)}>{shownName(seq.folder)}</CutPath>
      <span class="muted">{sizeText(seq.bytes)}</span>
      <RevealButton id={seq.firstId} />
    </div>
  );
}

function MediaGroup({
  items,
  more,
  video,
  dir,
  ticked,
  onTick,
}: {
  items: SimItem[];
  more: number;
  video: boolean;
  dir: string | null;
  ticked: Set<number>;
  onTick: (order: number[], id: number, shift: boolean) => void;
}) {
  const [all, setAll] = useState(false);
  const first = video ? MEDIA.shownVideos : MEDIA.shownImages;
  const shown = all ? items : items.slice(0, first);
  const order = shown.map((it) => it.id);
  const { total, keepOne } = groupBytes(items);
  return (
    <div class={video ? 'sim-media-group sim-videos' : 'sim-media-group'} data-testid="sim-group">
      <div class="dp-group-head">
        <b>{t(video ? 'sim.groupVideos' : 'sim.groupImages', { count: items.length + more })}</b>
        <span class="muted">
          {more > 0
            ? t('sim.listedBiggest', { count: items.length, size: sizeText(total) })
            : t('sb.total', { size: sizeText(total) })}
        </span>
        <span class="spacer" />
        <span class="dp-saves">{t('sim.keepOne', { size: sizeText(keepOne) })}</span>
      </div>
      <div class={video ? 'sim-rows' : 'sim-grid'}>
        {shown.map((it) => (
          <MediaCard
            key={it.id}
            item={it}
            video={video}
            dir={dir}
            on={ticked.has(it.id)}
            onTick={(shift) => onTick(order, it.id, shift)}
          />
        ))}
      </div>
      {!all && items.length > first && (
        <button type="button" class="link-btn" data-testid="sim-show-listed" onClick={() => setAll(true)}>
          {t('sim.showListed', { count: items.length })}
        </button>
      )}
      {more > 0 && (all || items.length <= first) && (
        <p class="muted" data-testid="sim-not-listed">
          {t('sim.notListed', { count: more })}
        </p>
      )}
    </div>
  );
}

function MediaCard({
  item,
  video,
  dir,
  on,
  onTick,
}: {
  item: SimItem;
  video: boolean;
  dir: string | null;
  on: boolean;
  onTick: (shift: boolean) => void;
}) {
  const name = shownName(item.name);
  return (
    <div
      class={on ? 'sim-card cut-host ticked' : 'sim-card cut-host'}
      data-testid="sim-card"
      data-id={item.id}
      onClick={(e) => {
        if (!(e.target as HTMLElement).closest('button')) onTick(e.shiftKey);
      }}
    >
      {video ? (
        <div class="sim-frames">
          {Array.from({ length: MEDIA.frames }, (_, k) => (
            <Thumb
              key={k}
              class="sim-frame"
              testid="sim-frame"
              loadKey={`${item.path}\u0000${k}\u0000${dir ?? ''}`}
              load={() => api.simVideoFrame(item.path, k, item.duration ?? 0, dir)}
              alt={t('sim.frame', { name, n: k + 1 })}
            />
          ))}
        </div>
      ) : (
        <div class="sim-pic">
          <Thumb loadKey={item.path} load={() => api.simThumb(item.path, MEDIA.thumbSize)} alt={name} />
          {isLong(item.width, item.height) && (
            <span class="badge sim-long" title={t('sim.longTip')} data-testid="sim-long">
              {t('sim.long')}
            </span>
          )}
        </div>
      )}
      <div class="sim-card-text">
        <div class="sim-card-line">
          <input
            type="checkbox"
            checked={on}
            data-testid="sim-tick"
            aria-label={name}
            onClick={(e) => e.preventDefault()}
          />
          <span class="sim-name" data-testid="sim-name">
            <CutName name={item.name} />
          </span>
          {item.kept && <TagChip kind={1} />}
        </div>
        <div class="muted sim-facts" data-testid="sim-facts">
          {item.width}×{item.height}
          {video ? ` · ${clipLength(item.duration ?? 0)}` : ''} · {sizeText(item.size)} · {dateText(item.mtime)}
          {item.kept ? ` ${t('sim.keptMark')}` : ''}
        </div>
        <div class="sim-card-line">
          <CutPath title={shownName(item.folder)}>{shownName(item.folder)}</CutPath>
          <RevealButton id={item.id} />
        </div>
      </div>
    </div>
  );
}
