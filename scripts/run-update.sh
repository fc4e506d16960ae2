#!/usr/bin/env bash
# scripts/run-update.sh PACKAGE|TREE [options]
#
# Runs one update on the simulated camera and reports what it did: the real
# update_app in the device sandbox (sim/sandbox, the one place that knows how
# to start a camera), then a report built from what the run left behind.
# Exit status: the service's (0, 20..28, 255 for -1), or the sandbox's own
# (124 time-out, 125 no sandbox); 2 for a usage error. docs/troubleshooting.md
# explains each.
set -euo pipefail

usage() {
  cat <<'EOF'
usage: scripts/run-update.sh PACKAGE|TREE [options]
  PACKAGE             an update package (any file name): the camera finds it as
                      /data/update/Zorvik_Halvo_Update.bin (update_image_path=/data/update)
  TREE                an unpacked tree (a directory holding halvo_update/, or halvo_update
                      itself): placed in /mnt/update (sys.uc_ver=V3.0, sys.update_dir=/mnt/update)
options:
  --device DIR        the camera's files before the update (default examples/device; "none": bare)
  --version V         sys.img_ver, the version to record (default: a package's version field)
  --stage DIR         more files for the device root, after --device (repeatable)
  --keys DIR          public keys installed on the camera (/etc/zorvik/update-keys): packages
                      must then carry a valid signature
  --signature FILE    the package's signature (default: PACKAGE.minisig when there is one),
                      placed beside it as Zorvik_Halvo_Update.bin.minisig
  --profile FILE      camera profile for devsim (sim/profiles/*.json)
  --prop KEY=VALUE    one more property (repeatable)
  --props FILE        key=value file of properties
  --read-only PATH    a camera path mounted read-only (repeatable)
  --mnt-size BYTES    /mnt is a tmpfs of BYTES (packages only: a tree lives in /mnt)
  --bus-khz N         I2C clock devsim models (default 400, the camera's; 0: as fast as it can)
  --devsim-opt OPT    one more devsim option (repeatable)
  --timeout SEC       time limit of the run (default 300)
  --no-frames         don't print the panel's frames as they come
  --build-dir DIR     where the built tools are (default build/)
  --run-dir DIR       where the run goes (default: a new directory under $ZVK_RUNS or /tmp/zvk-runs)
EOF
}

die() {
  echo "run-update: $*" >&2
  exit 2
}

repo=$(cd "$(dirname "$0")/.." && pwd)
# Paths on the command line are the caller's, relative to where it stands.
here() { realpath -m -- "$1"; }

source_path=
device=$repo/examples/device
version=
version_set=0
stages=()
sandbox_opts=()
read_only=()
mnt_size=
timeout=300
bus_khz=400
keys=
signature=
show_frames=1
build=$repo/build
run_dir=

while (($#)); do
  case $1 in
    --device)
      device=${2?--device needs a directory}
      [[ $device == none ]] || device=$(here "$device")
      shift 2 ;;
    --version) version=${2?--version needs a text}; version_set=1; shift 2 ;;
    --stage) stages+=("$(here "${2?--stage needs a directory}")"); shift 2 ;;
    --keys) keys=$(here "${2?--keys needs a directory}"); shift 2 ;;
    --signature) signature=$(here "${2?--signature needs a file}"); shift 2 ;;
    --profile | --props) sandbox_opts+=("$1" "$(here "${2?$1 needs a file}")"); shift 2 ;;
    --prop | --devsim-opt) sandbox_opts+=("$1" "${2?$1 needs a value}"); shift 2 ;;
    --read-only) read_only+=(--read-only "${2?--read-only needs a path}"); shift 2 ;;
    --mnt-size) mnt_size=${2?--mnt-size needs bytes}; shift 2 ;;
    --timeout) timeout=${2?--timeout needs seconds}; shift 2 ;;
    --bus-khz) bus_khz=${2?--bus-khz needs a number}; shift 2 ;;
    --no-frames) show_frames=0; shift ;;
    --build-dir) build=$(here "${2?--build-dir needs a directory}"); shift 2 ;;
    --run-dir) run_dir=$(here "${2?--run-dir needs a directory}"); shift 2 ;;
    -h | --help) usage; exit 0 ;;
    -*) usage >&2; die "unknown option '$1'" ;;
    *)
      [[ -z $source_path ]] || die "one PACKAGE or TREE only ('$source_path', '$1')"
      source_path=$1; shift ;;
  esac
done
[[ -n $source_path ]] || { usage >&2; die "a PACKAGE or TREE is required"; }
[[ -e $source_path ]] || die "'$source_path' does not exist"
source_path=$(realpath -- "$source_path")
cd "$repo"
[[ $device == none || -d $device ]] || die "--device '$device' is not a directory"
for s in "${stages[@]}"; do [[ -d $s ]] || die "--stage '$s' is not a directory"; done
[[ -z $keys || -d $keys ]] || die "--keys '$keys' is not a directory"
[[ -z $signature || -f $signature ]] || die "--signature '$signature' is not a file"
service=$build/update_app/update_app
mkupdate=$build/tools/mkupdate/mkupdate
[[ -x $service ]] || die "update_app not built: $service (scripts/build.sh)"

# What to put where: a package file for an old-style directory, a tree for a
# new-style one.
props=()
if [[ -f $source_path ]]; then
  kind=package
  props+=(--prop update_image_path=/data/update)
  [[ -n $signature || ! -f $source_path.minisig ]] || signature=$source_path.minisig
  if ((!version_set)) && [[ -x $mkupdate ]]; then
    # The platform records the version of the package it hands over.
    version=$("$mkupdate" --inspect "$source_path" 2>/dev/null |
      sed -n 's/^version: *"\(.*\)"$/\1/p') || version=
  fi
elif [[ -d $source_path ]]; then
  kind=tree
  [[ -z $signature ]] || die "--signature goes with a package, not a tree"
  [[ -z $mnt_size ]] || die "--mnt-size empties /mnt, where a tree must be"
  if [[ -d $source_path/halvo_update ]]; then
    tree=$source_path/halvo_update
  elif [[ $(basename -- "$source_path") == halvo_update ]]; then
    tree=$source_path
  else
    die "'$source_path' holds no halvo_update/ directory"
  fi
  props+=(--prop sys.uc_ver=V3.0 --prop sys.update_dir=/mnt/update)
else
  die "'$source_path' is neither a file nor a directory"
fi
[[ -n $version ]] && props+=(--prop "sys.img_ver=$version")

if [[ -z $run_dir ]]; then
  runs=${ZVK_RUNS:-/tmp/zvk-runs}
  mkdir -p -- "$runs"
  run_dir=$(mktemp -d -- "$runs/update-$(date +%Y%m%d-%H%M%S)-XXXXXX")
fi
mkdir -p -- "$run_dir/update/stage"
run_dir=$(realpath -- "$run_dir")
meta=$run_dir/update
stage=$meta/stage

# The camera before the update: its files, the extra stages, the update.
[[ $device == none ]] || cp -a -- "$device/." "$stage/"
for s in "${stages[@]}"; do cp -a -- "$s/." "$stage/"; done
if [[ $kind == package ]]; then
  mkdir -p -- "$stage/data/update"
  cp -- "$source_path" "$stage/data/update/Zorvik_Halvo_Update.bin"
  [[ -z $signature ]] || cp -- "$signature" "$stage/data/update/Zorvik_Halvo_Update.bin.minisig"
else
  mkdir -p -- "$stage/mnt/update"
  cp -a -- "$tree" "$stage/mnt/update/"
fi

# First the sandbox only makes the device root, so that it can be listed
# before the service touches it; the update then runs on that same root.
sim/sandbox --build-dir "$build" --run-dir "$run_dir" --stage "$stage" --no-devsim --no-propertyd \
  --quiet "${read_only[@]}" -- /bin/true || die "the sandbox could not prepare the camera (status $?)"
python3 scripts/run_report.py snapshot "$run_dir/root" >"$meta/before.json"

section() { printf '\n\033[1m== %s\033[0m\n' "$*"; }
section "The update on the simulated camera"
printf 'update:     %s (%s)\n' "$source_path" "$kind"
shown=()
for ((i = 1; i < ${#props[@]}; i += 2)); do shown+=("${props[i]}"); done
printf 'properties: %s\n' "${shown[*]}"
[[ -z $signature ]] || printf 'signature:  %s\n' "$signature"
[[ -z $keys ]] || printf 'keys:       %s (/etc/zorvik/update-keys)\n' "$keys"
printf 'run:        %s\n' "$run_dir"

# The bus as fast as the camera's, so that every step the panel shows is a
# frame of its own, as a person watching the camera would see it.
run_opts=(--build-dir "$build" --run-dir "$run_dir" --timeout "$timeout" --quiet "${read_only[@]}"
  --devsim-opt "--bus-khz=$bus_khz")
[[ -n $mnt_size ]] && run_opts+=(--mnt-size "$mnt_size")
[[ -n $keys ]] && run_opts+=(--keys "$keys")
((show_frames)) && run_opts+=(--show-frames)

# The service reboots, writes /etc/fstab and makes a 4 GB swap file: it is
# only ever started inside the device sandbox, and refuses anywhere else.
# shellcheck disable=SC2016 # expanded by the sandbox's shell, not here
guard='if [ -e /run/sim/sandbox ] && [ "$ZVK_SANDBOX" = 1 ]; then exec "$0"; fi
echo "update_app: refusing to start outside the device sandbox" >&2; exit 99'
# The frames and the sandbox's own lines as they come; the property
# client's console chatter is kept in service.out only.
set +e
sim/sandbox "${run_opts[@]}" "${props[@]}" "${sandbox_opts[@]}" \
  -- /bin/sh -c "$guard" "$service" 2>&1 |
  tee "$meta/service.out" | grep --line-buffered -v -e '^prop' -e '^property_set'
status=${PIPESTATUS[0]}
set -e

section "Report"
python3 scripts/run_report.py report "$run_dir" --status "$status" --source "$source_path ($kind)" |
  tee "$meta/report.txt"
exit "$status"
