#!/usr/bin/env bash
# CI job: R CMD check of the tarball without the modelling frameworks
# (recipes, mlr3 and the packages only their tests and vignette use), as a
# user without them gets velkor: the package must load, its examples and
# vignettes build, and the frameworks' tests skip, with no note but the one
# that names the suggested packages missing.
# The frameworks stay installed. In a mount namespace of its own, each
# library folder is covered by a folder of links to its packages but
# those; R_LIBS alone cannot hide them, since Debian's Renviron.site puts
# the site library first whatever R_LIBS_SITE says. Fails where unshare
# cannot make the namespace (not root).
# Usage: bash tools/ci-nosuggests.sh <tarball>
set -uo pipefail
cd "$(dirname "$0")/.."
. tools/ci-lib.sh

ci_begin nosuggests
unshare --mount --propagation private true 2>/dev/null ||
  ci_fail "no mount namespace here (needs root)"
tarball=$(cd "$(dirname "$1")" && pwd)/$(basename "$1")
hide="recipes mlr3 mlr3pipelines mlr3fda paradox parsnip workflows rsample glmnet generics tf"
libs=$(Rscript -e 'cat(setdiff(.libPaths(), .Library), sep = " ")')

cat >"$work/inside.sh" <<'SH'
set -uo pipefail
work=$1 tarball=$2 hide=$3
shift 3
i=0
for lib in "$@"; do
  i=$((i + 1))
  mkdir -p "$work/orig/$i" "$work/view/$i"
  mount --bind "$lib" "$work/orig/$i" || exit 1
  for pkg in "$work/orig/$i"/*/; do
    name=$(basename "$pkg")
    case " $hide " in *" $name "*) continue ;; esac
    ln -s "${pkg%/}" "$work/view/$i/$name"
  done
  mount --bind "$work/view/$i" "$lib" || exit 1
done
cd "$work" && _R_CHECK_FORCE_SUGGESTS_=false \
  R CMD check --no-manual "$tarball"
SH
# shellcheck disable=SC2086
unshare --mount --propagation private bash "$work/inside.sh" "$work" \
  "$tarball" "$hide" $libs >"$work/check.log" 2>&1
rc=$?
cat "$work/check.log"
# R CMD check always notes suggested packages that are absent ("Packages
# suggested but not available for checking"): that note, and only it, is
# what a check without them says besides OK.
status=0
notes=$(grep -E '\.\.\. (NOTE|WARNING|ERROR)$' "$work/check.log")
expected_note='* checking package dependencies ... NOTE'
if [ "$rc" -ne 0 ] || ! grep -qE '^Status: (OK|1 NOTE)$' "$work/check.log" ||
    { [ -n "$notes" ] && [ "$notes" != "$expected_note" ]; } ||
    { [ -n "$notes" ] && ! grep -A1 -F "$expected_note" "$work/check.log" |
        grep -q 'Packages suggested but not available for checking'; }; then
  echo "nosuggests: R CMD check said more than the absent suggested packages"
  status=1
fi
# The frameworks' tests must have skipped, not run: a test that ran here
# would mean the packages were not hidden at all.
# testthat words the skip "recipes cannot be loaded" or, from 3.2 on,
# "{recipes} is not installed".
if ! grep -qsE '\{?recipes\}? (cannot be loaded|is not installed)' \
    "$work"/velkor.Rcheck/tests/testthat.Rout*; then
  echo "nosuggests: the frameworks' tests did not skip"
  status=1
fi
if [ "$status" -eq 0 ]; then
  echo "nosuggests: 1 passed, 0 failed"
else
  echo "nosuggests: 0 passed, 1 failed"
fi
exit "$status"
