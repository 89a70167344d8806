// The shell's core page interface, window.__SHELL__: command calls over the page scheme's channel,
// asset URLs of local paths, and event listening. Injected before any page script.
(function () {
  'use strict';
  const PAGE_ORIGIN = "$PAGE_ORIGIN";
  const ASSET_BASE = "$ASSET_BASE";
  const CHANNEL = PAGE_ORIGIN + '/__cmd/';

  /** @type {Map<string, Map<number, function({event: string, payload: *}): void>>} */
  const listeners = new Map();

  /**
   * Calls a command; fulfilled with its JSON value or an ArrayBuffer, rejected with its error text.
   * @param {string} cmd
   * @param {object|ArrayBuffer|ArrayBufferView} [args]
   */
  async function invoke(cmd, args) {
    const bytes = args instanceof ArrayBuffer || ArrayBuffer.isView(args);
    let answer;
    try {
      answer = await fetch(CHANNEL + encodeURIComponent(cmd), {
        method: 'POST',
        headers: {'Content-Type': bytes ? 'application/octet-stream' : 'application/json'},
        body: bytes ? args : JSON.stringify(args === undefined ? {} : args),
      });
    } catch (failure) {
      throw String(failure && failure.message || failure);
    }
    if (!answer.ok) throw await answer.text();
    const type = answer.headers.get('Content-Type') || '';
    return type.startsWith('application/octet-stream') ? answer.arrayBuffer() : answer.json();
  }

  /** The asset URL of a local absolute path; "" gives the asset base. */
  function convertFileSrc(path) {
    return ASSET_BASE + encodeURIComponent(path);
  }

  /** Resolves to the function that stops this listener. */
  async function listen(event, handler) {
    const id = await invoke('plugin:event|listen', {event});
    if (!listeners.has(event)) listeners.set(event, new Map());
    listeners.get(event).set(id, handler);
    return () => unlisten(event, id);
  }

  async function unlisten(event, id) {
    const handlers = listeners.get(event);
    if (handlers) handlers.delete(id);
    await invoke('plugin:event|unlisten', {event, eventId: id});
  }

  function emit(event, payload) {
    return invoke('plugin:event|emit', {event, payload});
  }

  // Called by the shell for every event, in order; one failing handler does not stop the others.
  function deliver(event, payloadText) {
    const handlers = listeners.get(event);
    if (!handlers) return;
    const payload = JSON.parse(payloadText);
    for (const handler of Array.from(handlers.values())) {
      try {
        handler({event, payload});
      } catch (failure) {
        console.error(failure);
      }
    }
  }

  const event = {listen, emit};
  Object.defineProperty(event, '__deliver', {value: deliver});
  window.__SHELL__ = {core: {invoke, convertFileSrc}, event};
})();
