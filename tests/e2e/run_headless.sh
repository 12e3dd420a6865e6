#!/bin/sh
# Runs a command under a private X server (Xvfb, no screen needed) and a private D-Bus session,
# with a private runtime folder; exits 77 (skipped) when a tool is missing.
#   run_headless.sh <command> [arguments...]
set -eu
for tool in Xvfb dbus-run-session WebKitWebDriver; do
  if ! command -v "$tool" >/dev/null 2>&1; then
    echo "e2e: $tool is not installed; skipped" >&2
    exit 77
  fi
done
tmp=$(mktemp -d)
xvfb=
cleanup() {
  if [ -n "$xvfb" ]; then kill "$xvfb" 2>/dev/null || true; wait "$xvfb" 2>/dev/null || true; fi
  rm -rf "$tmp"
}
trap cleanup EXIT
trap 'exit 130' INT TERM
Xvfb -displayfd 3 -screen 0 1600x1000x24 -nolisten tcp 3>"$tmp/display" 2>"$tmp/xvfb.log" &
xvfb=$!
tries=0
while [ ! -s "$tmp/display" ]; do
  tries=$((tries + 1))
  if [ "$tries" -gt 200 ] || ! kill -0 "$xvfb" 2>/dev/null; then
    echo "e2e: Xvfb did not start" >&2
    cat "$tmp/xvfb.log" >&2
    exit 1
  fi
  sleep 0.05
done
DISPLAY=":$(head -n 1 "$tmp/display")"
mkdir -m 0700 "$tmp/runtime"
XDG_RUNTIME_DIR="$tmp/runtime"
GDK_BACKEND=x11
# No accessibility bus: nothing here reads it, and starting it costs a second.
NO_AT_BRIDGE=1
export DISPLAY XDG_RUNTIME_DIR GDK_BACKEND NO_AT_BRIDGE
status=0
dbus-run-session -- "$@" || status=$?
exit "$status"
