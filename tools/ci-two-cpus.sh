#!/usr/bin/env bash
# CI job: the whole test suite, against the package `make test` installed,
# on a simulated machine of two processors: the process bound to two CPUs,
# and parallelly (through which velkor counts the processors) told the
# machine has two. What passes on eight processors must pass on two.
set -uo pipefail
cd "$(dirname "$0")/.."
. tools/ci-lib.sh
ci_begin two-cpus
command -v taskset >/dev/null 2>&1 || ci_fail "taskset is not installed"
# The first two CPUs this process may run on (a list such as 0-7 or 2,4-6).
cpus=()
IFS=, read -ra parts <<<"$(taskset -pc $$ | sed 's/.*: //')"
for part in "${parts[@]}"; do
  if [[ $part == *-* ]]; then
    for ((c = ${part%-*}; c <= ${part#*-}; c++)); do cpus+=("$c"); done
  else
    cpus+=("$part")
  fi
done
first_two=${cpus[0]:-}${cpus[1]:+,${cpus[1]}}
[ -n "$first_two" ] || ci_fail "no CPUs to bind to"
echo "two-cpus: bound to CPUs $first_two"
log=$work/test.log
R_PARALLELLY_AVAILABLECORES_SYSTEM=2 taskset -c "$first_two" \
  Rscript tools/test.R >"$log" 2>&1
rc=$?
cat "$log"
ci_finish "$log" "$rc"
