import { act } from 'preact/test-utils';
import { flush } from './shellMock';

/** Waits, letting the page settle, until the condition holds: views that poll on timers of their own. */
export async function until(cond: () => boolean, ms = 5000): Promise<void> {
  const end = Date.now() + ms;
  while (!cond()) {
    if (Date.now() > end) throw new Error('the condition never held');
    await act(() => new Promise((r) => setTimeout(r, 20)));
    for (let i = 0; i < 5; i++) await act(async () => flush());
  }
}
