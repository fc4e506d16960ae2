#!/usr/bin/env bash
# Installs everything the build, the tools and the tests need on a fresh
# Debian 12 machine. Safe to run again; run as root.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config git
  googletest libgtest-dev libgmock-dev libbenchmark-dev
  android-liblog-dev
  libsodium-dev minisign   # signed packages: BLAKE2b, Ed25519, scrypt, mkupdate's SHA-256; minisign for interop tests
  libfuse3-dev fuse3
  libpng-dev libarchive-dev libcli11-dev nlohmann-json3-dev
  libfreetype-dev fonts-dejavu-core
  bubblewrap unzip zip procps psmisc
  python3                             # sim/sandbox (standard library only), run-update.sh's report
  clang libclang-rt-14-dev valgrind   # fuzz targets (libFuzzer), memcheck runs
  strace
  clang-format shellcheck             # scripts/lint.sh (CI's format and shell checks)
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
