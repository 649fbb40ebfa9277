#!/usr/bin/env bash
# The program that scripts/run.sh starts, at the path the script itself computes for a build
# folder, started on this build with --uninstall and no display: the question cannot be shown, so
# it counts as No, nothing changes and the program ends at once with 0. A path that names no
# program ends with 127 ("No such file or directory").
# Usage: run_script_test.sh SOURCE_FOLDER BUILD_FOLDER
set -euo pipefail
source "$1/scripts/run.sh"
program="$(program_in "$2")"

home="$(mktemp -d)"
trap 'rm -rf "$home"' EXIT
# The test is about the path: a sanitizer build's leak report of GTK's start-up is not its business.
env -u DISPLAY -u WAYLAND_DISPLAY HOME="$home" XDG_CONFIG_HOME="$home/.config" XDG_DATA_HOME="$home/.local/share" \
  ASAN_OPTIONS="${ASAN_OPTIONS:-}:detect_leaks=0" timeout 60 "$program" --uninstall
echo "started $program: it ended with 0"
