#!/usr/bin/env bash
# Builds the benchmarks in release mode, starts an Xvfb of its own (1920x1080, 24 bits) showing a
# photo-like picture, and runs screen_capture's work beside ImageMagick's `import -window root
# png:-` on it, printing both times, the ratio and both PNG sizes.
# Usage: bench/screen.sh [ROUNDS]
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="$root/build/bench"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DQUORVEL_BENCH=ON -DQUORVEL_TESTS=OFF >/dev/null
cmake --build "$build" -j3 --target screen_bench >/dev/null

scratch="$(mktemp -d -t quorvel-screen-bench.XXXXXX)"
xvfb=""
cleanup() {
  if [ -n "$xvfb" ]; then kill "$xvfb" 2>/dev/null || true; fi
  rm -rf "$scratch"
}
trap cleanup EXIT

# A display of its own: Xvfb picks a free number and writes it once it is ready.
Xvfb -displayfd 3 -screen 0 1920x1080x24 -noreset -nolisten tcp 3>"$scratch/display" >/dev/null 2>&1 &
xvfb=$!
for _ in $(seq 100); do [ -s "$scratch/display" ] && break; sleep 0.1; done
export DISPLAY=":$(head -n 1 "$scratch/display")"

# Photo-like: smooth fractal colour fields with fine detail, the same picture every run.
convert -seed 7 -size 1920x1080 plasma:fractal -blur 0x1 "$scratch/photo.png"
display -window root "$scratch/photo.png" >/dev/null 2>&1 || true

"$build/bench/screen_bench" "${1:-7}"
