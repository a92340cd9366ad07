#!/usr/bin/env bash
# Installs what the CI jobs need beyond R and its packages, where missing
# and where it can (as root on Debian): valgrind for its job, and ccache so
# that each build configuration is compiled once. A job whose tool is still
# missing fails on its own, by name.
set -uo pipefail
need=()
command -v valgrind >/dev/null 2>&1 || need+=(valgrind)
command -v ccache >/dev/null 2>&1 || need+=(ccache)
command -v taskset >/dev/null 2>&1 || need+=(util-linux)
[ "${#need[@]}" -gt 0 ] || exit 0
if [ "$(id -u)" -eq 0 ] && command -v apt-get >/dev/null 2>&1; then
  echo "CI: installing ${need[*]}"
  apt-get update -qq >/dev/null 2>&1
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq \
    --no-install-recommends "${need[@]}" >/dev/null 2>&1 ||
    echo "CI: could not install ${need[*]}"
else
  echo "CI: missing ${need[*]} (not root, or no apt-get)"
fi
exit 0
