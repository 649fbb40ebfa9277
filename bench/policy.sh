#!/usr/bin/env bash
# Builds the benchmarks in release mode and runs the command policy beside `dash -n` on the same
# lines (100 kB and 1 MB of each shape), printing both times, the growth and the ratio.
# Usage: bench/policy.sh [ROUNDS]
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="$root/build/bench"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DQUORVEL_BENCH=ON -DQUORVEL_TESTS=OFF >/dev/null
cmake --build "$build" -j3 --target policy_bench >/dev/null
exec "$build/bench/policy_bench" "${1:-7}"
