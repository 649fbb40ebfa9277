#!/usr/bin/env bash
# Builds the benchmarks in release mode and runs shell_run beside bare process starts: `true`
# through the tool beside `sh -c true`, and the capture of 1 GiB beside the same bytes piped
# into dd. Prints the medians and the ratios.
# Usage: bench/shell.sh [START_ROUNDS] [CAPTURE_ROUNDS]
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="$root/build/bench"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DQUORVEL_BENCH=ON -DQUORVEL_TESTS=OFF >/dev/null
cmake --build "$build" -j3 --target shell_bench >/dev/null
exec "$build/bench/shell_bench" "$@"
