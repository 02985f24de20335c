import { useEffect, useLayoutEffect, useRef, useState } from 'preact/hooks';
import { exposeAutomation } from '../automation';
import { api, failureText } from '../client';
import { sizeText } from '../i18n/format';
import { t } from '../i18n/runtime';
import { shownName } from '../names';
import { setState, watchStore } from '../store';
import { Icon } from '../widgets/icons';
import { ask, clear, MAX_QUESTION, MAX_TURNS, retry, turnsOf, watchTurns, type Sender } from './followup';

export interface Explanation {
  source: string;
  title: string;
  purpose: string;
  delete: string;
  after: string;
  risk: 'safe' | 'review' | 'keep';
  matched: string;
  inside: boolean;
  evidence?: string;
}

export interface ItemExplanation {
  path: string;
  name: string;
  isDir: boolean;
  size: number;
  files: number;
  rule: Explanation | null;
  ai: Explanation | null;
  aiEnabled: boolean;
  aiProvider: string | null;
}

const PROVIDERS: Record<string, string> = {
  'claude-code': 'Claude Code',
  codex: 'Codex',
  gemini: 'Gemini',
  claude: 'Claude',
};

export const providerName = (id: string | null | undefined) => (id ? (PROVIDERS[id] ?? id) : '');

const LEVELS: Record<string, { key: string; cls: string }> = {
  safe: { key: 'level.safe', cls: 'lvl-safe' },
  review: { key: 'risk.review', cls: 'lvl-review' },
  keep: { key: 'level.keep', cls: 'lvl-keep' },
};

function LevelChip({ risk }: { risk: string }) {
  const l = LEVELS[risk] ?? LEVELS.review;
  return (
    <span class={`level-chip ${l.cls}`} data-testid="ex-level" data-risk={risk}>
      {t(l.key)}
    </span>
  );
}

function ExplanationCard({ ex, itemName }: { ex: Explanation; itemName: string }) {
  const rule = ex.source === 'rule';
  return (
    <section class={rule ? 'ex-card' : 'ex-card ex-ai'} data-testid={rule ? 'ex-rule-card' : 'ex-ai-card'}>
      <div class="ex-card-head">
        <LevelChip risk={ex.risk} />
        <span class={rule ? 'muted' : 'ex-src-ai'}>
          {rule ? t('ex.srcRule') : t('ex.srcAi', { provider: providerName(ex.source) })}
        </span>
      </div>
      <h3 class="ex-title">{ex.title}</h3>
      {ex.inside && (
        <p class="muted" data-testid="ex-inside">
          {t('ex.inside', { name: itemName, matched: ex.matched })}
        </p>
      )}
      <dl class="ex-texts">
        <dt>{t('ex.purpose')}</dt>
        <dd>{ex.purpose}</dd>
        <dt>{t('ex.delete')}</dt>
        <dd>{ex.delete}</dd>
        <dt>{t('ex.after')}</dt>
        <dd>{ex.after}</dd>
      </dl>
      {ex.evidence && <p class="muted">{t('ex.evidence', { e: ex.evidence })}</p>}
    </section>
  );
}

export function ExplainPanel() {
  const id = watchStore((s) => s.explain);
  const [result, setResult] = useState<ItemExplanation | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [asking, setAsking] = useState(false);
  const shownId = useRef<number | null>(null);

  useEffect(() => {
    shownId.current = id;
    setResult(null);
    setError(null);
    setAsking(false);
    if (id === null) return;
    api.explainItem(id).then(
      (r: ItemExplanation) => shownId.current === id && setResult(r),
      (e) => shownId.current === id && setError(failureText(e)),
    );
  }, [id]);

  if (id === null) return null;

  const askAi = async () => {
    setAsking(true);
    setError(null);
    const started = performance.now();
    try {
      const ans: Explanation = await api.aiExplain(id);
      if (shownId.current !== id) return;
      setResult((r) => (r ? { ...r, ai: ans } : r));
      exposeAutomation({ lastAi: { ms: Math.round(performance.now() - started), source: ans?.source } });
    } catch (e) {
      if (shownId.current === id) setError(failureText(e));
    } finally {
      if (shownId.current === id) setAsking(false);
    }
  };

  const provider = providerName(result?.aiProvider);
  return (
    <aside class="ex-panel" aria-label={t('ex.panel')} data-testid="explain-panel">
      <div class="ex-head">
        <b>{t('ctx.what')}</b>
        <span class="spacer" />
        <button
          type="button"
          class="icon-btn"
          title={t('common.close')}
          aria-label={t('common.close')}
          data-testid="ex-close"
          onClick={() => setState({ explain: null })}
        >
          ✕
        </button>
      </div>
      {!result && !error && <p class="muted">{t('ex.loading')}</p>}
      {result && (
        <div class="ex-body">
          <div class="ex-item" data-testid="ex-item">
            <b>{shownName(result.name)}</b>
            <span class="muted ex-path">{shownName(result.path)}</span>
            <span>
              {sizeText(result.size)}
              {result.isDir && ' ' + t('ex.nFiles', { count: result.files })}
            </span>
            <button
              type="button"
              class="btn btn-sm"
              data-testid="ex-reveal"
              onClick={() => api.revealItem(id).catch((e) => setError(failureText(e)))}
            >
              <Icon name="reveal" size={14} />
              {t('ctx.reveal')}
            </button>
          </div>
          {result.rule ? (
            <ExplanationCard ex={result.rule} itemName={shownName(result.name)} />
          ) : (
            <>
              <section class="ex-card" data-testid="ex-unknown-card">
                <div class="ex-card-head">
                  <LevelChip risk="review" />
                  <span class="muted">{t('ex.srcRule')}</span>
                </div>
                <h3 class="ex-title">{t('ex.unknown')}</h3>
                <p>{t('ex.unknownText', { what: result.isDir ? t('ex.aFolder') : t('ex.aFile') })}</p>
              </section>
              {result.ai ? (
                <ExplanationCard ex={result.ai} itemName={shownName(result.name)} />
              ) : (
                result.aiEnabled && (
                  <div class="ex-ask" data-testid="ex-ask">
                    <button
                      type="button"
                      class="btn btn-primary"
                      disabled={asking}
                      data-testid="ex-ask-ai"
                      onClick={() => void askAi()}
                    >
                      {asking ? t('ex.askingAi', { provider }) : t('ex.askAi', { provider })}
                    </button>
                    <p class="muted">{t('ex.askNote')}</p>
                  </div>
                )
              )}
            </>
          )}
          {result.aiEnabled && result.aiProvider && (result.rule || result.ai) && (
            <FollowUpThread
              path={result.path}
              provider={provider}
              sender={(turns, question) => api.aiFollowup(id, turns, question)}
            />
          )}
          {!result.aiEnabled && (
            <p class="muted ex-hint" data-testid="ex-enable-hint">
              {t('ex.enableHint')}
            </p>
          )}
        </div>
      )}
      {error && (
        <p class="ex-error warn-line" role="alert" data-testid="ex-error">
          {error}
        </p>
      )}
    </aside>
  );
}

