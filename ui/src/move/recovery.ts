import { api } from '../client';
import { setState } from '../store';
import type { MoveStatus } from './logic';

/**
 * A move cut short by the end of the last run is finished or undone by the core as it starts, in
 * the move slot; the page's first look at that slot tells the user where the folder now is.
 */
export async function noticeInterruptedMove(wait = (ms: number) => new Promise((r) => setTimeout(r, ms))) {
  for (;;) {
    let s: MoveStatus | null;
    try {
      s = await api.moveStatus();
    } catch {
      return;
    }
    if (!s) return;
    if (s.running) {
      await wait(300);
      continue;
    }
    const message = s.result?.message;
    if (message) setState((st) => ({ toast: message, toastAction: null, tick: st.tick + 1 }));
    return;
  }
}
