# Around the stack: the memory management velkor does by hand, where R's
# own would cost pages or memory that were measured: every call of the
# collector and every tuning of the C library's allocator is here, each
# with the measurement that pays for it. (The huge pages that the module
# asks for its large results are the module's own: zero_features().)

# The youngest objects collected now, rather than on R's schedule. Callers:
#   * a first-pass worker after each task (count_task()), so that the
#     memory of one task is the next one's: at 512 MB blocks a forked
#     worker touched about six times its features in fresh pages
#     (bench/results/2026-12-17-stream-pages.md; see count_rows_bytes);
#   * a piece worker once its tasks have left young_bytes of garbage
#     (collect_young());
#   * the ridge's Gram matrix as each large part is added in
#     (standardised_gram(): PhalangesOutlinesCorrect's fit peaked at 1.8
#     times its features beyond them, against 0.7 with the collection);
#   * prime_allocator().
collect_garbage <- function() {
  invisible(gc(verbose = FALSE, full = FALSE))
}

# The GNU C library keeps for reuse free memory up to twice the largest
# block it has mapped and unmapped (at most 32 MB), and gives the rest back
# to the system, to be faulted in again by the next allocation. A worker
# that has freed only smaller blocks would give back most of each task's
# garbage: one block just under the most, mapped (never touched) and freed,
# sets the keep at its highest. Elsewhere only an allocation and a free.
# Once per process: the state holds the id of the process last primed, so
# that a worker forked from a primed session primes its own allocator.
prime_allocator <- function() {
  if (identical(.velkor_state$primed, Sys.getpid())) {
    return(invisible())
  }
  block <- raw(2^25 - 2^16)
  rm(block)
  collect_garbage()
  .velkor_state$primed <- Sys.getpid()
  invisible()
}

# The garbage a piece worker leaves before it collects: 128 MB.
young_bytes <- 2^27

# R collects garbage on a schedule set by the largest heap the session has
# had, and a forked worker inherits it: a worker's garbage, the features of
# a piece after each job, would pile up to it in every worker at once
# (eight of them at a million series ran the machine out of memory).
#
# The youngest objects are collected once the jobs since the last time have
# left about young_bytes of garbage (bytes, this job's estimate): often
# enough to bound it, seldom enough that small jobs do not pay a collection
# each.
collect_young <- function(bytes) {
  left <- bytes + if (is.null(.velkor_state$young_bytes)) 0
                  else .velkor_state$young_bytes
  if (left >= young_bytes) {
    collect_garbage()
    left <- 0
  }
  .velkor_state$young_bytes <- left
  invisible()
}
