#!/usr/bin/env bash
# What checking a package's signature costs a whole update. One package of
# SIZE MiB (a tree with one incompressible data file), signed; update_app
# on it in the device sandbox, in turn without keys (the signature file is
# there but nothing checks it) and with the signing key installed
# (sim/sandbox --keys), REPS times each, bench/probe.c preloaded. Then the
# separate check a camera maker would otherwise script, `minisign -Vm` on
# the same file, REPS times (after one untimed run: the file is in the page
# cache for it as for the service). One line per run, then the medians:
#
#   plain 1 rc=0 net_s=3.201 cpu_s=0.412 vmhwm_kb=4376
#   signed 1 rc=0 net_s=3.950 cpu_s=1.160 vmhwm_kb=4400
#   minisign 1 rc=0 wall_s=0.901 cpu_s=0.880
#
#   bench/update/signed_update.sh BUILD_DIR OUT_DIR [SIZE_MIB] [REPS]   (256, 5)
#
# net_s is the service's wall time from start to exit, timed inside the
# sandbox, minus the time it spent in its own sleeps (the probe's
# slept_ns: battery samples, the pause after the copy, the countdown...);
# cpu_s its own user + system time, without its children (unzip, cp). The
# service only ever runs inside the sandbox: bench/update/update_run.sh
# refuses anywhere else.
set -euo pipefail
cd "$(dirname "$0")/../.."
repo=$PWD
usage="usage: signed_update.sh BUILD_DIR OUT_DIR [SIZE_MIB] [REPS]"
build=$(realpath -- "${1:?$usage}")
out=${2:?$usage}
mib=${3:-256}
reps=${4:-5}
mkdir -p -- "$out/runs" "$out/keys"
out=$(realpath -- "$out")

rm -f -- "$out/keys/bench.pub" "$out/bench.key"
minisign -G -W -p "$out/keys/bench.pub" -s "$out/bench.key" >/dev/null

stage=$out/stage
tree=$out/tree
rm -rf -- "$stage" "$tree"
mkdir -p -- "$stage/data/update" "$tree/halvo_update/data"
cp -a -- examples/device/. "$stage/"
printf '[data@/data]\nblob.bin\n' >"$tree/halvo_update/bill.list"
head -c "$((mib << 20))" /dev/urandom >"$tree/halvo_update/data/blob.bin"
pkg=$stage/data/update/Zorvik_Halvo_Update.bin
"$build/tools/mkupdate/mkupdate" "$tree" -o "$pkg" --version V1.2.3 --sign "$out/bench.key" \
  >/dev/null 2>&1
rm -rf -- "$tree"
echo "package: $(stat -c %s -- "$pkg") bytes, signature $(stat -c %s -- "$pkg.minisig") bytes"

field() { awk -v f="$2" '$1 == "update_app" {for (i = 3; i <= NF; i++) if (index($i, f "=") == 1) print substr($i, length(f) + 2)}' "$1"; }

# $1 label, $2 run number, then sandbox options.
run_once() {
  local label=$1 n=$2 run=$out/runs/$1-$2
  shift 2
  rm -rf -- "$run"
  local line rc wall slept cpu hwm
  line=$(sim/sandbox --build-dir "$build" --run-dir "$run" --stage "$stage" --quiet --timeout 1800 \
    --prop update_image_path=/data/update --prop sys.img_ver=V1.2.3 "$@" -- \
    /bin/bash "$repo/bench/update/update_run.sh" "$build/update_app/update_app" \
    "$build/bench/libzvk_bench_probe.so" /bin/true 1 V1.2.3 --service-only | grep '^service ')
  rc=$(sed -n 's/.*rc=\([0-9-]*\).*/\1/p' <<<"$line")
  wall=$(sed -n 's/.*wall_ns=\([0-9]*\).*/\1/p' <<<"$line")
  slept=$(field "$run/records/probe.1" slept_ns)
  cpu=$(field "$run/records/probe.1" cpu_ns)
  hwm=$(field "$run/records/probe.1" vmhwm_kb)
  grep -q 'package signature verified' "$run/root/home/nvidia/zorvik/log/ua_log" && label="$label(verified)"
  awk -v l="$label" -v n="$n" -v rc="$rc" -v w="$wall" -v s="$slept" -v c="$cpu" -v h="$hwm" \
    'BEGIN {printf "%s %s rc=%s net_s=%.3f cpu_s=%.3f vmhwm_kb=%s\n", l, n, rc, (w - s) / 1e9, c / 1e9, h}'
  # The copies of the package are not worth keeping.
  rm -rf -- "$run/root/data/update" "$run/root/mnt" "$run/root/data/blob.bin"
}

