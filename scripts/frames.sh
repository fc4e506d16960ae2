#!/usr/bin/env bash
# Renders every screen an update shows on the simulated panel into PNG
# frames under docs/frames/ (see docs/display.md):
#   scripts/frames.sh [BUILD_DIR]      (default: build)
# Builds what it needs, runs tests/display's oled_showcase inside the device
# sandbox with devsim, and copies devsim's frame of each screen.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}

if [[ ! -f $build/build.ninja && ! -f $build/Makefile ]]; then
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
fi
cmake --build "$build" --target oled_showcase devsim propertyd >/dev/null

run=$(mktemp -d "${TMPDIR:-/tmp}/zvk-frames.XXXXXX")
sim/sandbox --run-dir "$run" --build-dir "$build" -- \
  "$(realpath "$build")/tests/display/oled_showcase" >"$run/showcase.out"

mkdir -p docs/frames
while read -r name frame; do
  src=$(printf '%s/devsim/frames/%04d.png' "$run" "$frame")
  cp -- "$src" "docs/frames/$name.png"
  echo "docs/frames/$name.png"
done <"$run/showcase.out"
echo "run directory: $run"
