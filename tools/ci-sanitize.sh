#!/usr/bin/env bash
# CI job: the whole test suite against a build with AddressSanitizer and
# UndefinedBehaviorSanitizer. Fails on any sanitizer report, from the test
# process or from any R child process the tests start (callr inherits the
# environment, and each process writes its reports to its own log file).
# Last line: "N passed, M failed".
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
  echo "0 passed, 1 failed"
  exit 1
fi

san="-fsanitize=address,undefined -fno-omit-frame-pointer"
cat >"$work/Makevars" <<MK
CXXFLAGS = -g -O1 $san
CXX17FLAGS = -g -O1 $san
LDFLAGS = $san
MK
# The load test of R CMD INSTALL would run without the preloaded runtime.
lib=$(ci_install "$work" "$work/Makevars" --no-test-load) || {
  echo "sanitize: build failed"
  echo "0 passed, 1 failed"
  exit 1
}

mkdir -p "$work/reports"
log=$work/test.log
# Leak checking is off: R itself never frees much of what it allocates.
# The ODR check trips on R's own libraries, not on velkor.
R_LIBS=$lib \
  LD_PRELOAD=$libasan \
  ASAN_OPTIONS="detect_leaks=0:detect_odr_violation=0:log_path=$work/reports/asan" \
  UBSAN_OPTIONS="print_stacktrace=1:log_path=$work/reports/ubsan" \
  Rscript tools/test.R >"$log" 2>&1
rc=$?
cat "$log"

status=0
[ "$rc" -eq 0 ] || status=1
if grep -lE 'ERROR: AddressSanitizer|runtime error:' "$log" "$work"/reports/* \
    >"$work/hits" 2>/dev/null; then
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
echo "$summary"
exit $status
