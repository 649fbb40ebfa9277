#!/usr/bin/env bash
# Installs what Quorvel needs, builds it optimised and starts it. Arguments go to the program
# (`--portable` runs it from the build folder without installing it). Extra CMake settings can be
# given in QUORVEL_CMAKE_ARGS, for example the relay a new settings file points at:
#   QUORVEL_CMAKE_ARGS=-DQUORVEL_DEFAULT_RELAY=https://relay.example.com scripts/run.sh
set -euo pipefail

# The program inside a build folder: the one place that names it. CI starts this same path on its
# own build (tests/program/run_script_test.sh sources this script for it), so a program that moves
# turns CI red instead of this command.
program_in() { printf '%s/src/quorvel\n' "$1"; }
# Sourced: only the function above is wanted.
if [[ "${BASH_SOURCE[0]}" != "$0" ]]; then return 0; fi

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"

bash "$root/scripts/deps.sh"

export CCACHE_BASEDIR="$root" CCACHE_NOHASHDIR=true
build="$root/build/release"
# shellcheck disable=SC2086 # QUORVEL_CMAKE_ARGS holds several words on purpose
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DQUORVEL_TESTS=OFF ${QUORVEL_CMAKE_ARGS:-} >/dev/null
cmake --build "$build" --target quorvel

exec "$(program_in "$build")" "$@"
