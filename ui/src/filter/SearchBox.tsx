import { useEffect, useRef, useState } from 'preact/hooks';
import { t } from '../i18n/runtime';
import { emptyFilter, getState, watchStore } from '../store';
import { Icon } from '../widgets/icons';
import { applyFilter } from './apply';
import './filter.css';

/** The top bar's name search: the filter's text, applied 250 ms after the last key or at Enter. */
export function SearchBox() {
  const stored = watchStore((s) => s.filter.text);
  const done = watchStore((s) => !!s.progress?.done);
  const [text, setText] = useState(stored);
  const editing = useRef(false);
  const timer = useRef<ReturnType<typeof setTimeout> | null>(null);

  useEffect(() => {
    if (!editing.current) setText(stored);
  }, [stored]);
  useEffect(
    () => () => {
      if (timer.current) clearTimeout(timer.current);
    },
    [],
  );

  const stop = () => {
    if (timer.current) clearTimeout(timer.current);
    timer.current = null;
  };
  const apply = (v: string) => {
    stop();
    if (!getState().progress?.done) return;
    editing.current = false;
    applyFilter({ ...getState().filter, text: v.trim() });
  };

  return (
    <label class="search-box">
      <Icon name="search" />
      <input
        type="text"
        aria-label={t('top.searchLabel')}
        placeholder={done ? t('top.searchPh') : t('top.searchWait')}
        spellcheck={false}
        autocomplete="off"
        disabled={!done}
        value={text}
        data-testid="search-box"
        onInput={(e) => {
          const v = (e.currentTarget as HTMLInputElement).value;
          setText(v);
          editing.current = true;
          stop();
          timer.current = setTimeout(() => apply(v), 250);
        }}
        onKeyDown={(e) => {
          if (e.key === 'Enter') {
            e.preventDefault();
            apply((e.currentTarget as HTMLInputElement).value);
          } else if (e.key === 'Escape') {
            e.preventDefault();
            stop();
            editing.current = false;
            setText('');
            applyFilter(emptyFilter());
          }
        }}
      />
    </label>
  );
}
