#!/usr/bin/env bash
# A whole software update on the simulated camera:
#   set-up and build, a throw-away key pair (minisign -G), a package made from
#   examples/ and signed with mkupdate, then scripts/run-update.sh: the real
#   update_app in the device sandbox with a charged battery and the public key
#   installed, the panel's frames shown as they appear, and the report (with
#   the signature's verdict, key id and trusted comment).
#
#   scripts/demo.sh                      the default build (build/)
#   scripts/demo.sh --tampered           the same package with one byte changed after
#                                        signing: refused, "Upgrade Fail" / 809 on the panel
#   ZVK_BUILD_DIR=DIR scripts/demo.sh    build and use DIR instead
#   ZVK_RUNS=DIR scripts/demo.sh         keep the run under DIR (default /tmp/zvk-runs)
set -euo pipefail
cd "$(dirname "$0")/.."
repo=$PWD
tampered=0
case ${1:-} in
  "") ;;
  --tampered) tampered=1 ;;
  *) echo "usage: scripts/demo.sh [--tampered]" >&2; exit 2 ;;
esac

scripts/setup.sh
if [[ -n ${ZVK_BUILD_DIR:-} ]]; then
  build=$(realpath -m -- "$ZVK_BUILD_DIR")
  [[ -f $build/CMakeCache.txt ]] || cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
  cmake --build "$build" --target update_app mkupdate propertyd getprop setprop devsim
else
  scripts/build.sh
  build=$repo/build
fi
mkupdate=$build/tools/mkupdate/mkupdate
runs=${ZVK_RUNS:-/tmp/zvk-runs}
mkdir -p -- "$runs"
work=$(mktemp -d -- "$runs/demo-$(date +%Y%m%d-%H%M%S)-XXXXXX")
package=$work/Zorvik_Halvo_Update.bin

printf '\n\033[1m== %s\033[0m\n' "A throw-away key pair (minisign -G -W: no password, for this demo only)"
# The camera gets the public key; the secret key stays on the "build machine".
mkdir -p -- "$work/keys"
minisign -G -W -p "$work/keys/demo.pub" -s "$work/demo.key" >/dev/null
sed -n 1p "$work/keys/demo.pub"
echo "installed on the camera as /etc/zorvik/update-keys/demo.pub"

printf '\n\033[1m== %s\033[0m\n' "The package: examples/halvo_update checked, packed and signed by mkupdate"
# Checked against the camera the demo runs on: the sandbox's camera, then
# the device files of examples/device (version record V1.2.2).
"$mkupdate" examples -o "$package" --version V1.2.3 --sign "$work/demo.key" \
  --device-tree sim/camera --device-tree examples/device
"$mkupdate" --inspect "$package" | sed -n -e '/^sha256:/p' -e '/^archive:/,$p'
if ((tampered)); then
  # One byte of the archive changed after signing, as by anyone who can
  # write the update directory.
  at=$(($(stat -c %s -- "$package") / 2))
  printf '\x5a' | dd of="$package" bs=1 seek="$at" conv=notrunc status=none
  echo "tampered: the byte at offset $at of the signed package overwritten"
fi
"$mkupdate" --verify "$package" --key "$work/keys" || true
echo "battery: sim/profiles/default.json (85 %)"

# run-update takes the version to record from the package's version field,
# and puts Zorvik_Halvo_Update.bin.minisig beside the package on the camera.
exec scripts/run-update.sh "$package" --build-dir "$build" --run-dir "$work/run" \
  --device examples/device --profile sim/profiles/default.json --keys "$work/keys"
