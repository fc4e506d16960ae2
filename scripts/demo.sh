#!/usr/bin/env bash
# A whole software update on the simulated camera:
#   set-up and build, a package made from examples/ with mkupdate, then the
#   real update_app in the device sandbox with a charged battery, the panel's
#   frames shown as they appear, and a short report at the end.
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
service=$build/update_app/update_app
runs=${ZVK_RUNS:-/tmp/zvk-runs}
mkdir -p -- "$runs"
work=$(mktemp -d -- "$runs/demo-$(date +%Y%m%d-%H%M%S)-XXXXXX")
stage=$work/stage
run=$work/run
version=V1.2.3

section() { printf '\n\033[1m== %s\033[0m\n' "$*"; }

section "The package: examples/halvo_update checked and packed by mkupdate"
mkdir -p -- "$stage/data/update"
# The camera as it was before: version record V1.2.2, its firmware directory.
cp -a -- examples/device/. "$stage/"
"$mkupdate" examples -o "$stage/data/update/Zorvik_Halvo_Update.bin" --version "$version"
"$mkupdate" --inspect "$stage/data/update/Zorvik_Halvo_Update.bin" | sed -n '/^archive:/,$p'

section "The update on the simulated camera (panel frames as devsim sees them)"
echo "properties: update_image_path=/data/update sys.img_ver=$version; battery: sim/profiles/default.json (85 %)"
# The service reboots, writes /etc/fstab and makes a 4 GB swap file: it is
# only ever started inside the device sandbox, and refuses anywhere else.
guard='if [ -e /run/sim/sandbox ] && [ "$ZVK_SANDBOX" = 1 ]; then exec "$0"; fi
echo "update_app: refusing to start outside the device sandbox" >&2; exit 99'
# devsim's frames and the sandbox's own lines as they come; the service's
# console chatter (property client) is kept in service.out only.
set +e
sim/sandbox --build-dir "$build" --run-dir "$run" --stage "$stage" --show-frames --quiet \
  --prop update_image_path=/data/update --prop "sys.img_ver=$version" --timeout 300 \
  -- /bin/sh -c "$guard" "$service" 2>&1 |
  tee "$work/service.out" | grep --line-buffered -v -e '^prop' -e '^property_set'
status=${PIPESTATUS[0]}
set -e

root=$run/root
log=$root/home/nvidia/zorvik/log/ua_log
code=$status
((code > 127)) && code=$((code - 256))
case $code in
  0) meaning="success" ;;
  20) meaning="battery low" ;;
  21) meaning="package extraction failed" ;;
  22) meaning="bill list missing or empty" ;;
  23) meaning="firmware section failed" ;;
  24 | 25 | 26 | 27 | 28) meaning="section failed" ;;
  99) meaning="refused: not in the sandbox" ;;
  124) meaning="timed out" ;;
  125) meaning="no sandbox could be made" ;;
  *) meaning="failure without a screen" ;;
esac

section "Report"
echo "result:          $code ($meaning)"
echo "installed:"
grep -o 'update section \[[^]]*\] success' "$log" 2>/dev/null | sed 's/^/  /' || echo "  nothing"
for f in usr/local/bin/zvk_capture usr/local/bin/zvk_stream usr/local/lib/libzvk_isp.so.1 \
  home/nvidia/zorvik/etc/sensor.json home/nvidia/zorvik/firmware/sys_dsp_rom.devfw data/lut; do
  [[ -e $root/$f ]] && printf '  %-45s %s\n' "/$f" "$(stat -c '%A %s bytes' -- "$root/$f")"
done
if [[ -f $root/home/nvidia/zorvik/etc/.sys_ver ]]; then
  echo "version record:  /home/nvidia/zorvik/etc/.sys_ver = \"$(cat -- "$root/home/nvidia/zorvik/etc/.sys_ver")\""
fi
if [[ -f $root/data/vesk_version ]]; then
  echo "                 /data/vesk_version = \"$(cat -- "$root/data/vesk_version")\" ($(stat -c %a -- "$root/data/vesk_version"))"
fi
if grep -qx reboot "$run/records/calls.log" 2>/dev/null; then
  echo "reboot requested ($(grep -cx reboot "$run/records/calls.log") time(s); recorded by the sandbox's stand-in, nothing restarted)"
else
  echo "no reboot requested"
fi
echo "programs the service ran (stand-ins' record):"
sed 's/^/  /' "$run/records/calls.log"
echo "the log's last lines:"
tail -n 8 -- "$log" 2>/dev/null | cut -c1-160 | sed 's/^/  /'
echo
echo "PNG frames:      $run/devsim/frames/ (last: $run/devsim/frames/last.png)"
echo "whole log:       $log"
echo "run directory:   $run"
exit "$status"
