#!/usr/bin/env bash
# CI job: R CMD check of the tarball without the modelling frameworks
# (recipes, mlr3 and the packages only their tests and vignette use), as a
# user without them gets velkor: the package must load, its examples and
# vignettes build, and the frameworks' tests skip, with "Status: OK". The
# frameworks stay installed; R is given a library of links to every other
# package instead.
# Usage: bash tools/ci-nosuggests.sh <tarball>
set -uo pipefail
cd "$(dirname "$0")/.."
. tools/ci-lib.sh
ci_begin nosuggests
tarball=$(cd "$(dirname "$1")" && pwd)/$(basename "$1")

hide="recipes mlr3 mlr3pipelines paradox parsnip workflows rsample glmnet generics"
view=$work/lib
mkdir -p "$view"
# The first copy of each package on the library path is the one R loads.
for libdir in $(Rscript -e 'cat(.libPaths(), sep = " ")'); do
  for pkg in "$libdir"/*/; do
    name=$(basename "$pkg")
    case " $hide " in *" $name "*) continue ;; esac
    [ -e "$view/$name" ] || ln -s "${pkg%/}" "$view/$name"
  done
done

cd "$work"
# No site library but the view; the base packages come from R's own library.
R_LIBS_SITE="$view" R_LIBS_USER="$view" R_LIBS="" \
  _R_CHECK_FORCE_SUGGESTS_=false \
  R CMD check --no-manual "$tarball" >"$work/check.log" 2>&1
rc=$?
cat "$work/check.log"
status=0
if [ "$rc" -ne 0 ] || ! grep -qE '^Status: OK$' "$work/check.log"; then
  echo "nosuggests: R CMD check did not say Status: OK"
  status=1
fi
# The frameworks' tests must have skipped, not run: a test that ran here
# would mean the packages were not hidden at all.
out=$(ls -d "$work"/velkor.Rcheck/tests 2>/dev/null)
if [ -n "$out" ] && ! grep -q 'recipes cannot be loaded' "$out"/testthat.Rout*; then
  echo "nosuggests: the frameworks' tests did not skip"
  status=1
fi
if [ "$status" -eq 0 ]; then
  echo "nosuggests: 1 passed, 0 failed"
else
  echo "nosuggests: 0 passed, 1 failed"
fi
exit "$status"
