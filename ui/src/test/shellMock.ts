import type { KvShell } from '../shell';

export type Handler = (args: Record<string, any>) => unknown; // eslint-disable-line @typescript-eslint/no-explicit-any

/** A stand-in for the window shell: answers commands from a table and records every call. */
export function mockShell(handlers: Record<string, Handler> = {}) {
  const calls: { name: string; args: Record<string, unknown> }[] = [];
  const listeners = new Map<string, ((p: unknown) => void)[]>();
  const shell: KvShell = {
    invoke(name, args) {
      calls.push({ name, args });
      const h = handlers[name];
      if (!h) return Promise.reject(`Command ${name} not found`);
      try {
        return Promise.resolve(h(args));
      } catch (e) {
        return Promise.reject(e);
      }
    },
    listen(name, cb) {
      const list = listeners.get(name) ?? [];
      list.push(cb);
      listeners.set(name, list);
      return Promise.resolve(() => {
        const l = listeners.get(name) ?? [];
        l.splice(l.indexOf(cb), 1);
      });
    },
    openDialog: () => Promise.resolve(null),
    saveDialog: () => Promise.resolve(null),
    setTheme: () => Promise.resolve(null),
    setZoom: () => Promise.resolve(null),
  };
  window.__kvShell = shell;
  return {
    shell,
    calls,
    handlers,
    emit(name: string, payload: unknown) {
      for (const cb of listeners.get(name) ?? []) cb(payload);
    },
    named: (name: string) => calls.filter((c) => c.name === name),
  };
}

export const flush = () => new Promise((r) => setTimeout(r, 0));
