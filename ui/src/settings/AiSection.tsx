import { useEffect, useState } from 'preact/hooks';
import { api, failureText } from '../client';
import { t } from '../i18n/runtime';
import './ai.css';

export interface AiSettings {
  enabled: boolean;
  provider: string | null;
  detected: { claudeCode: string | null; codex: string | null };
  hasGeminiKey: boolean;
  hasClaudeKey: boolean;
  keyStore?: 'keyring' | 'file';
}

export const PROVIDER_NAMES: Record<string, string> = {
  'claude-code': 'Claude Code',
  codex: 'Codex',
  gemini: 'Gemini',
  claude: 'Claude',
};

interface Source {
  id: string;
  label: string;
  note: string;
  hasKey?: boolean;
}

/** The sources offered, in their fixed order; a command-line tool only once it was found. */
export function aiSources(s: AiSettings): Source[] {
  const out: Source[] = [];
  if (s.detected.claudeCode) out.push({ id: 'claude-code', label: t('ai.ccInstalled'), note: s.detected.claudeCode });
  if (s.detected.codex) out.push({ id: 'codex', label: t('ai.codexInstalled'), note: s.detected.codex });
  out.push({
    id: 'gemini',
    label: t('ai.gemini'),
    note: t(s.hasGeminiKey ? 'ai.keySet' : 'ai.keyNotSet'),
    hasKey: s.hasGeminiKey,
  });
  out.push({
    id: 'claude',
    label: t('ai.claude'),
    note: t(s.hasClaudeKey ? 'ai.keySet' : 'ai.keyNotSet'),
    hasKey: s.hasClaudeKey,
  });
  return out;
}

export function AiSection() {
  const [s, setS] = useState<AiSettings | null>(null);
  const [msg, setMsg] = useState<string | null>(null);
  const [editing, setEditing] = useState<string | null>(null);
  const [draft, setDraft] = useState('');
  const [testing, setTesting] = useState(false);

  const refresh = (again = false) =>
    api.aiSettings(again).then(
      (r: AiSettings) => setS(r),
      (e) => setMsg(failureText(e)),
    );
  useEffect(() => void refresh(), []);

  if (!s)
    return (
      <div class="set-row set-ai" data-testid="set-ai">
        <div class="set-text muted">{msg ?? t('ai.checking')}</div>
      </div>
    );

  // A failed change is only reported to the console; the row shows what the core answers next.
  const set = (enabled: boolean, provider: string | null) =>
    api.aiSet(enabled, provider as string).then(
      () => refresh(),
      (e) => console.warn(failureText(e)),
    );
  const saveKey = async (id: string) => {
    try {
      await api.aiSetKey(id, draft);
      setDraft('');
      setEditing(null);
      setMsg(t('ai.keySaved'));
    } catch (e) {
      console.warn(failureText(e));
    }
    void refresh();
  };
  const test = async () => {
    if (!s.provider) return;
    setTesting(true);
    setMsg(t('ai.testing'));
    try {
      setMsg(await api.aiTest(s.provider));
    } catch (e) {
      setMsg(failureText(e));
    } finally {
      setTesting(false);
    }
  };
  const sources = aiSources(s);
  return (
    <div class="set-row set-ai" data-testid="set-ai">
      <div class="set-text">
        <b>{t('ai.title')}</b>
        <div class="muted">{t('ai.intro')}</div>
        <div>{t('ai.privacy')}</div>
        <div role="radiogroup" aria-label={t('ai.source')} class="ai-sources">
          {sources.map((src) => (
            <div key={src.id} class="ai-source" data-testid={`ai-source-${src.id}`}>
              <label>
                <input
                  type="radio"
                  name="ai-source"
                  value={src.id}
                  checked={s.provider === src.id}
                  data-testid={`ai-source-radio-${src.id}`}
                  onChange={() => void set(s.enabled, src.id)}
                />
                {src.label}
                {' · '}
                <span class="muted">{src.note}</span>
              </label>
              {src.hasKey !== undefined && (
                <button
                  class="btn btn-sm"
                  data-testid={`ai-key-${src.id}`}
                  onClick={() => {
                    setEditing(editing === src.id ? null : src.id);
                    setDraft('');
                    setMsg(null);
                  }}
                >
                  {t(src.hasKey ? 'ai.changeKey' : 'ai.enterKey')}
                </button>
              )}
              {editing === src.id && (
                <div class="ai-key-editor" data-testid="ai-key-editor">
                  <label>
                    {t('ai.keyLabel')}
                    <input
                      type="password"
                      autocomplete="off"
                      spellcheck={false}
                      placeholder={t('ai.keyPh', { provider: PROVIDER_NAMES[src.id] })}
                      value={draft}
                      data-testid="ai-key-input"
                      onInput={(e) => setDraft((e.target as HTMLInputElement).value)}
                    />
                  </label>
                  <button
                    class="btn btn-sm btn-primary"
                    disabled={draft.trim() === ''}
                    data-testid="ai-key-save"
                    onClick={() => void saveKey(src.id)}
                  >
                    {t('common.save')}
                  </button>
                  <div class="muted">{t(s.keyStore === 'file' ? 'ai.keyNoteFile' : 'ai.keyNote')}</div>
                </div>
              )}
            </div>
          ))}
        </div>
        {!s.detected.claudeCode && !s.detected.codex && <div class="muted">{t('ai.noneFound')}</div>}
        <div class="ai-actions">
          <button
            class="btn btn-sm"
            disabled={!s.provider || testing}
            data-testid="ai-test"
            onClick={() => void test()}
          >
            {t('ai.test')}
          </button>
          <button class="btn btn-sm" data-testid="ai-redetect" onClick={() => void refresh(true)}>
            {t('ai.redetect')}
          </button>
          {msg && (
            <span class="muted" data-testid="ai-msg">
              {msg}
            </span>
          )}
        </div>
      </div>
      <div class="set-control">
        <div class="seg" role="group" aria-label={t('ai.toggle')}>
          <button class={s.enabled ? undefined : 'on'} data-testid="ai-off" onClick={() => void set(false, s.provider)}>
            {t('common.off')}
          </button>
          <button
            class={s.enabled ? 'on' : undefined}
            disabled={!s.provider}
            title={s.provider ? undefined : t('ai.pickFirst')}
            data-testid="ai-on"
            onClick={() => void set(true, s.provider)}
          >
            {t('common.on')}
          </button>
        </div>
      </div>
    </div>
  );
}
