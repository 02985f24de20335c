import { useEffect, useRef, useState } from 'preact/hooks';
import { api, failureText } from '../client';
import { dateText, sizeText } from '../i18n/format';
import { t } from '../i18n/runtime';
import { shownName } from '../names';
import { readPref, writePref } from '../prefs';
import { watchStore } from '../store';
import { Modal } from '../widgets/Modal';
import { Icon } from '../widgets/icons';
import { ffmpegDir, MEDIA, minutesLength, type Preview, type TextPreview } from './logic';
import { jpegUrl } from './thumbs';

const OPEN = 'kvq.previewOpen';
const WRAP = 'kvq.previewWrap';

export function PreviewPanel() {
  const selected = watchStore((s) => s.selected);
  const [open, setOpen] = useState(() => readPref(OPEN) !== '0');
  const [wrap, setWrap] = useState(() => readPref(WRAP) !== '0');
  const [info, setInfo] = useState<Preview | null>(null);
  const [image, setImage] = useState<string | null>(null);
  const [imageWaiting, setImageWaiting] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const [bigger, setBigger] = useState(false);
  const asked = useRef(0);

  useEffect(() => {
    const n = ++asked.current;
    let url: string | null = null;
    setInfo(null);
    setImage(null);
    setImageWaiting(false);
    setError(null);
    setBigger(false);
    if (open && selected !== null) {
      const dir = ffmpegDir();
      const current = () => n === asked.current;
      api.preview(selected, dir).then(
        (p: Preview) => {
          if (!current()) return;
          setInfo(p);
          if (p.kind === 'image' || (p.kind === 'video' && p.video)) {
            setImageWaiting(true);
            api.previewImage(selected, MEDIA.previewSize, dir).then(
              (bytes) => {
                if (!current()) return;
                url = jpegUrl(bytes);
                setImage(url);
                setImageWaiting(false);
              },
              (e: unknown) => {
                if (!current()) return;
                setImageWaiting(false);
                setError(failureText(e));
              },
            );
          }
        },
        (e: unknown) => current() && setError(failureText(e)),
      );
    }
    return () => {
      if (url) URL.revokeObjectURL(url);
    };
  }, [selected, open]);

  const toggle = () => {
    writePref(OPEN, open ? '0' : '1');
    setOpen(!open);
  };
  const changeWrap = (on: boolean) => {
    writePref(WRAP, on ? '1' : '0');
    setWrap(on);
  };

  return (
    <section class={open ? 'pv-panel open' : 'pv-panel'} data-testid="preview-panel">
      <button type="button" class="pv-head" aria-expanded={open} data-testid="pv-head" onClick={toggle}>
        <span class={open ? 'chev open' : 'chev'}>
          <Icon name="chevron" size={12} />
        </span>
        <b>{t('pv.title')}</b>
        {open && info && (
          <span class="pv-name" data-testid="pv-name" title={shownName(info.name)}>
            {shownName(info.name)}
          </span>
        )}
      </button>
      {open && (
        <div class="pv-body" data-testid="pv-body">
          {selected === null ? (
            <p class="muted">{t('pv.pick')}</p>
          ) : (
            info && (
              <Body
                info={info}
                image={image}
                imageWaiting={imageWaiting}
                wrap={wrap}
                onWrap={changeWrap}
                onBigger={() => setBigger(true)}
              />
            )
          )}
          {error && (
            <p class="muted pv-error" data-testid="pv-error">
              {error}
            </p>
          )}
        </div>
      )}
      {bigger && info?.text && (
        <BiggerText
          name={info.name}
          text={info.text}
          wrap={wrap}
          onWrap={changeWrap}
          onClose={() => setBigger(false)}
        />
      )}
    </section>
  );
}

function Body({
  info,
  image,
  imageWaiting,
  wrap,
  onWrap,
  onBigger,
}: {
  info: Preview;
  image: string | null;
  imageWaiting: boolean;
  wrap: boolean;
  onWrap: (on: boolean) => void;
  onBigger: () => void;
}) {
  const meta = (
    <p class="muted pv-meta" data-testid="pv-meta">
      {t('pv.meta', { size: sizeText(info.size), date: dateText(info.mtime) })}
    </p>
  );
  if (info.kind === 'image' || info.kind === 'video')
    return (
      <>
        {image ? (
          <img class="pv-image" src={image} alt={shownName(info.name)} data-testid="pv-image" />
        ) : info.note ? (
          <p class="muted" data-testid="pv-note">
            {info.note}
          </p>
        ) : imageWaiting ? (
          <p class="muted">{t('pv.loading')}</p>
        ) : null}
        {info.kind === 'video' && info.video && (
          <p class="muted" data-testid="pv-video">
            {t('pv.video', { len: minutesLength(info.video[0]), w: info.video[1], h: info.video[2] })}
          </p>
        )}
        {meta}
      </>
    );
  if (info.kind === 'text' && info.text) {
    const tp = info.text;
    if (tp.binary)
      return (
        <>
          <p class="muted" data-testid="pv-not-text">
            {t('pv.notText')}
          </p>
          {meta}
        </>
      );
    return (
      <>
        <div class="pv-tools">
          <label>
            <input
              type="checkbox"
              checked={wrap}
              data-testid="pv-wrap"
              onChange={(e) => onWrap((e.target as HTMLInputElement).checked)}
            />
            {t('pv.wrap')}
          </label>
          <button type="button" class="link-btn" data-testid="pv-bigger" onClick={onBigger}>
            {t('pv.bigger')}
          </button>
        </div>
        <pre class={wrap ? 'pv-text wrap' : 'pv-text'} data-testid="pv-text">
          {tp.text}
        </pre>
        <p class="muted" data-testid="pv-lines">
          {t('pv.firstLines', { enc: tp.encoding, n: tp.lines })}
          {tp.truncated ? ` ${t('pv.truncated')}` : ''}
        </p>
        {meta}
      </>
    );
  }
  return (
    <>
      <p class="muted" data-testid="pv-none">
        {t('pv.none')}
      </p>
      {meta}
    </>
  );
}

function BiggerText({
  name,
  text,
  wrap,
  onWrap,
  onClose,
}: {
  name: string;
  text: TextPreview;
  wrap: boolean;
  onWrap: (on: boolean) => void;
  onClose: () => void;
}) {
  return (
    <Modal title={t('pv.of', { name: shownName(name) })} onClose={onClose} wide testid="pv-bigger-view">
      <div class="pv-big-head">
        <b class="pv-name">{shownName(name)}</b>
        <span class="muted">{t('pv.firstLines', { enc: text.encoding, n: text.lines })}</span>
        <label>
          <input type="checkbox" checked={wrap} onChange={(e) => onWrap((e.target as HTMLInputElement).checked)} />
          {t('pv.wrap')}
        </label>
        <span class="spacer" />
        <button class="btn" data-autofocus data-testid="pv-big-close" onClick={onClose}>
          {t('common.close')}
        </button>
      </div>
      <pre class={wrap ? 'pv-text pv-big wrap' : 'pv-text pv-big'}>{text.text}</pre>
    </Modal>
  );
}
