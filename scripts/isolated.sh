#!/usr/bin/env bash
# Runs a command with HOME, the XDG folders and git's configuration in a fresh temporary folder,
# inside its own D-Bus session with an unlocked gnome-keyring and an Xvfb display.
set -euo pipefail
scratch="$(mktemp -d -t quorvel-test.XXXXXX)"
# The command runs as a child (never exec'd), so this shell is still there to remove the folder
# when it ends, fails or a signal ends the session; quietly, so ctest's summary stays last.
trap 'rm -rf "$scratch" 2>/dev/null || true' EXIT
trap 'exit 129' HUP
trap 'exit 130' INT
trap 'exit 143' TERM
export HOME="$scratch/home"
export XDG_CONFIG_HOME="$HOME/.config" XDG_DATA_HOME="$HOME/.local/share" XDG_CACHE_HOME="$HOME/.cache"
export XDG_STATE_HOME="$HOME/.local/state" XDG_RUNTIME_DIR="$scratch/runtime"
export GIT_CONFIG_NOSYSTEM=1 GIT_CEILING_DIRECTORIES="$scratch"
export GIT_AUTHOR_NAME="Quorvel Test" GIT_AUTHOR_EMAIL="test@example.invalid"
export GIT_COMMITTER_NAME="Quorvel Test" GIT_COMMITTER_EMAIL="test@example.invalid"
unset XDG_CONFIG_DIRS XDG_DATA_DIRS QUORVEL_LOG BROWSER
mkdir -p "$HOME" "$XDG_CONFIG_HOME" "$XDG_DATA_HOME" "$XDG_CACHE_HOME" "$XDG_STATE_HOME"
mkdir -m 0700 -p "$XDG_RUNTIME_DIR"

status=0
dbus-run-session -- bash -c '
  set -euo pipefail
  # A login collection only exists once a password unlocks it.
  eval "$(printf "quorvel-test" | gnome-keyring-daemon --unlock --components=secrets)"
  export GNOME_KEYRING_CONTROL
  # A display of its own (Xvfb picks a free number and writes it once it is ready), so sessions
  # running side by side never type into, or end, each other'"'"'s display. -noreset: by default
  # the server resets whenever its last client leaves, and a test connecting during that reset
  # (the previous one has just ended) cannot open the display.
  Xvfb -displayfd 3 -screen 0 1280x800x24 -nolisten tcp -noreset 3>"$XDG_RUNTIME_DIR/display" >/dev/null 2>&1 &
  xvfb=$!
  trap "kill $xvfb 2>/dev/null || true" EXIT
  # A loaded machine can take its time to start the server; without it nothing below can pass.
  for _ in $(seq 600); do [ -s "$XDG_RUNTIME_DIR/display" ] && break; sleep 0.1; done
  if [ ! -s "$XDG_RUNTIME_DIR/display" ]; then
    echo "isolated.sh: Xvfb did not report its display within 60 s" >&2
    exit 1
  fi
  export DISPLAY=":$(head -n 1 "$XDG_RUNTIME_DIR/display")"
  "$@"
' bash "$@" || status=$?
exit "$status"
