#!/usr/bin/env bash
# Builds Quorvel with AddressSanitizer and UndefinedBehaviorSanitizer, builds the fuzz targets with
# clang and libFuzzer, and runs every test in an isolated session (own HOME and XDG folders, a
# D-Bus session with an unlocked gnome-keyring, an Xvfb display). The last lines are ctest's summary.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"

bash "$root/scripts/deps.sh"

# Let ccache reuse objects across checkouts in different folders.
export CCACHE_BASEDIR="$root" CCACHE_NOHASHDIR=true

build="$root/build/test"
# Line tables are enough for sanitizer reports and compile much faster than full debug info.
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG=-g1 \
  -DQUORVEL_SANITIZE=ON -DQUORVEL_WERROR=ON >/dev/null
cmake --build "$build"

fuzz="$root/build/fuzz"
cmake -S "$root" -B "$fuzz" -G Ninja -DCMAKE_BUILD_TYPE=Fuzz -DCMAKE_CXX_FLAGS_FUZZ="-O1 -gline-tables-only" \
  -DCMAKE_CXX_COMPILER=clang++-14 \
  -DQUORVEL_FUZZ=ON -DQUORVEL_TESTS=OFF -DQUORVEL_WERROR=ON >/dev/null
cmake --build "$fuzz"

exec "$root/scripts/isolated.sh" bash "$root/scripts/run-tests.sh" "$build" "$fuzz"
