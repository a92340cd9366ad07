#!/usr/bin/env bash
# CI job: a small transform and a convolution under valgrind memcheck, with a
# debug build of velkor in a throw-away library. Skipped (exit 0) when
# valgrind is absent. Fails when memcheck reports any error.
# Last line: "valgrind: N passed, M failed".
set -uo pipefail
repo=$(cd "$(dirname "$0")/.." && pwd)
cd "$repo"
. tools/ci-lib.sh

if ! command -v valgrind >/dev/null 2>&1; then
  echo "valgrind: not installed, skipped"
  exit 0
fi
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
printf 'CXX17FLAGS = -g -O1\nCXXFLAGS = -g -O1\n' >"$work/Makevars"
lib=$(ci_install "$work" "$work/Makevars") || {
  echo "valgrind: build failed"
  echo "valgrind: 0 passed, 1 failed"
  exit 1
}

log=$work/valgrind.log
R_LIBS=$lib R --vanilla -d "valgrind --tool=memcheck --leak-check=no" \
  -f tools/valgrind.R >"$log" 2>&1
rc=$?
cat "$log"
if [ "$rc" -ne 0 ] || ! grep -q 'valgrind run done' "$log" ||
    grep -qE 'ERROR SUMMARY: [1-9]' "$log"; then
  echo "valgrind: 0 passed, 1 failed"
  exit 1
fi
echo "valgrind: 1 passed, 0 failed"
