#!/bin/bash
# Inside the device sandbox: the whole update by update_app and by the
# yardstick script, alternately, REPS times each on the same device, with
# the probe preloaded into the service (bench/probe.c: time in its imposed
# sleeps, peak resident memory). One result line per run on stdout:
#
#   service N rc=R wall_ns=W   (the probe's line follows in PROBE_OUT)
#   script N rc=R wall_ns=W
#
#   update_run.sh SERVICE PROBE_SO SCRIPT REPS VERSION [--service-only]
set -u
if ! [ -e /run/sim/sandbox ] || [ "${ZVK_SANDBOX:-}" != 1 ]; then
  echo "update_run.sh: refusing to run outside the device sandbox" >&2
  exit 99
fi
service=$1 probe=$2 script=$3 reps=$4 version=$5 only=${6:-}
records=/run/sim/records
log=/home/nvidia/zorvik/log/script_log

for ((i = 1; i <= reps; i++)); do
  # Each run starts from the same device: no swap file yet, so both make it.
  rm -f /swap/sfile
  t0=$(date +%s%N)
  LD_PRELOAD=$probe ZVK_PROBE_OUT=$records/probe.$i "$service" >"$records/service.$i.out" 2>&1
  rc=$?
  t1=$(date +%s%N)
  echo "service $i rc=$rc wall_ns=$((t1 - t0))"
  [ "$only" = --service-only ] && continue

  rm -f /swap/sfile
  t0=$(date +%s%N)
  "$script" /data/update "$version" "$log" >"$records/script.$i.out" 2>&1
  rc=$?
  t1=$(date +%s%N)
  echo "script $i rc=$rc wall_ns=$((t1 - t0))"
done
