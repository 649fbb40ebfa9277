#!/usr/bin/env bash
# Runs a command with HOME, the XDG folders and git's configuration in a fresh temporary folder,
# inside its own D-Bus session with an unlocked gnome-keyring and an Xvfb display.
set -euo pipefail
scratch="$(mktemp -d -t quorvel-test.XXXXXX)"
trap 'rm -rf "$scratch"' EXIT
export HOME="$scratch/home"
export XDG_CONFIG_HOME="$HOME/.config" XDG_DATA_HOME="$HOME/.local/share" XDG_CACHE_HOME="$HOME/.cache"
export XDG_STATE_HOME="$HOME/.local/state" XDG_RUNTIME_DIR="$scratch/runtime"
export GIT_CONFIG_NOSYSTEM=1 GIT_CEILING_DIRECTORIES="$scratch"
export GIT_AUTHOR_NAME="Quorvel Test" GIT_AUTHOR_EMAIL="test@example.invalid"
export GIT_COMMITTER_NAME="Quorvel Test" GIT_COMMITTER_EMAIL="test@example.invalid"
unset XDG_CONFIG_DIRS XDG_DATA_DIRS QUORVEL_LOG BROWSER
mkdir -p "$HOME" "$XDG_CONFIG_HOME" "$XDG_DATA_HOME" "$XDG_CACHE_HOME" "$XDG_STATE_HOME"
mkdir -m 0700 -p "$XDG_RUNTIME_DIR"

exec dbus-run-session -- bash -c '
  set -euo pipefail
  # A login collection only exists once a password unlocks it.
  eval "$(printf "quorvel-test" | gnome-keyring-daemon --unlock --components=secrets)"
  export GNOME_KEYRING_CONTROL
  Xvfb :97 -screen 0 1280x800x24 -nolisten tcp >/dev/null 2>&1 &
  xvfb=$!
  trap "kill $xvfb 2>/dev/null || true" EXIT
  export DISPLAY=:97
  for _ in $(seq 50); do [ -e /tmp/.X11-unix/X97 ] && break; sleep 0.1; done
  "$@"
' bash "$@"
