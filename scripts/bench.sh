#!/usr/bin/env bash
# Benchmarks and whole-process figures (docs/performance.md), with a summary
# against their goals at the end. Never part of the test suite: speed is
# measured here, not asserted by tests. Fresh Debian 12, as root.
#
#   scripts/bench.sh           everything (about 10 minutes on an idle
#                              2-core machine; about 6 GiB free space for
#                              the 1 GiB package runs)
#   scripts/bench.sh --quick   without the 1 GiB runs
#
# Environment: ZVK_BENCH_DIR scratch and results (default /tmp/zvk-bench;
# must be on the file system whose speed you want, the sandbox's /mnt is
# there too), ZVK_BENCH_BUILD build directory (default build-bench),
# ZVK_BENCH_REPS whole-update repetitions (default 3).
#
# Everything that runs update_app runs inside the device sandbox
# (sim/sandbox); bench/update/update_run.sh refuses to run anywhere else.
set -euo pipefail
cd "$(dirname "$0")/.."
repo=$PWD
quick=0
[[ ${1:-} == --quick ]] && quick=1

scripts/setup.sh
# spdlog is only the logger benchmark's yardstick, so it is installed here
# rather than by setup.sh.
if ! dpkg-query -W -f='${Status}' libspdlog-dev 2>/dev/null | grep -q "install ok installed"; then
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends libspdlog-dev
fi

build=${ZVK_BENCH_BUILD:-$repo/build-bench}
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DZVK_BUILD_BENCH=ON \
  -DBUILD_TESTING=OFF >/dev/null
cmake --build "$build" -j"$(nproc)"

base=${ZVK_BENCH_DIR:-/tmp/zvk-bench}
mkdir -p -- "$base"
out=$(mktemp -d -- "$base/run-$(date +%Y%m%d-%H%M%S)-XXXXXX")
export ZVK_BENCH_DIR=$out
reps=${ZVK_BENCH_REPS:-3}
service=$build/update_app/update_app
probe=$build/bench/libzvk_bench_probe.so
mkupdate=$build/tools/mkupdate/mkupdate

section() { printf '\n\033[1m== %s\033[0m\n' "$*"; }
# The median aggregate's real-time and CPU columns of a Google Benchmark row.
gb_median() { awk -v n="$2" '$1 ~ n && $1 ~ /_median$/ {print $2, $3, $4, $5; exit}' "$1"; }
summary_of() { awk -v k="$2" '$1 == "SUMMARY" && $2 == k {print $3; exit}' "$1"; }
median() { sort -g | awk '{v[NR] = $1} END {if (NR == 0) print ""; else if (NR % 2) print v[(NR + 1) / 2]; else print (v[NR / 2] + v[NR / 2 + 1]) / 2}'; }

section "Archive copy: gen_file against cp (warm page cache, same file system: $out)"
copy_filter=.
((quick)) && copy_filter='BM_ArchiveCopy/64/'
"$build/bench/copy_bench" --benchmark_filter="$copy_filter" \
  --benchmark_report_aggregates_only=true | tee "$out/copy.txt"

section "Logger: one line to the file, ours against spdlog and against the floor (one write, one stat)"
# Repetitions interleaved at random, so that a load that changes during the
# run is shared among the benchmarks rather than falling on one of them.
"$build/bench/logger_bench" --benchmark_report_aggregates_only=true \
  --benchmark_enable_random_interleaving=true 2>&1 |
  grep -v '^prop:' | tee "$out/logger.txt"

section "Bill list of 10,000 entries; frame-buffer work of one text line"
"$build/bench/parse_fb_bench" --benchmark_report_aggregates_only=true 2>&1 |
  grep -v '^prop:' | tee "$out/parse_fb.txt"

section "In the device sandbox: property lookup (200 properties), panel transfers on devsim"
sim/sandbox --build-dir "$build" --run-dir "$out/runs/sandbox_bench" --no-propertyd --quiet \
  --timeout 600 -- "$build/bench/sandbox_bench" --benchmark_report_aggregates_only=true |
  tee "$out/sandbox_bench.txt"

