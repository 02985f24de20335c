import { invoke } from './shell';

export function formatArg(a: unknown): string {
  if (a instanceof Error) return `${a.name}: ${a.message}\n${a.stack ?? ''}`;
  if (typeof a === 'string') return a;
  try {
    const j = JSON.stringify(a);
    return j === undefined ? String(a) : j;
  } catch {
    return String(a);
  }
}

function send(level: string, message: string): void {
  try {
    invoke('log_from_webview', { level, message }).catch(() => {});
  } catch {
    /* never let logging break the page */
  }
}

/** Copies the page's console into the core's diagnostic log, keeping the webview console as it was. */
export function installConsoleForwarding(): void {
  const c = console as unknown as Record<string, (...a: unknown[]) => void>;
  for (const level of ['log', 'info', 'warn', 'error', 'debug']) {
    const orig = c[level].bind(console);
    c[level] = (...args: unknown[]) => {
      orig(...args);
      send(level, args.map(formatArg).join(' '));
    };
  }
  window.addEventListener('error', (e: ErrorEvent) => {
    const stack = e.error instanceof Error && e.error.stack ? `\n${e.error.stack}` : '';
    send('uncaught', `${e.message} @ ${e.filename}:${e.lineno}:${e.colno}${stack}`);
  });
  window.addEventListener('unhandledrejection', (e: PromiseRejectionEvent) => {
    send('unhandledrejection', formatArg(e.reason));
  });
}
