#!/usr/bin/env bash
# The camera target: cross build for 64-bit ARM (preset "arm64"), its unit
# tests under qemu-user, and its Debian package. Fresh Debian 12, as root.
#
# Only the tests that need no device sandbox run here (tests/CMakeLists.txt
# picks them when cross compiling); the sandboxed ones run in scripts/test.sh.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/setup.sh

# The target's libraries come through multiarch; the emulator runs the test
# binaries with them (cmake/toolchains/aarch64-linux-gnu.cmake).
packages=(
  g++-aarch64-linux-gnu qemu-user-static
  libc6:arm64 libstdc++6:arm64
  android-liblog-dev:arm64 libsodium-dev:arm64 libgtest-dev:arm64 libgmock-dev:arm64
)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
  export DEBIAN_FRONTEND=noninteractive
  dpkg --print-foreign-architectures | grep -qx arm64 || dpkg --add-architecture arm64
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

scripts/build.sh arm64
ctest --preset arm64 -j"$(nproc)" --timeout 300

# The package must carry the service where the platform starts it.
cmake --build --preset arm64 --target package >/dev/null
deb=
for f in build-arm64/zorvik-update-app_*_arm64.deb; do
  if [[ -z $deb || $f -nt $deb ]]; then deb=$f; fi
done
dpkg-deb -c "$deb" | grep -q ' \./usr/local/bin/update_app$' || {
  echo "test-arm64: $deb does not hold ./usr/local/bin/update_app" >&2
  exit 1
}
echo "test-arm64: package $deb"
