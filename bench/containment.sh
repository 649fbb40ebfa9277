#!/usr/bin/env bash
# Builds the benchmarks in release mode and runs shell_run of `true` and a session start with the
# kernel domain beside the same without it, in one run (in the folder it is started from).
# Usage: bench/containment.sh [ROUNDS]
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="$root/build/bench"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DQUORVEL_BENCH=ON -DQUORVEL_TESTS=OFF >/dev/null
cmake --build "$build" -j3 --target containment_bench >/dev/null
exec "$build/bench/containment_bench" "${1:-200}"
