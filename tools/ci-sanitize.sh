#!/usr/bin/env bash
# CI job: the whole test suite against a build with AddressSanitizer and
# UndefinedBehaviorSanitizer. Fails on any sanitizer report, from the test
# process or from any R child process the tests start: child processes inherit
# the environment, ASan writes each process's reports to a log file of its
# own, and undefined behaviour aborts the process (see below).
set -uo pipefail
cd "$(dirname "$0")/.."
. tools/ci-lib.sh
ci_begin sanitize

cxx=$(R CMD config CXX17)
libasan=$($cxx -print-file-name=libasan.so)
[ -e "$libasan" ] || ci_fail "no libasan for $cxx"

# Undefined behaviour aborts: reports of the UBSan runtime ignore log_path
# when ASan is loaded too, so a child R process would otherwise report into a
# stderr nobody reads. The crash fails the test, and the test helper passes
# the child's stderr on into the test log.
san="-fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer"
cat >"$work/Makevars" <<MK
CXXFLAGS = -g -O1 $san
CXX17FLAGS = -g -O1 $san
LDFLAGS = -fsanitize=address,undefined
MK
# The load test of R CMD INSTALL would run without the preloaded runtime.
ci_build "$work/Makevars" --no-test-load

mkdir -p "$work/reports"
log=$work/test.log
# Leak checking is off: R itself never frees much of what it allocates.
R_LIBS=$lib \
  LD_PRELOAD=$libasan \
  ASAN_OPTIONS="detect_leaks=0:log_path=$work/reports/asan" \
  UBSAN_OPTIONS="print_stacktrace=1" \
  Rscript tools/test.R >"$log" 2>&1
rc=$?
cat "$log"

status=0
[ "$rc" -eq 0 ] || status=1
shopt -s nullglob
if grep -lE 'ERROR: AddressSanitizer|runtime error:' "$log" "$work"/reports/* \
    >"$work/hits"; then
  echo "sanitize: sanitizer reports found:"
  while read -r f; do
    echo "== $f"
    head -n 60 "$f"
  done <"$work/hits"
  status=1
fi
ci_finish "$log" "$status"
