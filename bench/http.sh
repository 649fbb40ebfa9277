#!/usr/bin/env bash
# Builds the benchmarks in release mode and runs http_request's GET of a 256 MiB body from a
# loopback server beside curl's own transfer of the same address, printing both times and the ratio.
# Usage: bench/http.sh [ROUNDS]
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="$root/build/bench"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DQUORVEL_BENCH=ON -DQUORVEL_TESTS=OFF >/dev/null
cmake --build "$build" -j3 --target http_request_bench >/dev/null
exec "$build/bench/http_request_bench" "${1:-7}"
