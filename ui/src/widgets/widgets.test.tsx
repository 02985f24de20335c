import { render } from 'preact';
import { act } from 'preact/test-utils';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { getState, resetStore, setState } from '../store';
import { flush, mockShell } from '../test/shellMock';
import { CornerBars } from './CornerBars';
import { CutName, cutParts } from './CutName';
import { DialogHost, registerDialog } from './DialogHost';
import { Modal } from './Modal';
import { richParts } from './RichText';
import { Toast } from './Toast';

let host: HTMLDivElement;
beforeEach(() => {
  resetStore();
  host = document.createElement('div');
  document.body.appendChild(host);
});
afterEach(() => {
  render(null, host);
  host.remove();
  vi.useRealTimers();
});

describe('Modal', () => {
  it('closes on Escape and outside presses, and takes Enter except in text fields', async () => {
    const onClose = vi.fn();
    const onEnter = vi.fn();
    await act(async () =>
      render(
        <Modal title="T" onClose={onClose} onEnter={onEnter}>
          <input type="text" data-testid="text" />
          <input type="checkbox" data-testid="box" />
        </Modal>,
        host,
      ),
    );
    const press = (key: string) => window.dispatchEvent(new KeyboardEvent('keydown', { key, cancelable: true }));
    host.querySelector<HTMLInputElement>('[data-testid="text"]')!.focus();
    press('Enter');
    expect(onEnter).not.toHaveBeenCalled();
    host.querySelector<HTMLInputElement>('[data-testid="box"]')!.focus();
    press('Enter');
    expect(onEnter).toHaveBeenCalledTimes(1);
    host.querySelector('.modal')!.dispatchEvent(new MouseEvent('mousedown', { bubbles: true }));
    expect(onClose).not.toHaveBeenCalled();
    host.querySelector('.modal-backdrop')!.dispatchEvent(new MouseEvent('mousedown', { bubbles: true }));
    press('Escape');
    expect(onClose).toHaveBeenCalledTimes(2);
  });
});

describe('DialogHost', () => {
  it('shows the dialog of its kind, and closes one that has no view so the keys are not blocked', async () => {
    await act(async () => render(<DialogHost />, host));
    await act(async () => setState({ dialog: { kind: 'help' } }));
    expect(getState().dialog).toBeNull();
    registerDialog('settings', () => <p data-testid="settings">settings</p>);
    await act(async () => setState({ dialog: { kind: 'about' } }));
    expect(host.querySelector('[data-testid="settings"]')).not.toBeNull();
    expect(getState().dialog).toEqual({ kind: 'about' });
  });
});

describe('Toast', () => {
  it('restarts its time for a new text and then clears text and action', async () => {
    vi.useFakeTimers();
    await act(async () => render(<Toast />, host));
    await act(async () => setState({ toast: 'first' }));
    await act(async () => vi.advanceTimersByTime(2000));
    await act(async () => setState({ toast: 'second' }));
    await act(async () => vi.advanceTimersByTime(2000));
    expect(host.textContent).toBe('second');
    await act(async () => vi.advanceTimersByTime(600));
    expect(getState().toast).toBeNull();
    expect(host.textContent).toBe('');
  });
});

describe('RichText', () => {
  it('bolds only <b> parts and leaves any other markup as text', () => {
    expect(richParts('a <b>b</b> <i>c</i>')).toEqual([
      { bold: false, text: 'a ' },
      { bold: true, text: 'b' },
      { bold: false, text: ' <i>c</i>' },
    ]);
  });
});

describe('CornerBars', () => {
  const notice = async (answer: () => unknown) => {
    const m = mockShell({ data_notice: answer });
    await act(async () => {
      render(<CornerBars />, host);
      await flush();
    });
    await act(flush);
    return m;
  };
  const box = () => host.querySelector<HTMLElement>('[data-testid="data-notice"]');

  it('shows the data-folder notice with its kind until the user dismisses it', async () => {
    const m = await notice(() => ({ kind: 'failed', message: 'Not moved yet: disk full' }));
    expect([box()!.className, box()!.textContent]).toEqual([
      'corner-note data-notice data-failed',
      'Not moved yet: disk fullOK',
    ]);
    await act(async () => host.querySelector<HTMLButtonElement>('[data-testid="data-notice-ok"]')!.click());
    expect(box()).toBeNull();
    expect(m.named('data_notice')).toHaveLength(1);
  });

  it.each([
    ['nothing to tell', () => ({ kind: '', message: '' })],
    ['a failed request', () => Promise.reject('gone')],
  ])('shows nothing after %s', async (_what, answer) => {
    await notice(answer);
    expect(box()).toBeNull();
  });
});

describe('CutName', () => {
  it('keeps the end of a long name whole, by characters, and a short name in one piece', () => {
    expect(cutParts('ubuntu-24.04-desktop-amd64 (1).iso')).toEqual(['ubuntu-24.04-desktop-a', 'md64 (1).iso']);
    expect(cutParts('a (1).deb')).toEqual(['a (1).deb', '']);
    const [, tail] = cutParts('写真のコピー_2024年夏休み😀😀.jpg');
    expect(Array.from(tail)).toHaveLength(12);
    expect(tail.endsWith('😀😀.jpg')).toBe(true);
  });

  it('shows the whole name as text, marks matches across the cut and makes hidden characters visible', () => {
    act(() => render(<CutName name={'report-final-version\u202Egnp.exe'} mark="version" />, host));
    const el = host.querySelector<HTMLElement>('[data-testid="cut-name"]')!;
    expect(el.title).toBe('report-final-version⟨U+202E⟩gnp.exe');
    expect(el.textContent).toBe(el.title);
    expect([...el.querySelectorAll('mark')].map((m) => m.textContent).join('')).toBe('version');
    expect(el.querySelector('.cut-tail')!.textContent).toBe('202E⟩gnp.exe');
  });
});
