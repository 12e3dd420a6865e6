#!/bin/sh
# Runs the keyring test program against a private GNOME Keyring on a private session bus, so
# that it never touches the user's own keyring: HOME and the XDG folders point into a scratch
# folder, the keyring is created and unlocked with a fixed password (no prompt, no display),
# and everything goes when the bus ends. A second run uses a bus on which nobody provides the
# Secret Service (no activatable services), for the answers when no store is there.
#
#   run_with_keyring.sh <test program> [gtest arguments...]
#
# Exit status 77 (the test is skipped) when dbus-run-session or gnome-keyring-daemon is
# missing; scripts/setup installs both.
set -eu

program=$1
shift
for tool in dbus-run-session gnome-keyring-daemon; do
  if ! command -v "$tool" >/dev/null 2>&1; then
    echo "keyring test skipped: $tool is not installed (scripts/setup installs it)" >&2
    exit 77
  fi
done

scratch=$(mktemp -d "${TMPDIR:-/tmp}/pelm-keyring-XXXXXX")
trap 'rm -rf "$scratch"' EXIT INT TERM
mkdir -m 700 "$scratch/home" "$scratch/runtime"
export HOME="$scratch/home"
export XDG_RUNTIME_DIR="$scratch/runtime"
export XDG_DATA_HOME="$scratch/home/.local/share"
export XDG_CONFIG_HOME="$scratch/home/.config"
export XDG_CACHE_HOME="$scratch/home/.cache"
# Nothing may reach a real display or the caller's own bus.
unset DISPLAY WAYLAND_DISPLAY DBUS_SESSION_BUS_ADDRESS
# Under the thread checker, the GLib libraries' own memory calls are not ours to check.
export TSAN_OPTIONS="${TSAN_OPTIONS:+$TSAN_OPTIONS:}suppressions=$(cd "$(dirname "$0")" && pwd)/tsan.supp"

status=0
PELM_KEYRING_TEST=keyring dbus-run-session -- sh -c '
  printf "%s" pelm-keyring-test | gnome-keyring-daemon --unlock --components=secrets >/dev/null
  exec "$@"' sh "$program" "$@" || status=$?

# A session bus with no service directories: no Secret Service can be started on it.
cat >"$scratch/bus.conf" <<CONF
<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:tmpdir=$scratch</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
CONF
PELM_KEYRING_TEST=no-service dbus-run-session --config-file="$scratch/bus.conf" -- \
  "$program" "$@" || status=$?
exit "$status"
