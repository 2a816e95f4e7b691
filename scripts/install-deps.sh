#!/usr/bin/env bash
# Installs what MIVRA needs to build and test on Debian 12. Quick when all is present.
set -euo pipefail
source "$(dirname "$0")/debian-packages.sh"

packages=(
  build-essential cmake ninja-build pkg-config
  clang clang-format-14 libclang-rt-14-dev
  nlohmann-json3-dev libcurl4-openssl-dev libssl-dev libicu-dev libbrotli-dev
  googletest libgtest-dev libgmock-dev libbenchmark-dev
  python3 libglib2.0-bin libglib2.0-dev gsettings-desktop-schemas
  nodejs
  curl iproute2 openssl
  pkexec
  qt6-base-dev qt6-webengine-dev qt6-webchannel-dev
  xvfb xauth openbox trayer x11-utils xdotool xclip
)

ensure_debian_packages "${packages[@]}"

# The real sing-box core, built once into the cache (the Go toolchain comes from Debian or the module proxy).
"$(dirname "$0")/install-sing-box.sh" >/dev/null
