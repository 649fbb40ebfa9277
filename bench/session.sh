#!/usr/bin/env bash
# Builds the benchmarks in release mode and runs a terminal session's throughput (cat of a large
# file through process_start and process_read) beside a bare pseudo-terminal loop.
# Usage: bench/session.sh [MIB] [ROUNDS]
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="$root/build/bench"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DQUORVEL_BENCH=ON -DQUORVEL_TESTS=OFF >/dev/null
cmake --build "$build" -j3 --target session_bench >/dev/null
exec "$build/bench/session_bench" "${1:-200}" "${2:-5}"
