#!/usr/bin/env bash
# CI job: the whole test suite against a build with OpenMP switched off, the
# way a compiler without OpenMP support builds velkor. Fails if the build
# still links the OpenMP runtime or if any test fails.
# Last line: "<job>: N passed, M failed".
set -uo pipefail
repo=$(cd "$(dirname "$0")/.." && pwd)
cd "$repo"
. tools/ci-lib.sh

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
echo "SHLIB_OPENMP_CXXFLAGS =" >"$work/Makevars"
lib=$(ci_install "$work" "$work/Makevars") || {
  echo "noopenmp: build failed"
  echo "noopenmp: 0 passed, 1 failed"
  exit 1
}

status=0
# A stray -fopenmp would leave calls into the runtime (GOMP_parallel...).
if nm -D "$lib/velkor/libs/velkor.so" | grep -qE ' U (GOMP_|omp_)'; then
  echo "noopenmp: velkor.so still uses the OpenMP runtime"
  status=1
fi

log=$work/test.log
R_LIBS=$lib Rscript tools/test.R >"$log" 2>&1 || status=1
cat "$log"
summary=$(ci_summary "$log")
if [ "$status" -ne 0 ] && [[ "$summary" == *" 0 failed" ]]; then
  summary="${summary% 0 failed} 1 failed"
fi
echo "noopenmp: $summary"
exit $status
