// Within one window: the login session changed (login or logout), so what depends on it (the
// model catalog) is fetched again. The host sends no event for it; the page that changed the
// session announces it.
const EVENT = 'pelm-session-changed';

export function announceSessionChange(state) {
  window.dispatchEvent(new CustomEvent(EVENT, { detail: state }));
}

// Answers a function that stops listening.
export function onSessionChange(callback) {
  const listener = (event) => callback(event.detail);
  window.addEventListener(EVENT, listener);
  return () => window.removeEventListener(EVENT, listener);
}
