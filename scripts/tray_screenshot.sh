#!/usr/bin/env bash
# Makes the screenshot of the tray menu: runs a program (by default the dev build of Quorvel,
# portable, in a fresh home: not signed in; give another program and its arguments instead,
# e.g. `scripts/tray_screenshot.sh build/release/src/quorvel --portable`) in an isolated session
# (scripts/isolated.sh: own HOME, session bus, Xvfb) with trayer as an XEmbed tray and no
# StatusNotifier watcher, so AppIndicator shows its fallback icon; clicks the icon with xdotool
# and captures the screen with ImageMagick's import. Writes docs/tray-menu.png (or $OUTPUT).
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
output="${OUTPUT:-$root/docs/tray-menu.png}"

if [ -z "${QUORVEL_SCREENSHOT_INSIDE:-}" ]; then
  if [ "$#" -eq 0 ]; then
    set -- "$root/build/dev/src/quorvel" --portable
    if [ ! -x "$1" ]; then
      echo "build Quorvel first: cmake --build build/dev --target quorvel" >&2
      exit 1
    fi
  fi
  export QUORVEL_SCREENSHOT_INSIDE=1 OUTPUT="$output"
  exec "$root/scripts/isolated.sh" bash "${BASH_SOURCE[0]}" "$@"
fi

# Debian's ImageMagick, not a stand-in that may come first on PATH.
convert=/usr/bin/convert
scratch="$(mktemp -d)"
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  rm -rf "$scratch"
}
trap cleanup EXIT

# The tray: a panel at the top right, as wide as its icons.
trayer --edge top --align right --widthtype request --height 32 --SetDockType true \
  --transparent false --tint 0xf0f0f0 --expand false >"$scratch/trayer.log" 2>&1 &
pids+=($!)
panel=""
for _ in $(seq 100); do
  panel="$(xdotool search --classname '^panel$' 2>/dev/null | head -n 1 || true)"
  [ -n "$panel" ] && break
  sleep 0.1
done
[ -n "$panel" ] || { echo "trayer did not start" >&2; cat "$scratch/trayer.log" >&2; exit 1; }

"$@" >"$scratch/program.log" 2>&1 &
pids+=($!)

# The icon is embedded once the panel has grown to hold it.
width=0
for _ in $(seq 100); do
  eval "$(xdotool getwindowgeometry --shell "$panel")"
  width="$WIDTH"
  [ "$width" -ge 16 ] && break
  sleep 0.1
done
[ "$width" -ge 16 ] || { echo "no icon in the tray" >&2; cat "$scratch/program.log" >&2; exit 1; }
sleep 1

# Click the middle of the (only) icon and let the menu draw.
xdotool mousemove --sync $((X + WIDTH / 2)) $((Y + HEIGHT / 2)) click 1
sleep 1.5
import -window root "$scratch/screen.png"

# The top right corner holds the panel and the menu; keep that part.
"$convert" "$scratch/screen.png" -gravity NorthEast -crop 520x300+0+0 +repage "$output"
echo "wrote $output"
