// The page's one way to the core, in the window and in the test bridge alike: commands travel
// as POST <base>/__ipc/<name> with the JSON arguments as body, the carrier's own services as
// POST <base>/__shell/<service>, and events arrive through emit(), which the carrier calls with
// a name and a JSON payload. The window injects it at document start with the base
// "kv://app"; the bridge loads it after setting window.__kvCarrier to { base, ready }, where
// ready is a promise the calls wait for (its event stream being open).
(() => {
  if (window.__kvShell) return;
  const carrier = window.__kvCarrier || {};
  const base = typeof carrier.base === 'string' ? carrier.base : 'kv://app';
  const ready = carrier.ready || Promise.resolve();
  const listeners = new Map();

  async function post(path, args) {
    await ready;
    let res;
    try {
      res = await fetch(base + path, {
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
    const text = await res.text();
    return text === '' ? null : JSON.parse(text);
  }

  function emit(name, payload) {
    const set = listeners.get(String(name));
    if (!set) return;
    for (const entry of Array.from(set)) {
      try {
        entry(payload);
      } catch (e) {
        console.error(e);
      }
    }
  }

  function listen(name, callback) {
    const key = String(name);
    let set = listeners.get(key);
    if (!set) listeners.set(key, (set = new Set()));
    // A wrapper per call, so that listening twice with one function needs two unlistens.
    const entry = (payload) => callback(payload);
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
