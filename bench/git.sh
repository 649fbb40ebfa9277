#!/usr/bin/env bash
# Builds the benchmarks in release mode, makes a repository of about 25,000 files (a copy of
# /usr/include committed, then a few changes, with a 100-line README.md and a package.json of 20
# scripts), and runs git_status and workspace_overview beside the git and shell commands they
# stand in for, printing the times and the ratios.
# Usage: bench/git.sh [ROUNDS] [SOURCE]
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="$root/build/bench"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DQUORVEL_BENCH=ON -DQUORVEL_TESTS=OFF >/dev/null
cmake --build "$build" -j3 --target git_bench >/dev/null

scratch="$(mktemp -d -t quorvel-git-bench.XXXXXX)"
trap 'rm -rf "$scratch"' EXIT
export HOME="$scratch/home" GIT_CONFIG_NOSYSTEM=1 GIT_CEILING_DIRECTORIES="$scratch"
export GIT_AUTHOR_NAME=bench GIT_AUTHOR_EMAIL=bench@example.invalid
export GIT_COMMITTER_NAME=bench GIT_COMMITTER_EMAIL=bench@example.invalid
mkdir -p "$HOME"
tree="$scratch/tree"
cp -r "${2:-/usr/include}" "$tree"
for i in $(seq 100); do echo "Line $i of the project's README."; done > "$tree/README.md"
{
  echo '{"name":"bench","scripts":{'
  for i in $(seq 20); do printf '"task%02d":"echo %d"%s\n' "$i" "$i" "$([ "$i" -lt 20 ] && echo ,)"; done
  echo '}}'
} > "$tree/package.json"
git -C "$tree" init -q
git -C "$tree" add -A
git -C "$tree" commit -q -m tree
# A few changes: two edits, a removal, a staged new file and an untracked one.
# sed reads the whole list: head would end git with SIGPIPE, which pipefail reports.
files=($(git -C "$tree" ls-files | sed -n 1,3p))
echo '/* changed */' >> "$tree/${files[0]}"
echo '/* changed */' >> "$tree/${files[1]}"
rm "$tree/${files[2]}"
echo new > "$tree/staged-new.h" && git -C "$tree" add staged-new.h
echo new > "$tree/untracked.h"
# Not exec: the trap removes the scratch copy afterwards.
"$build/bench/git_bench" "$tree" "${1:-15}"
