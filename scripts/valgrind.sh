#!/usr/bin/env bash
# Runs every unit-test binary that runs on the host (ctest label other than
# "sandbox"; "python" marks tests that are no binaries) whole under valgrind
# memcheck, and reports per binary the errors and the bytes definitely or
# indirectly lost.
#
#   scripts/valgrind.sh                 build (VALGRIND_BUILD_DIR, default build-valgrind) and run
#   scripts/valgrind.sh --no-build      run what is built
#
# Fails if any binary has a memcheck error, a leak, or a failing test.
# scripts/valgrind.supp excuses one thing only: GoogleTest printing the
# padding bytes of test parameters that have no PrintTo().
# The logs go to <build>/valgrind/<binary>.log. Binaries that run inside the
# device sandbox are left out: valgrind would have to run inside bubblewrap
# with the sandbox's settings, which the test main bakes in per binary.
set -euo pipefail
cd "$(dirname "$0")/.."
src=$PWD
build=${VALGRIND_BUILD_DIR:-$src/build-valgrind}
no_build=0
[[ ${1:-} == --no-build ]] && no_build=1

command -v valgrind >/dev/null || { echo "valgrind.sh: valgrind is not installed (scripts/setup.sh)" >&2; exit 2; }
if ((!no_build)); then
  # Optimised like the default build, with full debug information for the
  # stacks in the reports.
  cmake -S "$src" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
  cmake --build "$build" -j"$(nproc)"
fi

# The host-side test binaries, each once.
mapfile -t bins < <(cd "$build" && ctest --show-only=json-v1 -LE 'sandbox|python' |
  python3 -c 'import json,sys
seen=[]
for t in json.load(sys.stdin)["tests"]:
    c=t.get("command") or []
    if c and c[0] not in seen: seen.append(c[0])
print("\n".join(seen))')

((${#bins[@]})) || { echo "valgrind.sh: no test binaries found in $build" >&2; exit 2; }

logs=$build/valgrind
mkdir -p "$logs"
status=0
total_err=0
total_lost=0
printf '%-34s %8s %14s %s\n' binary errors "lost (bytes)" tests
for bin in "${bins[@]}"; do
  name=$(basename "$bin")
  log=$logs/$name.log
  set +e
  # Children the tests start (shell scripts, unzip, the sandbox) are not
  # traced: only our own code runs under memcheck.
  (cd "$(dirname "$bin")" && valgrind --tool=memcheck --leak-check=full \
    --show-leak-kinds=definite,indirect --errors-for-leak-kinds=definite,indirect \
    --error-exitcode=99 --suppressions="$src/scripts/valgrind.supp" \
    --log-file="$log" "$bin" --gtest_brief=1 >"$log.out" 2>&1)
  rc=$?
  set -e
  errors=$(sed -n 's/.*ERROR SUMMARY: \([0-9]*\) errors.*/\1/p' "$log" | head -1)
  def=$(sed -n 's/.*definitely lost: \([0-9,]*\) bytes.*/\1/p' "$log" | head -1 | tr -d ,)
  ind=$(sed -n 's/.*indirectly lost: \([0-9,]*\) bytes.*/\1/p' "$log" | head -1 | tr -d ,)
  lost=$(( ${def:-0} + ${ind:-0} ))
  result=passed
  ((rc == 0)) || result="FAILED (exit $rc)"
  printf '%-34s %8s %14s %s\n' "$name" "${errors:-?}" "$lost" "$result"
  total_err=$((total_err + ${errors:-0}))
  total_lost=$((total_lost + lost))
  ((rc == 0)) || status=1
done
echo "binaries: ${#bins[@]}, errors: $total_err, lost: $total_lost bytes (logs in $logs)"
exit $status
