#!/usr/bin/env bash
# Installs every Debian and npm package the build, the tests and the benchmarks need.
# Safe to run again: apt-get and npm skip what is already there.
set -euo pipefail
cd "$(dirname "$0")/.."

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi

export DEBIAN_FRONTEND=noninteractive
# The Windows build compiles RE2 and takes cpp-httplib's single header from
# Debian's own source packages, so the source lines of the same release are
# enabled (deb822 sources of Debian 12, or a classic sources.list).
if [ -f /etc/apt/sources.list.d/debian.sources ] &&
   ! grep -q '^Types:.*deb-src' /etc/apt/sources.list.d/debian.sources; then
  $SUDO sed -i 's/^Types: deb$/Types: deb deb-src/' /etc/apt/sources.list.d/debian.sources
elif [ -f /etc/apt/sources.list ] && ! grep -q '^deb-src' /etc/apt/sources.list; then
  sed -n 's/^deb /deb-src /p' /etc/apt/sources.list | $SUDO tee -a /etc/apt/sources.list >/dev/null
fi
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends \
  build-essential g++ cmake ninja-build pkg-config \
  libcpp-httplib-dev nlohmann-json3-dev libre2-dev libssl-dev zlib1g-dev libbrotli-dev \
  libgtest-dev \
  g++-mingw-w64-x86-64-posix binutils-mingw-w64-x86-64 mingw-w64-x86-64-dev \
  dpkg-dev python3 python3-six unicode-data librsvg2-bin icoutils \
  wine wine64 \
  osslsigncode openssl curl ca-certificates \
  chromium \
  libnotify-bin xdg-utils \
  wrk yara clamav inotify-tools \
  iproute2 nftables \
  clang-19 libclang-rt-19-dev >/dev/null

# The machine image may bring its own Node.js with npm inside; Debian's npm would conflict with it.
if ! command -v npm >/dev/null 2>&1; then
  $SUDO apt-get install -y -qq --no-install-recommends nodejs npm >/dev/null
fi

if [ -f tests/e2e/package.json ]; then
  (cd tests/e2e && npm ci --no-audit --no-fund --silent || npm install --no-audit --no-fund --silent)
fi
