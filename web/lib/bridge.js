// The host bridge: every command goes through `desktop_invoke`; host events arrive through
// `window.pelm.listen`. Rejections are the host's error texts.

export function invoke(command, payload = null) {
  if (!window.pelm) return Promise.reject('invoke_unavailable');
  return window.pelm.invoke('desktop_invoke', { request: { command, payload } });
}

// Subscribes to a host event; answers a function that unsubscribes. Windows that may not hear
// events get a no-op.
export function listen(event, callback) {
  if (!window.pelm) return () => {};
  try {
    return window.pelm.listen(event, ({ payload }) => callback(payload));
  } catch {
    return () => {};
  }
}

// The text of a rejection, whatever its kind.
export function errorText(error) {
  if (typeof error === 'string') return error;
  if (error && typeof error.message === 'string') return error.message;
  return String(error);
}
