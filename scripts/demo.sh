#!/usr/bin/env bash
# A whole software update on the simulated camera:
#   set-up and build, a package made from examples/ with mkupdate, then
#   scripts/run-update.sh: the real update_app in the device sandbox with a
#   charged battery, the panel's frames shown as they appear, and the report.
#
#   scripts/demo.sh                      the default build (build/)
#   ZVK_BUILD_DIR=DIR scripts/demo.sh    build and use DIR instead
#   ZVK_RUNS=DIR scripts/demo.sh         keep the run under DIR (default /tmp/zvk-runs)
set -euo pipefail
cd "$(dirname "$0")/.."
repo=$PWD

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

printf '\n\033[1m== %s\033[0m\n' "The package: examples/halvo_update checked and packed by mkupdate"
# Checked against the camera the demo runs on: the sandbox's camera, then
# the device files of examples/device (version record V1.2.2).
"$mkupdate" examples -o "$package" --version V1.2.3 \
  --device-tree sim/camera --device-tree examples/device
"$mkupdate" --inspect "$package" | sed -n -e '/^sha256:/p' -e '/^archive:/,$p'
echo "battery: sim/profiles/default.json (85 %)"

# run-update takes the version to record from the package's version field.
exec scripts/run-update.sh "$package" --build-dir "$build" --run-dir "$work/run" \
  --device examples/device --profile sim/profiles/default.json
