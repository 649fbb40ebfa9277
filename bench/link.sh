#!/usr/bin/env bash
# Builds the benchmarks in release mode and runs tool calls through the relay link beside a raw
# WebSocket echo through the same test relay, 1 and 8 in flight, printing calls per second, p50,
# p99 and the link's ratio to the echo.
# Usage: bench/link.sh [CALLS]
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="$root/build/bench"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DQUORVEL_BENCH=ON -DQUORVEL_TESTS=OFF >/dev/null
cmake --build "$build" -j3 --target link_bench >/dev/null
exec "$build/bench/link_bench" "${1:-5000}"
