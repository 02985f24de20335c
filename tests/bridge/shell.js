// The window-shell object as the test bridge offers it: the same calls as the real window,
// carried over loopback HTTP. Loaded before the page's own scripts.
(() => {
  'use strict';
  if (window.__kvShell) return;

  const listeners = new Map();

  function emit(name, payload) {
    const set = listeners.get(String(name));
    if (!set) return;
    for (const cb of [...set]) {
      try {
        cb(payload);
      } catch (err) {
        console.error(err);
      }
    }
  }

  // Events of the core arrive as server-sent events. Calls wait (briefly) for the stream to
  // be open, so that the progress of a scan the page starts is not sent before anyone listens.
  const source = new EventSource('/__events');
  const streamOpen = new Promise((resolve) => {
    source.addEventListener('open', resolve, { once: true });
    setTimeout(resolve, 3000);
  });
  source.addEventListener('message', (e) => {
    let m;
    try {
      m = JSON.parse(e.data);
    } catch {
      return;
    }
    emit(m.event, m.payload);
  });

  async function post(path, args) {
    await streamOpen;
    let res;
    try {
      res = await fetch(path, {
        method: 'POST',
        headers: { 'Content-Type': 'application/json' },
        body: JSON.stringify(args === undefined ? {} : args),
        credentials: 'same-origin',
        cache: 'no-store',
      });
    } catch (e) {
      throw String(e && e.message ? e.message : e);
    }
    if (!res.ok) throw await res.text();
    const type = res.headers.get('Content-Type') || '';
    if (type.startsWith('application/octet-stream')) return await res.arrayBuffer();
    const body = await res.text();
    return body === '' ? null : JSON.parse(body);
  }

  function listen(name, cb) {
    const key = String(name);
    let set = listeners.get(key);
    if (!set) listeners.set(key, (set = new Set()));
    // A wrapper per call, so that listening twice with one function needs two unlistens.
    const entry = (payload) => cb(payload);
    set.add(entry);
    return () => {
      set.delete(entry);
    };
  }

  const shell = {
    invoke: (name, args) => post('/__ipc/' + encodeURIComponent(String(name)), args),
    listen,
    emit,
    openDialog: (options) => post('/__shell/open_dialog', options || {}),
    saveDialog: (options) => post('/__shell/save_dialog', options || {}),
    setTheme: (theme) => post('/__shell/set_theme', { theme: theme === undefined ? null : theme }),
    setZoom: (factor) => post('/__shell/set_zoom', { factor: Number(factor) }),
  };
  Object.defineProperty(window, '__kvShell', { value: Object.freeze(shell), writable: false, configurable: false });
})();
