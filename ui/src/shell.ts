// The carrier of commands: the window shell in the product, the test bridge in end-to-end runs.
// The page sees only this object and never knows which one it is.
export interface DialogFilter {
  name: string;
  extensions: string[];
}
export interface OpenDialogOptions {
  directory?: boolean;
  multiple?: boolean;
  title?: string;
}
export interface SaveDialogOptions {
  defaultPath?: string;
  filters?: DialogFilter[];
}
export interface KvShell {
  invoke(name: string, args: Record<string, unknown>): Promise<unknown>;
  listen(name: string, callback: (payload: unknown) => void): (() => void) | Promise<() => void>;
  openDialog(options: OpenDialogOptions): Promise<string | null>;
  saveDialog(options: SaveDialogOptions): Promise<string | null>;
  setTheme(theme: 'light' | 'dark' | null): Promise<unknown>;
  setZoom(factor: number): Promise<unknown>;
}

declare global {
  interface Window {
    __kvShell?: KvShell;
  }
}

export function shell(): KvShell | undefined {
  return typeof window !== 'undefined' ? window.__kvShell : undefined;
}

export function inShell(): boolean {
  return !!shell();
}

const NO_SHELL = 'window shell unavailable';

export function invoke<T = unknown>(name: string, args: Record<string, unknown> = {}): Promise<T> {
  const s = shell();
  if (!s) return Promise.reject(NO_SHELL);
  // Failures reach the views as the core's message text, whatever form the carrier used.
  return (s.invoke(name, args) as Promise<T>).catch((e: unknown) => {
    throw typeof e === 'string' ? e : e instanceof Error ? e.message : String(e);
  });
}

export async function listen<T>(name: string, handler: (payload: T) => void): Promise<() => void> {
  const s = shell();
  if (!s) return () => {};
  return await s.listen(name, (p) => handler(p as T));
}

export function openDialog(options: OpenDialogOptions): Promise<string | null> {
  const s = shell();
  return s ? s.openDialog(options) : Promise.resolve(null);
}

export function saveDialog(options: SaveDialogOptions): Promise<string | null> {
  const s = shell();
  return s ? s.saveDialog(options) : Promise.resolve(null);
}

export function setWindowTheme(theme: 'light' | 'dark' | null): Promise<unknown> {
  const s = shell();
  return s ? s.setTheme(theme) : Promise.resolve(null);
}

export function setZoom(factor: number): Promise<unknown> {
  const s = shell();
  return s ? s.setZoom(factor) : Promise.resolve(null);
}
