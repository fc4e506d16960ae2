#!/usr/bin/env bash
# Builds the libFuzzer targets (clang, AddressSanitizer + UBSan) and runs
# each one on its seed corpus.
#
#   scripts/fuzz.sh                    every target for 20 minutes (FUZZ_SECONDS)
#   scripts/fuzz.sh --ci               every target for 30 s (FUZZ_CI_SECONDS), the
#                                      whole tree built first (CI's clang -Werror build)
#   scripts/fuzz.sh --build-only
#   scripts/fuzz.sh --no-build ...     run what is built (parallel runs share one build)
#   scripts/fuzz.sh [--ci] TARGET...   only these (package bill_list prop_area
#                                      propertyd display signature)
#
# Environment: FUZZ_BUILD_DIR (default build-fuzz), FUZZ_SECONDS, FUZZ_CI_SECONDS,
# FUZZ_RUNS (stop after this many executions instead of a time),
# FUZZ_OUT (default FUZZ_BUILD_DIR/fuzz-out: grown corpora, crash files, logs).
#
# prop_area maps the camera's property area, /run/.__properties__, so it runs
# inside the device sandbox (sim/sandbox --no-devsim --no-propertyd); the
# others touch only temp files and run directly. A crash leaves
# crash-<sha1> in FUZZ_OUT/<target>/ and fails the script.
set -euo pipefail
cd "$(dirname "$0")/.."
src=$PWD

ci=0
build_only=0
no_build=0
targets=()
for a in "$@"; do
  case "$a" in
    --ci) ci=1 ;;
    --build-only) build_only=1 ;;
    --no-build) no_build=1 ;;
    -h|--help) sed -n '2,20p' "$0"; exit 0 ;;
    -*) echo "fuzz.sh: unknown option $a" >&2; exit 2 ;;
    *) targets+=("$a") ;;
  esac
done
((${#targets[@]})) || targets=(package bill_list prop_area propertyd display signature)

build=${FUZZ_BUILD_DIR:-$src/build-fuzz}
out=${FUZZ_OUT:-$build/fuzz-out}
if ((ci)); then seconds=${FUZZ_CI_SECONDS:-30}; else seconds=${FUZZ_SECONDS:-1200}; fi

# Halt on the first report of any sanitizer; leaks are findings too. A
# warning fails the build (ZVK_WERROR): with --ci this is CI's clang build
# of the whole product and tools.
san_flags="-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer -g"
((no_build)) || cmake -S "$src" -B "$build" -G Ninja \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_FLAGS="$san_flags" -DCMAKE_CXX_FLAGS="$san_flags" \
  -DBUILD_TESTING=OFF -DZVK_BUILD_FUZZ=ON -DZVK_WERROR=ON >/dev/null
build_targets=()
for t in "${targets[@]}"; do
  build_targets+=("${t}_fuzzer")
  # prop_area runs in the device sandbox, which takes getprop and setprop from the build.
  if [[ $t == prop_area ]]; then build_targets+=(getprop setprop); fi
done
# CI builds every target here: its one clang build of the product and tools.
((ci)) && build_targets=(all)
((no_build)) || cmake --build "$build" -j"$(nproc)" --target "${build_targets[@]}"
((build_only)) && exit 0

export ASAN_OPTIONS=${ASAN_OPTIONS:-halt_on_error=1:detect_leaks=1:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-halt_on_error=1:print_stacktrace=1}

status=0
for t in "${targets[@]}"; do
  bin=$build/fuzz/${t}_fuzzer
  seeds=$src/fuzz/corpus/$t
  work=$out/$t
  mkdir -p "$work/corpus"
  args=(-print_final_stats=1 -close_fd_mask=3)
  if [[ -n ${FUZZ_RUNS:-} ]]; then args+=(-runs="$FUZZ_RUNS"); else args+=(-max_total_time="$seconds"); fi
  [[ -f $src/fuzz/$t.dict ]] && args+=(-dict="$src/fuzz/$t.dict")
  # A whole property area, so records at its very end can be written.
  [[ $t == prop_area ]] && args+=(-max_len=32768)
  # Past the signature file's own bound (16 KiB), so both sides of it come up.
  [[ $t == signature ]] && args+=(-max_len=17000)
  if [[ -n ${FUZZ_RUNS:-} ]]; then echo "== $t: $FUZZ_RUNS runs"; else echo "== $t: $seconds s"; fi
  if [[ $t == prop_area ]]; then
    # Inside the sandbox the host is read-only: the grown corpus goes in
    # with the device root (/data/fuzz) and comes back out afterwards.
    # A run bounded by executions gets a week rather than the time bound.
    if [[ -n ${FUZZ_RUNS:-} ]]; then sandbox_timeout=604800; else sandbox_timeout=$((seconds + 300)); fi
    rm -rf "$work/run" "$work/stage"
    mkdir -p "$work/stage/data/fuzz"
    cp -r "$work/corpus" "$work/stage/data/fuzz/corpus"
    cmd=("$src/sim/sandbox" --quiet --no-devsim --no-propertyd --build-dir "$build"
         --timeout "$sandbox_timeout" --run-dir "$work/run" --stage "$work/stage" --
         "$bin" "${args[@]}" -artifact_prefix=/data/fuzz/ /data/fuzz/corpus "$seeds")
  else
    # The grown corpus comes first: new inputs go there, the seeds stay as committed.
    cmd=("$bin" "${args[@]}" -artifact_prefix="$work/" "$work/corpus" "$seeds")
  fi
  if ! "${cmd[@]}" 2>&1 | tee "$work/log.txt" | grep -E '^(#[0-9]+ +(DONE|INITED)|stat::|==[0-9]+==ERROR|SUMMARY|.*check failed)' ; then
    :
  fi
  if [[ $t == prop_area && -d $work/run/root/data/fuzz ]]; then
    cp -r "$work/run/root/data/fuzz/corpus/." "$work/corpus/"
    cp "$work/run/root/data/fuzz/"{crash,leak,timeout,oom}-* "$work/" 2>/dev/null || true
  fi
  if grep -qE '^(==[0-9]+==ERROR|SUMMARY: |.*check failed|.*deadly signal)' "$work/log.txt" ||
     ls "$work"/crash-* "$work"/leak-* "$work"/timeout-* >/dev/null 2>&1; then
    echo "== $t: FINDING, see $work/log.txt" >&2
    status=1
  fi
done
exit $status
