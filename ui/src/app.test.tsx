import { render } from 'preact';
import { act } from 'preact/test-utils';
import { beforeEach, describe, expect, it } from 'vitest';
import { applyLaunchOptions, forgetLaunchOptions } from './App';
import { OnboardingDialog } from './home/Onboarding';
import { applyLanguage, currentLanguage } from './i18n/runtime';
import { handleGlobalKey } from './keys';
import { getState, resetStore, setState } from './store';
import { flush, mockShell } from './test/shellMock';

beforeEach(() => {
  localStorage.clear();
  applyLanguage('en');
  resetStore();
  forgetLaunchOptions();
});

describe('launch options', () => {
  it('takes the theme for this run only, stores the language and starts the scan', async () => {
    const m = mockShell({
      launch_options: () => ({ scan: '/srv', theme: 'dark', lang: 'ja', onboarding: 'skip' }),
      set_lang: () => null,
      start_scan: (a) => ({ scanId: 3, root: a.path }),
    });
    await applyLaunchOptions();
    await flush();
    expect(getState()).toMatchObject({
      themePref: 'dark',
      lang: 'ja',
      langPref: 'ja',
      onboarding: false,
      view: 'explore',
      root: '/srv',
    });
    expect(localStorage.getItem('kvq.theme')).toBeNull();
    expect(localStorage.getItem('kvq.lang')).toBe('ja');
    expect(currentLanguage()).toBe('ja');
    expect(document.documentElement.lang).toBe('ja-JP');
    expect(m.named('set_lang').map((c) => c.args)).toEqual([{ lang: 'ja' }]);
    await applyLaunchOptions();
    expect(m.named('launch_options')).toHaveLength(1);
  });

  it.each(['ZH-TW', ' zh-tw\t', '\n Zh-Tw  '])('takes the language code %j as the core does', async (given) => {
    const m = mockShell({
      launch_options: () => ({ scan: null, theme: null, lang: given, onboarding: null }),
      set_lang: () => null,
    });
    await applyLaunchOptions();
    expect(getState()).toMatchObject({ lang: 'zh-tw', langPref: 'zh-tw' });
    expect(localStorage.getItem('kvq.lang')).toBe('zh-tw');
    expect(m.named('set_lang').map((c) => c.args)).toEqual([{ lang: 'zh-tw' }]);
  });
});

describe('global keys', () => {
  const key = (k: string, mods: KeyboardEventInit = {}) =>
    handleGlobalKey(new KeyboardEvent('keydown', { key: k, ...mods }));

  it('changes the text size with Ctrl and opens the help anywhere', () => {
    expect(key('=', { ctrlKey: true })).toBe(true);
    expect(getState().textSize).toBe('large');
    expect(key('0', { ctrlKey: true })).toBe(true);
    expect(getState().textSize).toBe('medium');
    expect(key('-', { ctrlKey: true, altKey: true })).toBe(false);
    expect(key('F1')).toBe(true);
    expect(getState().dialog).toEqual({ kind: 'help' });
  });

  it('acts on explorer keys only in the explorer without a dialog', () => {
    mockShell({ ancestors: () => [] });
    setState({ selected: 5, multi: [5] });
    expect(key('Escape')).toBe(false);
    setState({ view: 'explore', dialog: { kind: 'about' } });
    expect(key('Escape')).toBe(false);
    setState({ dialog: null, menu: { x: 0, y: 0, ids: [5] } });
    expect(key('Escape')).toBe(false);
    setState({ menu: null });
    expect(key('Escape')).toBe(true);
    expect(getState().selected).toBeNull();
  });
});

describe('introduction', () => {
  it('walks three steps and is stored as seen when finished', async () => {
    const host = document.createElement('div');
    document.body.appendChild(host);
    await act(async () => render(<OnboardingDialog />, host));
    const btn = (id: string) => host.querySelector<HTMLButtonElement>(`[data-testid="${id}"]`);
    expect(btn('onb-prev')).toBeNull();
    await act(async () => btn('onb-next')!.click());
    await act(async () => btn('onb-next')!.click());
    expect(btn('onb-next')).toBeNull();
    expect(document.activeElement).toBe(btn('onb-start'));
    await act(async () => btn('onb-start')!.click());
    expect(localStorage.getItem('kvq.onboarded')).toBe('1');
    expect(getState().onboarding).toBe(false);
    render(null, host);
    host.remove();
  });

  it('closes the introduction on Escape as Skip does, before the page-wide keys see it', async () => {
    const host = document.createElement('div');
    document.body.appendChild(host);
    setState({ onboarding: true, view: 'explore', selected: 3 });
    await act(async () => render(<OnboardingDialog />, host));
    let seen = false;
    const behind = () => (seen = true);
    window.addEventListener('keydown', behind);
    window.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape', cancelable: true }));
    window.removeEventListener('keydown', behind);
    expect(getState()).toMatchObject({ onboarding: false, selected: 3 });
    expect(localStorage.getItem('kvq.onboarded')).toBe('1');
    expect(seen).toBe(false);
    render(null, host);
    host.remove();
  });
});
