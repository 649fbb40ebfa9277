#!/usr/bin/env bash
# Builds the benchmarks in release mode and runs search_content beside `rg -j1 --sort path -n -S`
# over one tree (default /usr/include), printing the tree's size, both times and the ratios.
# Goals: at most 1.0x ripgrep for a case-sensitive literal, at most 1.5x for a case-insensitive one.
# Usage: bench/search.sh [ROOT] [ROUNDS]
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="$root/build/bench"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DQUORVEL_BENCH=ON -DQUORVEL_TESTS=OFF >/dev/null
cmake --build "$build" -j3 --target search_bench >/dev/null
exec "$build/bench/search_bench" "${1:-/usr/include}" "${2:-9}"
