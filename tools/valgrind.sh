#!/usr/bin/env bash
# CI job: a small transform and a convolution under valgrind memcheck, with a
# debug build of velkor in a throw-away library. Fails when memcheck reports
# any error, and when valgrind is absent (tools/ci-tools.sh installs it).
set -uo pipefail
cd "$(dirname "$0")/.."
. tools/ci-lib.sh

ci_begin valgrind
command -v valgrind >/dev/null 2>&1 || ci_fail "valgrind is not installed"
printf 'CXX17FLAGS = -g -O1\nCXXFLAGS = -g -O1\n' >"$work/Makevars"
ci_build "$work/Makevars"

log=$work/valgrind.log
R_LIBS=$lib R --vanilla -d "valgrind --tool=memcheck --leak-check=no" \
  -f tools/valgrind.R >"$log" 2>&1
rc=$?
cat "$log"
if [ "$rc" -ne 0 ] || ! grep -q 'valgrind run done' "$log" ||
    grep -qE 'ERROR SUMMARY: [1-9]' "$log"; then
  ci_fail "memcheck reported errors, or the run failed"
fi
echo "valgrind: 1 passed, 0 failed"
