#pragma once
// The script that every top-level document of the application's own origin gets before its
// own scripts run (a document of any other origin, about:blank included, gets none):
//   window.pelm.invoke(name, args)  -> a promise of the host's answer (a JSON value), rejected
//                                      with the host's error text
//   window.pelm.invokeCommand(command, payloadText)
//                                   -> desktop_invoke of `command` with its payload given as
//                                      JSON text, sent apart from the command so that the host
//                                      need not read it to find the command; the promise's
//                                      value is the answer's JSON text (not parsed). For large
//                                      documents whose text the page keeps.
//   window.pelm.listen(event, fn)   -> a function that removes the listener; fn gets
//                                      {event, payload} for every event sent to the windows
//                                      (throws "event_listen_not_allowed" in a window that may
//                                      not hear events)
//   window.pelm.guardClose(fn)      -> a function that removes the guard; while it is set, the
//                                      host asks fn(reason) before it closes the window
//                                      (reason "close") or ends the application ("quit"):
//                                      false keeps the window (the page then asks its user and
//                                      closes or quits again itself), anything else lets it go;
//                                      fn(reason, details) is told the host's details of a quit
//                                      ({running}: its paid requests in flight)
// It talks to the host through one script message channel with replies. A script message
// does not say which frame sent it, and the channel is there in every frame of the page: so
// the script is given to the top frame alone and signs every message with the window's bridge
// key (kBridgeKeyPlaceholder is replaced by it), which lives only in the script's closure; the
// host answers only messages that carry the key, that is, that come from its own top frame
// (whose origin it checks). A frame of another origin cannot reach the key. Constant data: may
// be read from any thread.

#include <string_view>

namespace pelm::platform::gtk {

inline constexpr const char* kBridgeChannel = "pelm";
// Replaced by the window's bridge key in kBridgeScript.
inline constexpr std::string_view kBridgeKeyPlaceholder = "__PELM_BRIDGE_KEY__";
// The documents the bridge (and every other script of ours) is given to: those of the page
// origin (kPageOrigin), whatever their path and query. NULL-ended, as WebKit takes it.
inline constexpr const char* kBridgeAllowList[] = {"pelm-app://localhost/*", nullptr};

// Put before the bridge in windows that may not hear events.
inline constexpr const char* kEventsRefusedScript =
    "Object.defineProperty(window, '__pelmEventsRefused', { value: true });";

inline constexpr const char* kBridgeScript = R"js((function () {
  'use strict';
  if (window.pelm) return;
  const handlers = window.webkit && window.webkit.messageHandlers;
  const channel = handlers && handlers.pelm;
  // Taken before any script of the page runs: later changes to the channel see no key.
  const post = channel && channel.postMessage.bind(channel);
  const key = '__PELM_BRIDGE_KEY__';
  const listeners = new Map();
  let nextId = 1;
  let closeGuard = null;
  function settle(text) {
    const answer = JSON.parse(text);
    if (Object.prototype.hasOwnProperty.call(answer, 'error')) throw answer.error;
    return answer.ok;
  }
  // The host writes an answer as {"ok":<answer>}: its text is cut out without parsing it.
  function settleText(text) {
    if (text.startsWith('{"ok":')) return text.slice(6, -1);
    return settle(text);
  }
  const api = {
    invoke(name, args) {
      if (!channel) return Promise.reject('invoke_unavailable');
      let text;
      try {
        text = JSON.stringify(args === undefined ? null : args);
      } catch (error) {
        return Promise.reject(String(error));
      }
      return post({ name: String(name), args: text, key }).then(settle);
    },
    invokeCommand(command, payloadText) {
      if (!channel) return Promise.reject('invoke_unavailable');
      return post({
        name: 'desktop_invoke', command: String(command), payload: String(payloadText), key,
      }).then(settleText);
    },
    listen(event, handler) {
      if (window.__pelmEventsRefused) throw 'event_listen_not_allowed';
      const id = nextId++;
      let forEvent = listeners.get(event);
      if (!forEvent) {
        forEvent = new Map();
        listeners.set(event, forEvent);
      }
      forEvent.set(id, handler);
      return () => {
        const current = listeners.get(event);
        if (current) current.delete(id);
      };
    },
    guardClose(guard) {
      closeGuard = guard;
      return () => {
        if (closeGuard === guard) closeGuard = null;
      };
    },
  };
  Object.defineProperty(window, 'pelm', { value: Object.freeze(api) });
  // Asked by the host; a guard that throws lets the window go.
  Object.defineProperty(window, '__pelmMayClose', {
    value: function (reason, details) {
      try {
        return !closeGuard || closeGuard(String(reason), details) !== false;
      } catch (error) {
        setTimeout(() => { throw error; });
        return true;
      }
    },
  });
  Object.defineProperty(window, '__pelmEmit', {
    value: function (event, payload) {
      const forEvent = listeners.get(event);
      if (!forEvent) return;
      for (const handler of Array.from(forEvent.values())) {
        try {
          handler({ event, payload });
        } catch (error) {
          setTimeout(() => { throw error; });
        }
      }
    },
  });
})();)js";

}  // namespace pelm::platform::gtk
