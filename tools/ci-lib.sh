# Shared by the extra CI jobs (sourced, not run): each job builds velkor with
# its own compiler settings into a throw-away library, from a copy of the
# tree, so that neither its objects nor its library can leak into the main
# build that `make test` and R CMD check use. Each job's last line is
# "<job>: N passed, M failed".

# ci_begin <job>: run from the repository root; makes $work, removed on exit.
ci_begin() {
  job=$1
  repo=$(pwd)
  work=$(mktemp -d)
  trap 'rm -rf "$work"' EXIT
}

# ci_fail <reason>: ends a job that could not run its tests.
ci_fail() {
  echo "$job: $1"
  echo "$job: 0 passed, 1 failed"
  exit 1
}

# ci_build <makevars-file> [R CMD INSTALL options]: sets $lib.
ci_build() {
  local makevars=$1
  shift
  lib=$work/lib
  mkdir -p "$work/pkg" "$lib"
  tar -C "$repo" --exclude=.git --exclude='*.Rcheck' -cf - . |
    tar -C "$work/pkg" -xf -
  if ! MAKEFLAGS="-j$(nproc)" VELKOR_KEEP_DEBUG=1 R_MAKEVARS_USER=$makevars R CMD INSTALL --preclean --no-multiarch \
      --library="$lib" "$@" "$work/pkg" >"$work/install.log" 2>&1; then
    cat "$work/install.log"
    ci_fail "build failed"
  fi
}

# ci_finish <test-log> <status>: the counts of the test runner's closing line;
# a failed job with no failed test (a crash before the line, a sanitizer
# report) counts one failed.
ci_finish() {
  local s
  s=$(grep -E '^[0-9]+ passed, [0-9]+ failed$' "$1" | tail -n 1)
  s=${s:-0 passed, 1 failed}
  if [ "$2" -ne 0 ] && [[ "$s" == *" 0 failed" ]]; then
    s="${s% 0 failed} 1 failed"
  fi
  echo "$job: $s"
  exit "$2"
}
