#!/usr/bin/env bash
# Builds the benchmarks in release mode and times the start's sweep of the runs' folders with the
# place earlier versions used empty and with 300,000 files in it, printing both times and the ratio.
# Usage: bench/old_place.sh [FILES] [ROUNDS]
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="$root/build/bench"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DQUORVEL_BENCH=ON -DQUORVEL_TESTS=OFF >/dev/null
cmake --build "$build" -j3 --target old_place_bench >/dev/null
exec "$build/bench/old_place_bench" "${1:-300000}" "${2:-5}"
