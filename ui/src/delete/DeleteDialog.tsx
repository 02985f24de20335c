import { useEffect, useState } from 'preact/hooks';
import { MiB50 } from '../advice/common';
import { api, failureText } from '../client';
import { countText, sizeText } from '../i18n/format';
import { listText, t } from '../i18n/runtime';
import { shownName } from '../names';
import { failHere, runDelete, setState, type Dialog } from '../store';
import { Icon } from '../widgets/icons';
import { Modal } from '../widgets/Modal';
import { RichText } from '../widgets/RichText';
import { DeleteProgressView } from './DeleteProgressView';
import { GroupNotes } from './GroupNotes';
import { binWarning, diskOf, idsToDelete, sizeOf, type DeletePlan } from './logic';

const HONEST_POLL_MS = 500;
const LISTED = 5;

interface Freed {
  ready: boolean;
  freed: number;
  shared: number;
  estimated: boolean;
  checked: number;
  toCheck: number;
}

const close = () => setState({ dialog: null });

function BlockedOnly({ plan }: { plan: DeletePlan }) {
  return (
    <Modal title={t('blocked.title')} onClose={close} onEnter={close} testid="blocked-dialog">
      <ul class="plain-list">
        {plan.blocked.map((b) => (
          <li key={b.id} data-testid="blocked-item">
            <Icon name="shield" size={14} /> <b>{shownName(b.path)}</b>
            <div class="muted">{b.reason}</div>
          </li>
        ))}
      </ul>
      <div class="modal-buttons">
        <button type="button" class="btn btn-primary" data-autofocus data-testid="blocked-ok" onClick={close}>
          {t('common.gotIt')}
        </button>
      </div>
    </Modal>
  );
}

export function DeleteDialog({ dialog }: { dialog: Dialog }) {
  const plan = dialog.plan as DeletePlan;
  if (!plan || !Array.isArray(plan.ids) || !plan.ids.length)
    return <BlockedOnly plan={{ ...plan, blocked: plan?.blocked ?? [] }} />;
  return <Confirm plan={plan} generation={(dialog.generation as number | null | undefined) ?? null} />;
}

