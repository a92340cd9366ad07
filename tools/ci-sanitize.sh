#!/usr/bin/env bash
# CI job: the whole test suite against a build with AddressSanitizer and
# UndefinedBehaviorSanitizer. Fails on any sanitizer report, from the test
# process or from any R child process the tests start (callr inherits the
# environment, and each process writes its reports to its own log file).
# Last line: "<job>: N passed, M failed".
set -uo pipefail
repo=$(cd "$(dirname "$0")/.." && pwd)
cd "$repo"
. tools/ci-lib.sh

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cxx=$(R CMD config CXX17)
libasan=$($cxx -print-file-name=libasan.so)
if [ ! -e "$libasan" ]; then
  echo "sanitize: no libasan for $cxx, cannot run"
  echo "sanitize: 0 passed, 1 failed"
  exit 1
fi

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
lib=$(ci_install "$work" "$work/Makevars" --no-test-load) || {
  echo "sanitize: build failed"
  echo "sanitize: 0 passed, 1 failed"
  exit 1
}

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
summary=$(ci_summary "$log")
if [ "$status" -ne 0 ] && [[ "$summary" == *" 0 failed" ]]; then
  summary="${summary% 0 failed} 1 failed"
fi
echo "sanitize: $summary"
exit $status
