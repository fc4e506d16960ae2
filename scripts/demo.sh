#!/usr/bin/env bash
# Demo of the simulated camera: set-up, build, then a device sandbox with a
# few properties, listed with getprop from inside.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/setup.sh
scripts/build.sh

props=$(mktemp)
trap 'rm -f -- "$props"' EXIT
cat >"$props" <<'PROPS'
# what the platform would have set before starting the update service
sys.uc_ver=V3
sys.update_dir=/mnt/update
sys.img_ver=1.0.0-demo
sys.skip_bat_check=false
PROPS

echo "== properties inside the device sandbox (getprop):"
sim/sandbox --props "$props" --prop sys.log_max_size=10 --timeout 60 -- sh -c '
  getprop
  echo "== the camera as the service sees it:"
  ls -l /dev/i2c-0 /dev/i2c-2 /dev/i2c-7 /dev/socket/property_service /run/.__properties__
  ls /sys/class/gpio /usr/local/bin
'