function Confirm({ plan, generation }: { plan: DeletePlan; generation: number | null }) {
  const [toBin, setToBin] = useState(true);
  const [deleting, setDeleting] = useState(false);
  const known = plan.freed != null && plan.shared != null;
  const [freed, setFreed] = useState<Freed | null>(
    known ? { ready: true, freed: plan.freed!, shared: plan.shared!, estimated: false, checked: 0, toCheck: 0 } : null,
  );

  useEffect(() => {
    if (known) return;
    let gone = false;
    let timer: ReturnType<typeof setTimeout> | null = null;
    const poll = () => {
      api.basketHonest(plan.ids).then(
        (r: Freed) => {
          if (gone || !r) return;
          setFreed(r);
          if (!r.ready) timer = setTimeout(poll, HONEST_POLL_MS);
        },
        () => {},
      );
    };
    poll();
    return () => {
      gone = true;
      if (timer) clearTimeout(timer);
    };
  }, [plan]);

  const ids = idsToDelete(plan, toBin);
  // The Trash counts sizes; what the user gets back is blocks on the disk.
  const size = sizeOf(plan.rows ?? [], ids);
  const disk = diskOf(plan.rows ?? [], ids);
  const skipped = new Set(toBin ? (plan.tooBigForBin ?? []) : []);
  const nothingSkipped = ids.length === plan.ids.length;
  const ready = !!freed?.ready;
  const blocked = (plan.blocked ?? []).filter((b) => !b.warnOnly);
  const warned = (plan.blocked ?? []).filter((b) => b.warnOnly);
  const rows = plan.rows ?? [];
  const bin = toBin ? binWarning(plan.bin, size) : null;

  const start = async () => {
    setDeleting(true);
    try {
      await runDelete(ids, !toBin, generation);
    } catch (e) {
      close();
      failHere(failureText(e));
    }
  };

  return (
    <Modal
      title={t('del.ask', { count: ids.length, size: sizeText(disk) })}
      wide
      onClose={close}
      onEnter={close}
      testid="delete-dialog"
    >
      <div class="del-freed" data-testid="del-freed">
        {!ready ? (
          <p>
            <span class="spinner" aria-hidden="true" />
            {t('del.honestPending')}
            {freed &&
              freed.toCheck > 0 &&
              ' ' + t('del.honestChecked', { n: countText(freed.checked), total: countText(freed.toCheck) })}{' '}
            <span class="muted">{t('del.noWait')}</span>
          </p>
        ) : (
          freed!.shared > MiB50 &&
          nothingSkipped && (
            <p data-testid="del-honest">
              <RichText
                text={t('del.honest', {
                  freed: sizeText(freed!.freed),
                  shared: sizeText(freed!.shared),
                  est: freed!.estimated ? t('del.sampled') : '',
                })}
              />
            </p>
          )
        )}
      </div>
      <ul class="plain-list del-rows">
        {rows.slice(0, LISTED).map((r) => (
          <li key={r.id} class={skipped.has(r.id) ? 'skipped' : ''} data-testid="del-row">
            <b>{shownName(r.name)}</b>{' '}
            <span class="muted">
              {sizeText(r.size)} · {shownName(r.folder)}
            </span>
          </li>
        ))}
      </ul>
      {rows.length > LISTED && <p class="muted">{t('del.more', { count: rows.length - LISTED })}</p>}
      {plan.closeApps?.length > 0 && (
        <p class="warn-line" data-testid="del-close-apps">
          <Icon name="warning" size={14} />
          {t('del.closeApps', { apps: listText(plan.closeApps) })}
        </p>
      )}
      <GroupNotes items={blocked} kind="blocked" />
      <GroupNotes items={warned} kind="warn" />
      <label class="del-tobin">
        <input
          type="checkbox"
          checked={toBin}
          disabled={deleting}
          data-testid="del-to-bin"
          onChange={(e) => setToBin((e.target as HTMLInputElement).checked)}
        />
        {t('del.toBin')}
      </label>
      {!toBin && (
        <p class="danger-text" role="alert" data-testid="del-perm-note">
          <Icon name="warning" size={14} />
          {ready && nothingSkipped
            ? t('del.permFreed', { size: sizeText(freed!.freed) })
            : t('del.permMax', { size: sizeText(disk) })}
        </p>
      )}
      {bin && (
        <p class="warn-line" data-testid="del-bin-warn">
          {bin.key === 'bin.tooBig'
            ? t('bin.tooBig', { total: sizeText(size), cap: sizeText(bin.cap) })
            : t('bin.full', { used: sizeText(bin.used), cap: sizeText(bin.cap), total: sizeText(size) })}
        </p>
      )}
      {toBin && plan.tooBigForBin?.length > 0 && (
        <p class="rich-note" data-testid="del-too-big">
          <RichText text={t('del.tooBig', { count: plan.tooBigForBin.length })} />
        </p>
      )}
      {deleting && <DeleteProgressView permanent={!toBin} />}
      <div class="modal-buttons">
        {deleting ? (
          <button
            type="button"
            class="btn btn-primary"
            title={t('del.stopTip')}
            data-testid="del-stop"
            onClick={() => api.cancelDelete().catch(failHere)}
          >
            {t('del.stop')}
          </button>
        ) : (
          <button type="button" class="btn btn-primary" data-autofocus data-testid="del-cancel" onClick={close}>
            {t('common.cancel')}
          </button>
        )}
        <span class="spacer" />
        <button
          type="button"
          class={toBin ? 'btn btn-danger' : 'btn btn-danger btn-strong'}
          disabled={deleting || !ids.length}
          data-testid="del-go"
          onClick={() => void start()}
        >
          {deleting ? t('del.working') : toBin ? t('del.toBinBtn') : t('del.permBtn', { count: ids.length })}
        </button>
      </div>
    </Modal>
  );
}
