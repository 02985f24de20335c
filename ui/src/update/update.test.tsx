import { render } from 'preact';
import { act } from 'preact/test-utils';
import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import { applyLanguage } from '../i18n/runtime';
import { getState, resetStore, setState } from '../store';
import { flush, mockShell } from '../test/shellMock';
import { CornerBars } from '../widgets/CornerBars';
import { DialogHost } from '../widgets/DialogHost';
import '../settings/index';
import './index';
import { progressPercent, releaseNotes, type UpdateInfo } from './types';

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
const offer: UpdateInfo = {
  version: 'v1.2.0',
  notes: 'plain',
  notesI18n: { en: 'english', ja: '  ' },
  pubDate: '',
  url: 'https://h/x',
  signature: 's',
};

describe('update helpers', () => {
  it('picks the notes of the language, then English, then the plain ones', () => {
    expect(releaseNotes(offer, 'ja')).toBe('english');
    expect(releaseNotes({ ...offer, notesI18n: { ja: 'ja text' } }, 'ja')).toBe('ja text');
    expect(releaseNotes({ ...offer, notesI18n: {} }, 'ko')).toBe('plain');
    expect(releaseNotes({ ...offer, notesI18n: {}, notes: ' ' }, 'ko')).toBeNull();
  });
  it('takes a missing or zero total as unknown and never passes 100 %', () => {
    expect(progressPercent(5, null)).toBeNull();
    expect(progressPercent(5, 0)).toBeNull();
    expect(progressPercent(50, 200)).toBe(25);
    expect(progressPercent(300, 200)).toBe(100);
  });
});

describe('UpdateBar and UpdateDialog', () => {
  it('opens the dialog from the bar, shows progress and a failure that clears the offer', async () => {
    let fail: (e: string) => void = () => {};
    const m = mockShell({
      data_notice: () => ({ kind: '', message: '' }),
      update_install: () => new Promise((_, reject) => (fail = reject)),
    });
    await act(async () =>
      render(
        <>
          <CornerBars />
          <DialogHost />
        </>,
        host,
      ),
    );
    expect($('update-bar')).toBeNull();
    await act(async () => setState({ updateOffer: offer }));
    expect($('update-bar')?.textContent).toContain('v1.2.0');
    await act(async () => $('update-now')!.click());
    expect(getState().dialog?.kind).toBe('update');
    expect($('update-notes')?.textContent).toBe('english');
    await act(async () => $('update-dialog-now')!.click());
    await settle();
    expect(m.named('update_install')).toHaveLength(1);
    expect($('update-progress-text')?.textContent).toBe('Connecting…');
    await act(async () => m.emit('update-progress', { done: 512, total: null }));
    expect($('update-progress')?.querySelector('[role="progressbar"]')?.getAttribute('aria-valuenow')).toBeNull();
    await act(async () => m.emit('update-progress', { done: 512, total: 2048 }));
    expect($('update-progress')?.querySelector('[role="progressbar"]')?.getAttribute('aria-valuenow')).toBe('25');
    // The offer stays until the failure is acknowledged.
    await act(async () => fail('Downloading the update failed: x.'));
    await settle();
    expect($('update-failed')?.textContent).toContain('Downloading the update failed: x.');
    expect(getState().updateOffer).not.toBeNull();
    await act(async () => $('update-gotit')!.click());
    expect(getState().dialog).toBeNull();
    expect(getState().updateOffer).toBeNull();
  });

  it('settings show the switch only when available, and switching off drops the offer after the core agreed', async () => {
    let available = false;
    let refuse = false;
    const m = mockShell({
      exclude_rules: () => ({ rules: { names: [], paths: [], globs: [] }, common: [] }),
      low_load_settings: () => ({ threads: 3, rate: 1000 }),
      about: () => ({ version: '1.1.1' }),
      update_settings: () => ({ available, enabled: true, source: 'https://h/latest.json' }),
      set_update_enabled: () => {
        if (refuse) throw 'cannot write';
        return null;
      },
    });
    await act(async () => render(<DialogHost />, host));
    await act(async () => setState({ dialog: { kind: 'settings' } }));
    await settle();
    expect($('set-update')).toBeNull();
    await act(async () => setState({ dialog: null }));
    available = true;
    await act(async () => setState({ dialog: { kind: 'settings' }, updateOffer: offer }));
    await settle();
    expect($('set-update-on')).not.toBeNull();
    expect(($('set-update-on') as HTMLInputElement).checked).toBe(true);
    refuse = true;
    await act(async () => $('set-update-off')!.click());
    await settle();
    expect(($('set-update-on') as HTMLInputElement).checked).toBe(true);
    expect(getState().updateOffer).not.toBeNull();
    refuse = false;
    await act(async () => $('set-update-off')!.click());
    await settle();
    expect(m.named('set_update_enabled').at(-1)?.args).toEqual({ enabled: false });
    expect(($('set-update-off') as HTMLInputElement).checked).toBe(true);
    expect(getState().updateOffer).toBeNull();
  });
});
