# Shared by the extra CI jobs (sourced, not run): each job builds velkor with
# its own compiler settings into a throw-away library, from a copy of the
# tree, so that neither its objects nor its library can leak into the main
# build that `make test` and R CMD check use.

# ci_install <workdir> <makevars-file> [R CMD INSTALL options]: prints the
# library path on success.
ci_install() {
  local work=$1 makevars=$2
  shift 2
  local pkg=$work/pkg lib=$work/lib
  mkdir -p "$pkg" "$lib"
  tar -C "$repo" --exclude=.git --exclude='*.Rcheck' -cf - . | tar -C "$pkg" -xf -
  if ! R_MAKEVARS_USER=$makevars R CMD INSTALL --preclean --no-multiarch \
      --library="$lib" "$@" "$pkg" >"$work/install.log" 2>&1; then
    cat "$work/install.log" >&2
    return 1
  fi
  echo "$lib"
}

# ci_summary <log>: the test runner's closing line, or a failure line when the
# run died before printing one (a crash counts as one failed test).
ci_summary() {
  local s
  s=$(grep -E '^[0-9]+ passed, [0-9]+ failed$' "$1" | tail -n 1)
  echo "${s:-0 passed, 1 failed}"
}
