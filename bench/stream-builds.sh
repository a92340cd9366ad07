#!/bin/sh
# The streamed classifier at 100,000 x 150 (five classes), two builds
# interleaved, two rounds: LIBS names their libraries, under the benchmark
# lock.
#   LIBS="/path/lib-a /path/lib-b" flock /tmp/velkor-bench.lock sh bench/stream-builds.sh
cd "$(dirname "$0")/.."
for round in 1 2; do
  for lib in $LIBS; do
    echo "== round $round lib $lib load $(cat /proc/loadavg)"
    R_LIBS=$lib /usr/bin/time -f "time: wall %e s, user %U s, sys %S s, max RSS %M kB, major %F minor %R faults" Rscript bench/models.R stream 8 100000x150x5 stream 2>&1 | grep -v "^\s*$"
  done
done
echo "== end load $(cat /proc/loadavg)"
