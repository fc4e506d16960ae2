#!/usr/bin/env bash
# Style checks that CI runs, so that style needs no reviewer: clang-format
# (the committed .clang-format) over our C and C++, and ShellCheck over our
# shell scripts (by name or by their #! line).
#
#   scripts/lint.sh          check; name every file that is off, fail if any
#   scripts/lint.sh --fix    reformat the C and C++ in place first
#
# The font and icon tables that tools/fontgen writes carry "clang-format off"
# and pass as they are. Only files git knows are checked.
set -euo pipefail
cd "$(dirname "$0")/.."

fix=0
case "${1:-}" in
  --fix) fix=1 ;;
  "") ;;
  *) echo "usage: scripts/lint.sh [--fix]" >&2; exit 2 ;;
esac

scripts/setup.sh

status=0

mapfile -d '' sources < <(git ls-files -z -- '*.c' '*.cpp' '*.h')
if ((fix)); then
  clang-format -i -- "${sources[@]}"
fi
if ! clang-format --dry-run --Werror -- "${sources[@]}"; then
  echo "lint: C/C++ not formatted as .clang-format says (scripts/lint.sh --fix)" >&2
  status=1
fi

shell_scripts=()
while IFS= read -r -d '' f; do
  [[ -f $f && ! -L $f ]] || continue
  if [[ $f == *.sh ]] || head -n 1 -- "$f" | grep -qE '^#!.*[/ ](ba|da)?sh( |$)'; then
    shell_scripts+=("$f")
  fi
done < <(git ls-files -z)
if ! shellcheck -- "${shell_scripts[@]}"; then
  echo "lint: shellcheck findings above" >&2
  status=1
fi

echo "lint: ${#sources[@]} C/C++ files, ${#shell_scripts[@]} shell scripts checked"
exit $status
