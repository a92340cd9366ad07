#!/bin/bash
# Runs a command and samples, twice a second, the memory of it and of every
# process it starts: the sum of their proportional set sizes (Pss: a page
# shared by k processes, as a forked worker shares its parent's, counts 1/k
# to each), which, unlike /usr/bin/time's peak of the largest process, adds
# up the forked workers too. Prints the peak of the sum when the command
# ends, and exits with its status.
#
#   bench/tree-memory.sh Rscript bench/models.R stream 8 million
"$@" &
root=$!
peak=0
tree() {
  ps -eo pid=,ppid= | awk -v root="$1" '
    { parent[$1] = $2 }
    END {
      for (p in parent) {
        q = p
        while (q != "" && q != root && q > 1) q = parent[q]
        if (q == root) print p
      }
    }'
}
while kill -0 "$root" 2>/dev/null; do
  total=0
  for pid in $(tree "$root"); do
    kb=$(awk '/^Pss:/ { print $2 }' "/proc/$pid/smaps_rollup" 2>/dev/null)
    total=$((total + ${kb:-0}))
  done
  [ "$total" -gt "$peak" ] && peak=$total
  sleep 0.5
done
wait "$root"
status=$?
awk -v kb="$peak" 'BEGIN { printf "peak Pss of the process tree: %.2f GB\n", kb / 1048576 }' >&2
exit $status
