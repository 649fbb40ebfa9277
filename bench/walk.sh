#!/usr/bin/env bash
# Builds the benchmarks in release mode and runs the directory walker beside ripgrep's
# single-threaded walk over one tree (default /usr/include), printing both times and the ratio.
# Usage: bench/walk.sh [ROOT] [ROUNDS]
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="$root/build/bench"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DQUORVEL_BENCH=ON -DQUORVEL_TESTS=OFF >/dev/null
cmake --build "$build" -j3 --target walk_bench >/dev/null
exec "$build/bench/walk_bench" "${1:-/usr/include}" "${2:-15}"
