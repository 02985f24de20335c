import { render } from 'preact';
import { act } from 'preact/test-utils';
import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import { applyLanguage } from '../i18n/runtime';
import { resetStore } from '../store';
import { flush, mockShell } from '../test/shellMock';
import { AiSection, type AiSettings } from './AiSection';

let host: HTMLDivElement;
beforeEach(() => {
  resetStore();
  applyLanguage('en');
  host = document.createElement('div');
  document.body.appendChild(host);
});
afterEach(() => {
  render(null, host);
  host.remove();
  delete window.__kvShell;
});

const $ = (id: string) => host.querySelector<HTMLElement>(`[data-testid="${id}"]`);
const settle = async () => {
  for (let i = 0; i < 4; i++) await act(async () => flush());
};
const click = async (id: string) => {
  await act(async () => $(id)!.click());
  await settle();
};

// A core that keeps what the section changes, as the real commands do.
function fakeCore(start: Partial<AiSettings> = {}) {
  const s: AiSettings = {
    enabled: false,
    provider: null,
    detected: { claudeCode: null, codex: null },
    hasGeminiKey: false,
    hasClaudeKey: false,
    keyStore: 'keyring',
    ...start,
  };
  const keys: Record<string, string> = {};
  const m = mockShell({
    ai_settings: () => ({ ...s }),
    ai_set: (a) => {
      s.enabled = a.enabled as boolean;
      s.provider = (a.provider as string | null) ?? null;
      return null;
    },
    ai_set_key: (a) => {
      keys[a.provider as string] = a.key as string;
      if (a.provider === 'gemini') s.hasGeminiKey = true;
      return null;
    },
    ai_test: () => {
      throw 'No key set for Gemini yet';
    },
  });
  return { s, keys, m };
}

describe('AiSection', () => {
  it('lists only detected tools before the web sources, and switches on only with a source', async () => {
    const { s, m } = fakeCore({ detected: { claudeCode: null, codex: 'codex-cli 0.50.0' } });
    await act(async () => render(<AiSection />, host));
    await settle();
    expect($('ai-source-claude-code')).toBeNull();
    const rows = [...host.querySelectorAll('[data-testid^="ai-source-radio-"]')].map(
      (e) => (e as HTMLInputElement).value,
    );
    expect(rows).toEqual(['codex', 'gemini', 'claude']);
    expect($('ai-source-codex')!.textContent).toContain('Codex (installed) · codex-cli 0.50.0');
    expect(($('ai-on') as HTMLButtonElement).disabled).toBe(true);
    expect(($('ai-test') as HTMLButtonElement).disabled).toBe(true);

    await act(async () => ($('ai-source-radio-gemini') as HTMLInputElement).click());
    await settle();
    expect(s.provider).toBe('gemini');
    expect(s.enabled).toBe(false);
    await click('ai-on');
    expect(s.enabled).toBe(true);
    expect($('ai-on')!.className).toBe('on');
    expect(m.calls.filter((c) => c.name === 'ai_settings').length).toBeGreaterThanOrEqual(3);
  });

  it('saves a key through the editor and shows a test failure where the user pressed', async () => {
    const { keys } = fakeCore({ provider: 'gemini', keyStore: 'file' });
    await act(async () => render(<AiSection />, host));
    await settle();
    expect($('ai-source-gemini')!.textContent).toContain('no key yet');
    await click('ai-key-gemini');
    expect($('ai-key-editor')!.textContent).toContain('a file that only your account can read');
    const save = $('ai-key-save') as HTMLButtonElement;
    const input = $('ai-key-input') as HTMLInputElement;
    expect(input.type).toBe('password');
    await act(async () => {
      input.value = '   ';
      input.dispatchEvent(new Event('input'));
    });
    expect(save.disabled).toBe(true);
    await act(async () => {
      input.value = ' sk-1 ';
      input.dispatchEvent(new Event('input'));
    });
    await click('ai-key-save');
    expect(keys.gemini).toBe(' sk-1 ');
    expect($('ai-key-editor')).toBeNull();
    expect($('ai-msg')!.textContent).toBe('The key was saved.');
    expect($('ai-source-gemini')!.textContent).toContain('key stored');

    await click('ai-test');
    expect($('ai-msg')!.textContent).toBe('No key set for Gemini yet');
  });
});
