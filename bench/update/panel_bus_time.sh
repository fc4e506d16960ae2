#!/usr/bin/env bash
# What the camera's I2C buses cost a whole update: update_app on the package
# mkupdate makes from examples/, in the device sandbox, alternately with
# devsim's buses untimed and at the camera's 400 kHz, REPS times each. One
# line per run, then the medians:
#
#   untimed 1 rc=0 wall_s=9.608 frames=14 bus_s=-
#   400kHz 1 rc=0 wall_s=10.655 frames=14 bus_s=0.736285
#
#   bench/update/panel_bus_time.sh BUILD_DIR OUT_DIR [REPS]   (REPS default 5)
#
# wall_s is the service's run from start to exit, timed inside the sandbox;
# bus_s the modelled time devsim's buses were busy (all three). The service
# only ever runs inside the sandbox: the guard below refuses anywhere else.
set -euo pipefail
cd "$(dirname "$0")/../.."
build=$(realpath -- "${1:?usage: panel_bus_time.sh BUILD_DIR OUT_DIR [REPS]}")
out=${2:?usage: panel_bus_time.sh BUILD_DIR OUT_DIR [REPS]}
reps=${3:-5}
mkdir -p -- "$out/runs"
out=$(realpath -- "$out")

stage=$out/stage
rm -rf -- "$stage"
mkdir -p -- "$stage/data/update"
cp -a -- examples/device/. "$stage/"
"$build/tools/mkupdate/mkupdate" examples -o "$stage/data/update/Zorvik_Halvo_Update.bin" \
  --version V1.2.3 >/dev/null

# shellcheck disable=SC2016  # expanded by the sandbox's shell
guard='if [ -e /run/sim/sandbox ] && [ "$ZVK_SANDBOX" = 1 ]; then
  t0=$(date +%s%N); "$0"; rc=$?; t1=$(date +%s%N)
  echo "panel_bus_time: rc=$rc wall_ns=$((t1 - t0))" >&2; exit "$rc"; fi
echo "update_app: refusing to start outside the device sandbox" >&2; exit 99'

# $1 label, $2 run number, then devsim options.
run_once() {
  local label=$1 n=$2 run=$out/runs/$1-$2
  shift 2
  local opts=()
  for o in "$@"; do opts+=(--devsim-opt "$o"); done
  rm -rf -- "$run"
  sim/sandbox --build-dir "$build" --run-dir "$run" --stage "$stage" --quiet --timeout 600 \
    --prop update_image_path=/data/update --prop sys.img_ver=V1.2.3 "${opts[@]}" \
    -- /bin/sh -c "$guard" "$build/update_app/update_app" >"$run.out" 2>&1 || true
  local line rc wall frames bus
  line=$(grep '^panel_bus_time: ' "$run.out" | tail -n 1)
  rc=$(sed -n 's/.*rc=\([0-9-]*\).*/\1/p' <<<"$line")
  wall=$(sed -n 's/.*wall_ns=\([0-9]*\).*/\1/p' <<<"$line")
  frames=$(($(wc -l <"$run/devsim/frames/index.tsv") - 1))
  # devsim's last line: "... bus time at 400 kHz: i2c-0 X s, i2c-2 Y s, i2c-7 Z s"
  bus=$(awk -F'bus time at ' 'NF > 1 {n = split($2, f, " "); for (i = 1; i < n; i++) if (f[i + 1] ~ /^s,?$/) t += f[i]; seen = 1}
    END {if (seen) printf "%.6f", t; else print "-"}' "$run/devsim.log")
  printf '%s %s rc=%s wall_s=%s frames=%s bus_s=%s\n' "$label" "$n" "${rc:-?}" \
    "$(awk -v w="${wall:-0}" 'BEGIN {printf "%.3f", w / 1e9}')" "$frames" "${bus:--}"
}

for ((i = 1; i <= reps; i++)); do
  run_once untimed "$i"
  run_once 400kHz "$i" --bus-khz=400
done | tee "$out/runs.txt"

median() { sort -g | awk '{v[NR] = $1} END {print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2}'; }
field() { awk -v l="$1" -v f="$2" '$1 == l {for (i = 3; i <= NF; i++) if (index($i, f "=") == 1) print substr($i, length(f) + 2)}' "$out/runs.txt"; }
untimed=$(field untimed wall_s | median)
timed=$(field 400kHz wall_s | median)
bus=$(field 400kHz bus_s | median)
echo "median wall: untimed $untimed s, 400 kHz $timed s, difference $(awk -v a="$timed" -v b="$untimed" 'BEGIN {printf "%.3f", a - b}') s; modelled bus time at 400 kHz $bus s"
