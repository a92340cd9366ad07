#!/usr/bin/env bash
# CI job: the whole test suite against a build with OpenMP switched off, the
# way a compiler without OpenMP support builds velkor. Fails if the build
# still links the OpenMP runtime or if any test fails. Each test's status goes
# to VELKOR_TEST_RESULTS when set (.ci/run checks that none the main run ran
# was skipped here), else to the job's own folder, and the skipped tests are
# listed.
set -uo pipefail
cd "$(dirname "$0")/.."
. tools/ci-lib.sh
ci_begin noopenmp

echo "SHLIB_OPENMP_CXXFLAGS =" >"$work/Makevars"
ci_build "$work/Makevars"

status=0
# A stray -fopenmp would leave calls into the runtime (GOMP_parallel...).
if nm -D "$lib/velkor/libs/velkor.so" | grep -qE ' U (GOMP_|omp_)'; then
  echo "noopenmp: velkor.so still uses the OpenMP runtime"
  status=1
fi

log=$work/test.log
results=${VELKOR_TEST_RESULTS:-$work/results.tsv}
R_LIBS=$lib VELKOR_TEST_RESULTS=$results Rscript tools/test.R >"$log" 2>&1 ||
  status=1
cat "$log"
if [ -f "$results" ]; then
  awk -F '\t' '$3 == "skipped" { print "noopenmp: skipped " $1 " > " $2 }' \
    "$results"
fi
ci_finish "$log" "$status"
