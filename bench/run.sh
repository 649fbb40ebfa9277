#!/usr/bin/env bash
# Builds the benchmarks in release mode and runs fs_read beside `wc -l` and fs_edit beside
# GNU `diff -u` on a 16 MiB text file, printing the times and the ratios.
# Usage: bench/run.sh [ROUNDS] [FOLDER]
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="$root/build/bench"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DQUORVEL_BENCH=ON -DQUORVEL_TESTS=OFF >/dev/null
cmake --build "$build" -j3 --target file_tools_bench >/dev/null
exec "$build/bench/file_tools_bench" "$@"
