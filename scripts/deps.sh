#!/usr/bin/env bash
# Installs every Debian 12 package Quorvel needs to build, test, fuzz and benchmark.
# Idempotent: when every package is already installed it does not run apt at all.
set -euo pipefail

packages=(
  # toolchain
  build-essential cmake ninja-build ccache pkg-config git
  clang-14 libclang-rt-14-dev
  # libraries
  libboost1.81-dev libssl-dev ca-certificates nlohmann-json3-dev libtomlplusplus-dev
  libre2-dev libcurl4-openssl-dev libsecret-1-dev libglib2.0-dev libgtk-3-dev
  libayatana-appindicator3-dev librsvg2-dev libxcb1-dev libxcb-randr0-dev libstb-dev
  libidn2-dev libfmt-dev libexpected-dev
  # tests and benchmarks
  libgtest-dev libgmock-dev
  dbus dbus-x11 gnome-keyring libsecret-tools xvfb xauth ripgrep diffutils procps
  less  # the pager sessions of the kernel domain tests
  keyutils attr  # keyctl and setfattr: the read domains' kernel tests try to add a key and set an attribute
  gnupg util-linux  # signed commits (gpg, gpg-agent) and unshare in the kernel domain tests
  libglib2.0-bin  # gdbus: a test locks the login collection of its own keyring
  # the desktop, its tools (clipboard, screen, open) and their tests
  xclip x11-xserver-utils imagemagick xdotool desktop-file-utils curl trayer
  # the end-to-end test's StatusNotifier host (tests/support/sni_host.py)
  python3 python3-gi
)

# dpkg-query prints one status per package it knows; an unknown one only writes to stderr.
installed="$(dpkg-query -W -f='${db:Status-Status}\n' "${packages[@]}" 2>/dev/null | grep -cx installed || true)"
if [ "$installed" -eq "${#packages[@]}" ]; then exit 0; fi

sudo=""
if [ "$(id -u)" -ne 0 ]; then sudo="sudo"; fi

export DEBIAN_FRONTEND=noninteractive
$sudo apt-get update -qq
$sudo apt-get install -y -qq --no-install-recommends "${packages[@]}" >/dev/null
