// The test bridge's part of the page shim: its address and its event stream. The core's events
// arrive as server-sent events and are handed to the shim's emit(); calls wait (briefly) for
// the stream to be open, so that the progress of a scan the page starts is not sent before
// anyone listens. The shim itself (the window's own script) follows this file.
(() => {
  'use strict';
  if (window.__kvShell) return;
  const source = new EventSource('/__events');
  const ready = new Promise((resolve) => {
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
    if (window.__kvShell) window.__kvShell.emit(m.event, m.payload);
  });
  window.__kvCarrier = { base: '', ready };
})();