minisign_once() {
  python3 - "$pkg" "$out/keys/bench.pub" "$1" <<'EOF'
import os, subprocess, sys, time
# wait4: minisign's own rusage. RUSAGE_CHILDREN would also count what the
# interpreter's fork cost before the exec (about 50 ms here).
t0 = time.monotonic()
p = subprocess.Popen(["minisign", "-Vm", sys.argv[1], "-p", sys.argv[2], "-q"])
_, status, u = os.wait4(p.pid, 0)
t1 = time.monotonic()
p.returncode = os.waitstatus_to_exitcode(status)
print(f"minisign {sys.argv[3]} rc={p.returncode} wall_s={t1 - t0:.3f} cpu_s={u.ru_utime + u.ru_stime:.3f}")
EOF
}

{
  for ((i = 1; i <= reps; i++)); do
    run_once plain "$i"
    run_once signed "$i" --keys "$out/keys"
  done
  minisign_once 0 >/dev/null
  for ((i = 1; i <= reps; i++)); do minisign_once "$i"; done
} | tee "$out/runs.txt"

median() { sort -g | awk '{v[NR] = $1} END {print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2}'; }
col() { awk -v l="$1" -v f="$2" '$1 == l {for (i = 3; i <= NF; i++) if (index($i, f "=") == 1) print substr($i, length(f) + 2)}' "$out/runs.txt"; }
# Pair by pair (run i without keys, run i with), so that a machine whose
# speed drifts during the call moves both sides of each pair alike.
pairs() { paste <(col plain "$1") <(col "signed(verified)" "$1"); }
plain=$(col plain net_s | median)
signed=$(col "signed(verified)" net_s | median)
ratio=$(pairs net_s | awk '{print $2 / $1}' | median)
added=$(pairs net_s | awk '{print $2 - $1}' | median)
added_cpu=$(pairs cpu_s | awk '{print $2 - $1}' | median)
mini_wall=$(col minisign wall_s | median)
mini_cpu=$(col minisign cpu_s | median)
printf 'SUMMARY signed_net_s %s\nSUMMARY plain_net_s %s\nSUMMARY signed_over_plain %.3f\n' \
  "$signed" "$plain" "$ratio"
printf 'SUMMARY added_s %.3f\nSUMMARY added_cpu_s %.3f\nSUMMARY minisign_wall_s %s\nSUMMARY minisign_cpu_s %.3f\n' \
  "$added" "$added_cpu" "$mini_wall" "$mini_cpu"
printf 'SUMMARY added_over_minisign %.3f\nSUMMARY added_cpu_over_minisign_cpu %.3f\n' \
  "$(awk -v a="$added" -v b="$mini_wall" 'BEGIN {print a / b}')" \
  "$(awk -v a="$added_cpu" -v b="$mini_cpu" 'BEGIN {print a / b}')"
printf 'SUMMARY vmhwm_plain_kb %s\nSUMMARY vmhwm_signed_kb %s\n' \
  "$(col plain vmhwm_kb | sort -g | tail -n 1)" "$(col "signed(verified)" vmhwm_kb | sort -g | tail -n 1)"
