#!/bin/sh
# Runs a test program inside a private D-Bus session with its own unlocked
# gnome-keyring, so that tests of the secret store never touch the user's
# keyring. Home, runtime and data folders live in a temporary folder that is
# removed afterwards; the keyring daemon is stopped by its process id and the
# session bus ends with dbus-run-session.
set -u

for tool in dbus-run-session dbus-send gnome-keyring-daemon; do
  if ! command -v "$tool" >/dev/null 2>&1; then
    echo "with_secret_service: $tool is missing (packages dbus, gnome-keyring)" >&2
    KESTRIN_SECRET_SERVICE=missing
    export KESTRIN_SECRET_SERVICE
    exec "$@"
  fi
done

tmp=$(mktemp -d) || exit 1
trap 'rm -rf "$tmp"' EXIT
mkdir -m 700 "$tmp/home" "$tmp/run"
HOME="$tmp/home"
XDG_RUNTIME_DIR="$tmp/run"
XDG_DATA_HOME="$tmp/home/.local/share"
XDG_CONFIG_HOME="$tmp/home/.config"
XDG_CACHE_HOME="$tmp/home/.cache"
KESTRIN_SECRET_SERVICE=private
export HOME XDG_RUNTIME_DIR XDG_DATA_HOME XDG_CONFIG_HOME XDG_CACHE_HOME KESTRIN_SECRET_SERVICE
unset DISPLAY WAYLAND_DISPLAY DBUS_SESSION_BUS_ADDRESS

dbus-run-session -- sh -c '
  printf %s kestrin-test | gnome-keyring-daemon --foreground --unlock --components=secrets \
    >/dev/null 2>&1 &
  keyring=$!
  tries=0
  until dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
          org.freedesktop.DBus.NameHasOwner string:org.freedesktop.secrets 2>/dev/null |
        grep -q "boolean true"; do
    tries=$((tries + 1))
    if [ "$tries" -gt 200 ] || ! kill -0 "$keyring" 2>/dev/null; then
      echo "with_secret_service: gnome-keyring-daemon did not come up" >&2
      kill "$keyring" 2>/dev/null
      exit 1
    fi
    sleep 0.05
  done
  "$@"
  rc=$?
  kill "$keyring" 2>/dev/null
  wait "$keyring" 2>/dev/null
  exit "$rc"
' with_secret_service "$@"
