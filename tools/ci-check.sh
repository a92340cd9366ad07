#!/usr/bin/env bash
# CI job: R CMD check of the source package that `make test` built,
# vignettes included (it runs their code and builds them again). Passes only
# on "Status: OK": no error, warning or note.
# Usage: bash tools/ci-check.sh <tarball>
set -uo pipefail
cd "$(dirname "$0")/.."
. tools/ci-lib.sh
ci_begin check
[ -f "$1" ] || ci_fail "no source package: R CMD build failed"
tarball=$(cd "$(dirname "$1")" && pwd)/$(basename "$1")
(cd "$work" && _R_CHECK_FORCE_SUGGESTS_=false R CMD check --no-manual \
   "$tarball") >"$work/check.log" 2>&1
cat "$work/check.log"
if grep -qE '^Status: OK$' "$work/check.log"; then
  echo "check: 1 passed, 0 failed"
else
  echo "check: R CMD check did not say Status: OK"
  echo "check: 0 passed, 1 failed"
  exit 1
fi
