// The host bridge: every command goes through `desktop_invoke`; host events arrive through
// `window.pelm.listen`. Rejections are the host's error texts.
//
// Large documents (a project's scene) travel as JSON text that is made once per document: a
// value answered by `invokeKept`, or handed to `keepText`, remembers its text, and a payload
// member that is such a value is sent with that text instead of being written again.

const texts = new WeakMap(); // object -> its JSON text

// What crossed the channel, by command: calls made, characters of command names and payloads
// sent and of answers received, and the most characters of one call (read by measurements and
// tests).
export const traffic = { commands: {} };

// The JSON text of `value`, made once for objects whose text is kept.
export function jsonText(value) {
  if (value !== null && typeof value === 'object') {
    const kept = texts.get(value);
    if (kept !== undefined) return kept;
  }
  return JSON.stringify(value);
}

// Makes and keeps the text of an object that will be sent more than once (or keeps `text`, the
// object's JSON text, when given). Answers the object.
export function keepText(value, text = JSON.stringify(value)) {
  if (value !== null && typeof value === 'object') texts.set(value, text);
  return value;
}

// The JSON text of a payload object, its kept members' texts reused.
function payloadText(payload) {
  if (payload === null || typeof payload !== 'object' || Array.isArray(payload) ||
      typeof payload.toJSON === 'function') {
    return jsonText(payload === undefined ? null : payload);
  }
  const members = [];
  for (const [key, value] of Object.entries(payload)) {
    if (value === undefined || typeof value === 'function' || typeof value === 'symbol') continue;
    members.push(`${JSON.stringify(key)}:${jsonText(value)}`);
  }
  return `{${members.join(',')}}`;
}

// The answer's JSON text. The payload goes as text apart from the command (its kept members'
// texts reused), so that the host hands it to the command without reading it first.
function invokeText(command, payload) {
  if (!window.pelm) return Promise.reject('invoke_unavailable');
  let text;
  try {
    text = payloadText(payload);
  } catch (error) {
    return Promise.reject(String(error));
  }
  const counts = traffic.commands[command] ||= { calls: 0, sent: 0, received: 0, largest: 0 };
  const sent = command.length + text.length;
  counts.calls += 1;
  counts.sent += sent;
  return window.pelm.invokeCommand(command, text).then((answer) => {
    const received = typeof answer === 'string' ? answer.length : 0;
    counts.received += received;
    counts.largest = Math.max(counts.largest, sent + received);
    return answer;
  });
}

export function invoke(command, payload = null) {
  return invokeText(command, payload).then((text) => JSON.parse(text));
}

// As invoke for an answer that will be sent back (a scene after an edit): its text is kept.
export function invokeKept(command, payload = null) {
  return invokeText(command, payload).then((text) => {
    const value = JSON.parse(text);
    return keepText(value, text);
  });
}

// Subscribes to a host event; answers a function that unsubscribes. Windows that may not hear
// events get a no-op.
export function listen(event, callback) {
  if (typeof window === 'undefined' || !window.pelm) return () => {};
  try {
    return window.pelm.listen(event, ({ payload }) => callback(payload));
  } catch {
    return () => {};
  }
}

// Sets the window's close guard: before the host closes the window (reason "close") or ends
// the application ("quit"), it asks guard(reason); false keeps the window open, and the page
// closes or quits itself later. Answers a function that removes the guard.
export function guardClose(guard) {
  if (!window.pelm || typeof window.pelm.guardClose !== 'function') return () => {};
  return window.pelm.guardClose(guard);
}

// The text of a rejection, whatever its kind.
export function errorText(error) {
  if (typeof error === 'string') return error;
  if (error && typeof error.message === 'string') return error.message;
  return String(error);
}
