#!/usr/bin/env bash
# The program's memory and idle processor time beside a minimal GTK tray program. Builds Release
# with the benchmarks, then runs both in an isolated session (Xvfb, session bus, keyring).
#   bench/memory.sh [IDLE_SECONDS]   (default 60)
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="$root/build/bench"
export CCACHE_BASEDIR="$root" CCACHE_NOHASHDIR=true
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DQUORVEL_BENCH=ON -DQUORVEL_TESTS=OFF >/dev/null
cmake --build "$build" --target quorvel memory_bench tray_reference >/dev/null
QUORVEL_TEST_SOURCE_DIR="$root/tests/program" \
  exec "$root/scripts/isolated.sh" "$build/bench/memory_bench" "$build/src/quorvel" "$build/bench/tray_reference" "${1:-60}"
