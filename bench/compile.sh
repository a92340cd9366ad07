#!/usr/bin/env bash
# Compile time of the package, from fresh objects each time: a build of an
# older tree (OLD, whose kernels' loops are one unit) against this one, at
# -j8 and on two CPUs at -j2, interleaved, three rounds.
#   OLD=/path/to/old/tree NEW=/path/to/this/tree \
#     flock /tmp/velkor-bench.lock bash bench/compile.sh
set -u
OLD=${OLD:?the older tree}
NEW=${NEW:-$(cd "$(dirname "$0")/.." && pwd)}
for rep in 1 2 3; do
  for v in old new8 new2; do
    case $v in
      old) src=$OLD; pre=""; j=8 ;;
      new8) src=$NEW; pre=""; j=8 ;;
      new2) src=$NEW; pre="taskset -c 0,1"; j=2 ;;
    esac
    rm -f "$src"/src/*.o "$src"/src/*.so
    lib=$(mktemp -d)
    s=$(date +%s.%N)
    MAKEFLAGS=-j$j $pre R CMD INSTALL --no-test-load --library="$lib" "$src" >/dev/null 2>&1
    echo "$rep $v $(echo "$(date +%s.%N) - $s" | bc)"
    rm -rf $lib
  done
done
rm -f "$OLD"/src/*.o "$OLD"/src/*.so "$NEW"/src/*.o "$NEW"/src/*.so
