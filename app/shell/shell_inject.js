// Injected by the window shell at document start, top frame only. It is the page's one way to
// the core: commands travel as POST kv://app/__ipc/<name> with the JSON arguments as body,
// the shell's own services as POST kv://app/__shell/<service>, and events arrive through
// emit(), which the shell calls with a name and a JSON payload.
(() => {
  if (window.__kvShell) return;
  const listeners = new Map();

  async function post(path, args) {
    let res;
    try {
      res = await fetch(path, {
        method: 'POST',
        headers: { 'Content-Type': 'application/json' },
        body: JSON.stringify(args === undefined ? {} : args),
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

  const shell = {
    invoke(name, args) {
      return post('kv://app/__ipc/' + encodeURIComponent(String(name)), args);
    },
    listen(name, callback) {
      const key = String(name);
      let set = listeners.get(key);
      if (!set) listeners.set(key, (set = new Set()));
      const entry = { callback };
      set.add(entry);
      return () => {
        set.delete(entry);
      };
    },
    emit(name, payload) {
      const set = listeners.get(String(name));
      if (!set) return;
      for (const entry of Array.from(set)) {
        try {
          entry.callback(payload);
        } catch (e) {
          console.error(e);
        }
      }
    },
    openDialog(options) {
      return post('kv://app/__shell/open_dialog', options || {});
    },
    saveDialog(options) {
      return post('kv://app/__shell/save_dialog', options || {});
    },
    setTheme(theme) {
      return post('kv://app/__shell/set_theme', { theme: theme === undefined ? null : theme });
    },
    setZoom(factor) {
      return post('kv://app/__shell/set_zoom', { factor: Number(factor) });
    },
  };
  Object.defineProperty(window, '__kvShell', { value: Object.freeze(shell), writable: false, configurable: false });
})();
