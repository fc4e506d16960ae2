#!/usr/bin/env bash
# The whole test suite from a fresh machine: set-up, build, every test.
#   scripts/test.sh            default build
#   scripts/test.sh asan       AddressSanitizer + UndefinedBehaviorSanitizer build
set -euo pipefail
cd "$(dirname "$0")/.."
preset=${1:-default}
scripts/setup.sh
scripts/build.sh "$preset"
# Most sandboxed tests spend their time in the service's own sleeps and the
# gauge's one-second samples, so run several per core.
ctest --preset "$preset" -j"$(($(nproc) * 4))" --timeout 900
