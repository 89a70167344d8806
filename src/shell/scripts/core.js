// The shell's core page interface, window.__SHELL__: command calls over the page scheme's channel,
// asset URLs of local paths, and event listening. Injected before any page script.
(function () {
  'use strict';
  const PAGE_ORIGIN = "$PAGE_ORIGIN";
  const ASSET_BASE = "$ASSET_BASE";
  const CHANNEL = PAGE_ORIGIN + '/__cmd/';
  // Only this script, in the main frame, holds the token; the shell answers no call without it.
  const CHANNEL_TOKEN = "$CHANNEL_TOKEN";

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
      // The arguments travel in a header, never as a body: the shell reads no request body at all.
      answer = await fetch(CHANNEL + encodeURIComponent(cmd), {
        method: 'POST',
        headers: {
          'Content-Type': bytes ? 'application/octet-stream' : 'application/json',
          'X-Tarnwick-Token': CHANNEL_TOKEN,
          'X-Tarnwick-Args': bytes ? encodeBytes(args) : encodeJson(args),
        },
      });
    } catch (failure) {
      throw String(failure && failure.message || failure);
    }
    if (!answer.ok) throw await answer.text();
    const ticket = answer.headers.get('X-Tarnwick-Answer');
    if (ticket) {
      const handed = await handedOver(Number(ticket));
      return 'value' in handed ? handed.value : JSON.parse(handed.text);
    }
    const type = answer.headers.get('Content-Type') || '';
    return type.startsWith('application/octet-stream') ? answer.arrayBuffer() : answer.json();
  }

  /** The JSON text of the arguments, percent-encoded; a value JSON cannot write goes as no arguments. */
  function encodeJson(args) {
    const text = JSON.stringify(args === undefined ? {} : args);
    return text === undefined ? '' : encodeURIComponent(text);
  }

  /** Every byte as its %XX escape. @param {ArrayBuffer|ArrayBufferView} data */
  function encodeBytes(data) {
    const view = data instanceof ArrayBuffer ? new Uint8Array(data) : new Uint8Array(data.buffer, data.byteOffset, data.byteLength);
    let text = '';
    for (const byte of view) text += (byte < 16 ? '%0' : '%') + byte.toString(16);
    return text;
  }

  /**
   * Large answers come in a script of the shell's (__answerValue: the value itself, after the parts
   * of it that came as __answerPart, or __answer: its text) under the ticket that their request's
   * answer names; either may come first. Holds what came for a ticket not yet asked for ({value} or
   * {text}), or the waiter for it.
   * @type {Map<number, {value: *}|{text: string}|function({value: *}|{text: string}): void>}
   */
  const handed = new Map();

  function handedOver(ticket) {
    const arrived = handed.get(ticket);
    handed.delete(ticket);
    return typeof arrived === 'object' ? Promise.resolve(arrived) : new Promise((resolve) => handed.set(ticket, resolve));
  }

  function arrive(ticket, answer) {
    const waiting = handed.get(ticket);
    if (typeof waiting !== 'function') return void handed.set(ticket, answer);
    handed.delete(ticket);
    waiting(answer);
  }

  /**
   * The parts of answers that come in parts, by ticket: the runs of elements of the member that the
   * answer's value names, in their places.
   * @type {Map<number, Array<Array<*>>>}
   */
  const parts = new Map();

  function partArrived([ticket, place, elements]) {
    if (!parts.has(ticket)) parts.set(ticket, []);
    parts.get(ticket)[place] = elements;
  }

  function answerArrived(ticket, text) {
    parts.delete(ticket);
    arrive(ticket, {text});
  }

  /**
   * Forgets the parts that came for a ticket: they were sent in vain, since a longer member's parts
   * follow or the answer comes as the request's body.
   */
  function answerDropped(ticket) {
    parts.delete(ticket);
  }

  // A value that came in parts names its emptied member and the count of its parts. With one of
  // them missing this throws, and the shell sends the whole answer as its text instead. A value that
  // names no member comes whole, and parts that came before it are dropped.
  function valueArrived([ticket, value, key, count]) {
    const runs = parts.get(ticket) || [];
    parts.delete(ticket);
    if (key !== undefined) {
      const member = Object.hasOwn(value, key) ? value[key] : undefined;
      if (!Array.isArray(member) || runs.length !== count || !Array.from(runs).every(Array.isArray)) {
        throw new Error('an answer in parts came without all of them');
      }
      value[key] = member.concat(...runs);
    }
    arrive(ticket, {value});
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

  function deliverOne(event, payload) {
    const handlers = listeners.get(event);
    if (!handlers) return;
    for (const handler of Array.from(handlers.values())) {
      try {
        handler({event, payload});
      } catch (failure) {
        console.error(failure);
      }
    }
  }

  // Called by the shell with the events of one batch, in order, as the JSON text of [event,
  // payload] pairs; one failing handler does not stop the others, nor the later events.
  function deliver(batchText) {
    for (const [event, payload] of JSON.parse(batchText)) deliverOne(event, payload);
  }

  const event = {listen, emit};
  Object.defineProperty(event, '__deliver', {value: deliver});
  const core = {invoke, convertFileSrc};
  Object.defineProperty(core, '__answer', {value: answerArrived});
  Object.defineProperty(core, '__answerValue', {value: valueArrived});
  Object.defineProperty(core, '__answerPart', {value: partArrived});
  Object.defineProperty(core, '__answerDropped', {value: answerDropped});
  window.__SHELL__ = {core, event};
})();
