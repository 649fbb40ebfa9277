#!/usr/bin/env bash
# Installs every Debian 12 package Quorvel needs to build, test, fuzz and benchmark.
# Idempotent: apt-get skips what is already installed.
set -euo pipefail

packages=(
  # toolchain
  build-essential cmake ninja-build ccache pkg-config git
  clang-14 libclang-rt-14-dev
  # libraries
  libboost1.81-dev libssl-dev ca-certificates nlohmann-json3-dev libtomlplusplus-dev
  libre2-dev libcurl4-openssl-dev libsecret-1-dev libglib2.0-dev libgtk-3-dev
  libayatana-appindicator3-dev librsvg2-dev libxcb1-dev libxcb-randr0-dev libstb-dev
  libidn2-dev libspdlog-dev libfmt-dev libexpected-dev
  # tests and benchmarks
  libgtest-dev libgmock-dev libbenchmark-dev
  dbus dbus-x11 gnome-keyring libsecret-tools xvfb xauth ripgrep diffutils procps
  xdotool desktop-file-utils
)

sudo=""
if [ "$(id -u)" -ne 0 ]; then sudo="sudo"; fi

export DEBIAN_FRONTEND=noninteractive
$sudo apt-get update -qq
$sudo apt-get install -y -qq --no-install-recommends "${packages[@]}" >/dev/null