# A package made from a tree; $1 tree, $2 stage directory.
make_stage() {
  mkdir -p -- "$2/data/update"
  cp -a -- examples/device/. "$2/"
  "$mkupdate" "$1" -o "$2/data/update/Zorvik_Halvo_Update.bin" --version V1.2.3 >/dev/null
}
# The service (and the script) on a staged package in the sandbox; $1 run
# name, $2 stage, $3 repetitions, $4 extra option for update_run.sh.
run_update() {
  sim/sandbox --build-dir "$build" --run-dir "$out/runs/$1" --stage "$2" --quiet --timeout 1800 \
    --prop update_image_path=/data/update --prop sys.img_ver=V1.2.3 -- \
    /bin/bash "$repo/bench/update/update_run.sh" "$service" "$probe" \
    "$repo/bench/update/update_script.sh" "$3" V1.2.3 ${4:+"$4"}
}
probe_field() { awk -v f="$2" '$1 == "update_app" {for (i = 3; i <= NF; i++) if (index($i, f "=") == 1) print substr($i, length(f) + 2)}' "$1"; }

section "Whole update of examples/ in the sandbox: update_app against the same work as a script, $reps runs each"
make_stage examples "$out/stage-examples"
run_update update "$out/stage-examples" "$reps" | tee "$out/update.txt"
: >"$out/service_net.txt"
: >"$out/service_slept.txt"
while read -r who i _ wall; do
  [[ $who == service ]] || continue
  w=${wall#wall_ns=}
  s=$(probe_field "$out/runs/update/records/probe.$i" slept_ns)
  echo "$w $s" | awk '{print ($1 - $2) / 1e9}' >>"$out/service_net.txt"
  echo "$s" | awk '{print $1 / 1e9}' >>"$out/service_slept.txt"
done <"$out/update.txt"
awk '$1 == "script" {sub("wall_ns=", "", $4); print $4 / 1e9}' "$out/update.txt" >"$out/script_wall.txt"
service_net=$(median <"$out/service_net.txt")
service_slept=$(median <"$out/service_slept.txt")
script_wall=$(median <"$out/script_wall.txt")
echo "update_app minus its sleeps: $service_net s (sleeps $service_slept s); script: $script_wall s"

section "The buses' cost: whole update of examples/ with devsim's buses untimed and at 400 kHz, $reps runs each"
bench/update/panel_bus_time.sh "$build" "$out/bus-time" "$reps" 2>&1 | grep -v '^mkupdate:' |
  tee "$out/bus-time.txt"
bus_wall_untimed=$(awk '$1 == "untimed" {sub("wall_s=", "", $4); print $4}' "$out/bus-time/runs.txt" | median)
bus_wall_400=$(awk '$1 == "400kHz" {sub("wall_s=", "", $4); print $4}' "$out/bus-time/runs.txt" | median)
bus_modelled=$(awk '$1 == "400kHz" {sub("bus_s=", "", $6); print $6}' "$out/bus-time/runs.txt" | median)

section "Peak resident memory of update_app (sandbox), 1 MiB and 1 GiB packages"
sizes=(1 1024)
((quick)) && sizes=(1 64)
declare -A hwm
for mib in "${sizes[@]}"; do
  tree=$out/tree-$mib
  mkdir -p -- "$tree/halvo_update/data"
  printf '[data@/data]\nblob.bin\n' >"$tree/halvo_update/bill.list"
  # Incompressible, so the package really is that large.
  head -c "$((mib << 20))" /dev/urandom >"$tree/halvo_update/data/blob.bin"
  make_stage "$tree" "$out/stage-$mib"
  rm -rf -- "$tree"
  run_update "mem-$mib" "$out/stage-$mib" 1 --service-only | tee "$out/mem-$mib.txt"
  hwm[$mib]=$(probe_field "$out/runs/mem-$mib/records/probe.1" vmhwm_kb)
  echo "package $(stat -c %s -- "$out/stage-$mib/data/update/Zorvik_Halvo_Update.bin") bytes: VmHWM ${hwm[$mib]} kB"
  # The copies of a large package are not worth keeping.
  rm -rf -- "$out/stage-$mib" "$out/runs/mem-$mib/root/mnt" "$out/runs/mem-$mib/root/data"
done

signed_mib=256
((quick)) && signed_mib=64
signed_reps=${ZVK_BENCH_SIGNED_REPS:-5}
section "Signed package of $signed_mib MiB: update_app without and with the key installed, in turn ($signed_reps pairs); minisign -Vm on the same file"
bench/update/signed_update.sh "$build" "$out/signed" "$signed_mib" "$signed_reps" |
  tee "$out/signed.txt"
section "Peak resident memory of update_app checking a signature, ${sizes[0]} MiB and ${sizes[1]} MiB packages"
declare -A signed_hwm
for mib in "${sizes[@]}"; do
  bench/update/signed_update.sh "$build" "$out/signed-mem-$mib" "$mib" 1 | tee "$out/signed-mem-$mib.txt"
  signed_hwm[$mib]=$(summary_of "$out/signed-mem-$mib.txt" vmhwm_signed_kb)
  rm -rf -- "$out/signed-mem-$mib/stage"
done

section "Stripped size of update_app for the camera (64-bit ARM)"
arm_size=
if [[ -x build-arm64/update_app/update_app ]] && command -v aarch64-linux-gnu-strip >/dev/null; then
  aarch64-linux-gnu-strip -o "$out/update_app.arm64.stripped" build-arm64/update_app/update_app
  arm_size=$(stat -c %s -- "$out/update_app.arm64.stripped")
  echo "build-arm64/update_app/update_app stripped: $arm_size bytes"
else
  echo "no arm64 build (scripts/test-arm64.sh makes one): skipped"
fi

section "Summary (goals from docs/performance.md)"
verdict() { awk -v v="$1" -v g="$3" -v op="$2" 'BEGIN {
  if (v == "") {print "n/a"; exit}
  ok = (op == ">=") ? (v + 0 >= g + 0) : (op == "==") ? (v + 0 == g + 0) : (v + 0 <= g + 0)
  print ok ? "met" : "MISSED" }'; }
row() { printf '%-46s %-16s %-16s %s\n' "$1" "$2" "$3" "$4"; }
row "figure" "value" "goal" "verdict"
for key in 64MiB 1024MiB; do
  r=$(summary_of "$out/copy.txt" "copy_ratio_$key")
  f=$(summary_of "$out/copy.txt" "flushed_ratio_$key")
  [[ -n $r ]] && row "archive copy $key, x cp (copy only)" "$r" ">= 0.95" "$(verdict "$r" '>=' 0.95)"
  [[ -n $f ]] && row "archive copy $key, x cp+sync (flushed)" "$f" ">= 0.95" "$(verdict "$f" '>=' 0.95)"
done
lr=$(summary_of "$out/logger.txt" log_line_ratio_vs_spdlog_basic)
row "log line, x spdlog (wall)" "$lr" "<= 1" "$(verdict "$lr" '<=' 1)"
read -r _ _ ours_cpu _ < <(gb_median "$out/logger.txt" BM_LogWrapperFileOnly)
read -r _ _ spd_cpu _ < <(gb_median "$out/logger.txt" BM_SpdlogBasicFileFlushEveryLine)
cpu_ratio=$(awk -v a="$ours_cpu" -v b="$spd_cpu" 'BEGIN {if (b > 0) printf "%.3f", a / b}')
row "log line, x spdlog (CPU)" "$cpu_ratio" "<= 1" "$(verdict "$cpu_ratio" '<=' 1)"
fr=$(summary_of "$out/logger.txt" log_line_ratio_vs_floor)
row "log line, x floor: write+stat (wall)" "$fr" "<= 1.15" "$(verdict "$fr" '<=' 1.15)"
read -r _ _ floor_cpu _ < <(gb_median "$out/logger.txt" BM_FloorWriteAndStatPerLine)
floor_cpu_ratio=$(awk -v a="$ours_cpu" -v b="$floor_cpu" 'BEGIN {if (b > 0) printf "%.3f", a / b}')
row "log line, x floor: write+stat (CPU)" "$floor_cpu_ratio" "<= 1.15" "$(verdict "$floor_cpu_ratio" '<=' 1.15)"
# Peak memory rows for the two package sizes and their difference; $1
# qualifies the label, $2 and $3 are the figures in kB.
hwm_rows() {
  row "VmHWM$1 ${sizes[0]} MiB package (kB)" "$2" "<= 6144" "$(verdict "$2" '<=' 6144)"
  row "VmHWM$1 ${sizes[1]} MiB package (kB)" "$3" "<= 6144" "$(verdict "$3" '<=' 6144)"
  if [[ -n $2 && -n $3 ]]; then
    local d=$(($3 - $2))
    row "VmHWM$1 difference (kB)" "$d" "<= 1024" "$(verdict "${d#-}" '<=' 1024)"
  fi
}
hwm_rows "" "${hwm[${sizes[0]}]:-}" "${hwm[${sizes[1]}]:-}"
hwm_rows " checking," "${signed_hwm[${sizes[0]}]:-}" "${signed_hwm[${sizes[1]}]:-}"
so=$(summary_of "$out/signed.txt" signed_over_plain)
row "signed update, x unsigned ($signed_mib MiB, minus sleeps)" "$so" "<= 1.05" "$(verdict "$so" '<=' 1.05)"
am=$(summary_of "$out/signed.txt" added_over_minisign)
row "check's added time, x minisign -Vm (wall)" "$am" "<= 1.0" "$(verdict "$am" '<=' 1.0)"
amc=$(summary_of "$out/signed.txt" added_cpu_over_minisign_cpu)
row "check's added time, x minisign -Vm (CPU)" "$amc" "<= 1.0" "$(verdict "$amc" '<=' 1.0)"
ur=$(awk -v a="$service_net" -v b="$script_wall" 'BEGIN {if (b > 0) printf "%.2f", a / b}')
row "whole update, x script (minus sleeps)" "$ur" "<= 1.1" "$(verdict "$ur" '<=' 1.1)"
row "bus time of an update at 400 kHz, modelled (s)" "$bus_modelled" "-" "-"
row "update wall, 400 kHz minus untimed (s)" "$(awk -v a="$bus_wall_400" -v b="$bus_wall_untimed" 'BEGIN {printf "%.3f", a - b}')" "-" "-"
t=$(summary_of "$out/sandbox_bench.txt" panel_transfers_full_screen_picture)
row "full-screen flush (transfers)" "$t" "= 1048" "$(verdict "$t" '==' 1048)"
row "text line, page-aligned (transfers)" "$(summary_of "$out/sandbox_bench.txt" panel_transfers_text_line_aligned)" "-" "-"
row "text line, unaligned (transfers)" "$(summary_of "$out/sandbox_bench.txt" panel_transfers_text_line_unaligned)" "-" "-"
row "bill list 10,000 entries (median real, CPU)" "$(gb_median "$out/parse_fb.txt" 'BM_BillList10000Entries/' | awk '{print $1 $2 ", " $3 $4}')" "-" "-"
row "property lookup, last of 200 (real, CPU)" "$(gb_median "$out/sandbox_bench.txt" last_entry | awk '{print $1 $2 ", " $3 $4}')" "-" "-"
if [[ -n $arm_size ]]; then
  row "update_app arm64 stripped (bytes)" "$arm_size" "<= 307200" "$(verdict "$arm_size" '<=' 307200)"
fi
echo
echo "results: $out"