function useTurns(path: string) {
  const [, bump] = useState(0);
  useEffect(() => watchTurns(() => bump((n) => n + 1)), []);
  return turnsOf(path);
}

export function FollowUpThread({ path, provider, sender }: { path: string; provider: string; sender: Sender }) {
  const turns = useTurns(path);
  const [draft, setDraft] = useState('');
  const [now, setNow] = useState(Date.now());
  const end = useRef<HTMLLIElement>(null);
  const pendingTurn = turns.find((x) => x.since !== undefined);
  const busy = !!pendingTurn;
  const limit = turns.length >= MAX_TURNS;

  useEffect(() => {
    if (!busy) return;
    setNow(Date.now());
    const timer = setInterval(() => setNow(Date.now()), 1000);
    return () => clearInterval(timer);
  }, [busy]);
  useLayoutEffect(() => {
    end.current?.scrollIntoView?.({ block: 'nearest' });
  }, [turns.length, pendingTurn?.since]);

  const secs = pendingTurn?.since !== undefined ? Math.max(0, Math.floor((now - pendingTurn.since) / 1000)) : 0;
  const submit = () => {
    if (ask(path, draft, sender)) setDraft('');
  };

  return (
    <div class="fu" data-testid="followup">
      <ol class="fu-thread" aria-label={t('fu.label')}>
        {turns.map((x, i) => (
          <li key={i} class={x.error !== undefined ? 'fu-turn fu-failed' : 'fu-turn'} data-testid="fu-turn">
            <div class="fu-q">
              <span class="muted">{t('fu.you')}</span>
              <div class="fu-bubble">{x.question}</div>
            </div>
            <div class="fu-a">
              <span class="muted">{t('fu.ai', { provider })}</span>
              {x.since !== undefined ? (
                <span class="fu-dots" role="status" aria-label={t('fu.thinking')} data-testid="fu-thinking">
                  <i />
                  <i />
                  <i />
                </span>
              ) : x.error !== undefined ? (
                <div>
                  <span data-testid="fu-error">{x.error}</span>{' '}
                  <button
                    type="button"
                    class="btn btn-sm"
                    disabled={busy}
                    data-testid="fu-retry"
                    onClick={() => retry(path, i, sender)}
                  >
                    {t('fu.retry')}
                  </button>
                </div>
              ) : (
                <div data-testid="fu-answer">{x.answer}</div>
              )}
            </div>
          </li>
        ))}
        <li ref={end} class="fu-end" aria-hidden="true" />
      </ol>
      <div class="fu-input">
        {limit ? (
          <p class="muted" data-testid="fu-limit">
            {t('fu.limit')}
          </p>
        ) : (
          <>
            <textarea
              rows={2}
              class="input"
              placeholder={t('fu.placeholder')}
              maxLength={MAX_QUESTION}
              disabled={busy}
              value={draft}
              data-testid="fu-draft"
              onInput={(e) => setDraft((e.target as HTMLTextAreaElement).value.slice(0, MAX_QUESTION))}
              onKeyDown={(e) => {
                if (e.key === 'Enter' && !e.shiftKey && !e.isComposing) {
                  e.preventDefault();
                  submit();
                }
              }}
            />
            {draft.length > 400 && (
              <span class="muted" data-testid="fu-counter">
                {draft.length} / {MAX_QUESTION}
              </span>
            )}
            <button
              type="button"
              class="btn btn-sm btn-primary"
              disabled={busy || !draft.trim()}
              data-testid="fu-send"
              onClick={submit}
            >
              {busy ? t('fu.asking', { provider, secs }) : t('fu.send')}
            </button>
          </>
        )}
      </div>
      <div class="fu-foot">
        <p class="muted">{t('ai.followPrivacy')}</p>
        {turns.length > 0 && (
          <button type="button" class="link-btn" disabled={busy} data-testid="fu-clear" onClick={() => clear(path)}>
            {t('fu.clear')}
          </button>
        )}
      </div>
    </div>
  );
}
