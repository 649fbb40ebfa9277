#!/usr/bin/env bash
# Runs each fuzz target for a short time, then the test suite; ends with ctest's summary.
set -euo pipefail
build="$1"
fuzz="$2"
seconds="${QUORVEL_FUZZ_SECONDS:-20}"
seeds="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)/fuzz/seeds"

export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1:strict_string_checks=1"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"

pids=()
for target in "$fuzz"/fuzz/fuzz_*; do
  [ -x "$target" ] || continue
  name="$(basename "$target")"
  corpus="$fuzz/corpus/$name"
  mkdir -p "$corpus"
  # Seed inputs, where a target has them, are read besides the corpus (never written to).
  seed_dirs=()
  [ -d "$seeds/${name#fuzz_}" ] && seed_dirs+=("$seeds/${name#fuzz_}")
  "$target" -max_total_time="$seconds" -rss_limit_mb=4096 "$corpus" "${seed_dirs[@]}" >"$fuzz/$name.log" 2>&1 &
  pids+=("$!:$name")
done
if [ "${#pids[@]}" -eq 0 ]; then
  echo "no fuzz targets were built in $fuzz/fuzz" >&2
  exit 1
fi
failed=0
for entry in "${pids[@]}"; do
  if ! wait "${entry%%:*}"; then
    echo "fuzz target ${entry#*:} failed:"
    tail -n 40 "$fuzz/${entry#*:}.log"
    failed=1
  else
    echo "fuzz target ${entry#*:}: $(grep -E "^Done [0-9]+ runs" "$fuzz/${entry#*:}.log" | tail -n 1)"
  fi
done
[ "$failed" -eq 0 ] || exit 1

cd "$build"
ctest --output-on-failure --timeout 600 -j "$(nproc)"
