# Process id of the R session that loaded velkor, a second sign of a fork
# (below) for children that no parallel function made.
.velkor_state <- new.env(parent = emptyenv())

.onLoad <- function(libname, pkgname) {
  .velkor_state$pid <- Sys.getpid()
  invisible()
}

# A forked child (parallel::mclapply, future's multicore) must stay on one
# thread: GNU OpenMP hangs in the first multi-threaded region of a child whose
# parent ran one, and the parent's region may come from any package, before
# velkor was even loaded. So the parallel package's own knowledge of being in
# a child it forked comes first; a different process id since velkor was
# loaded catches other forks.
in_forked_child <- function() {
  parallelly::isForkedChild() ||
    !identical(.velkor_state$pid, Sys.getpid())
}

#' @section Threads:
#' The number of threads is taken from the first of these that is set: the
#' `n_threads` argument, the option `velkor.threads`, the environment
#' variable `VELKOR_NUM_THREADS`. Whatever its source, it must be a single
#' non-negative whole number; 0 leaves the choice to OpenMP (its
#' `OMP_NUM_THREADS`, or every processor). A count you give is used as it is,
#' capped at the number of processors.
#'
#' When none is set, velkor takes the cores this R process may use, as
#' [parallelly::availableCores()] counts them (CPU quotas of containers,
#' allocations of batch schedulers, the `mc.cores` option, and so on), less
#' the processors that other programs keep busy at the moment of the call
#' (on Linux, from the runnable tasks counted in `/proc/loadavg`), and at
#' least 1. Each call waits many times for its slowest thread, so a thread
#' that shares its core with another program slows the whole call: on a busy
#' machine fewer threads are faster than one per processor.
#'
#' In a child process forked from R (as by [parallel::mclapply()] or future's
#' multicore plan), one thread is used whatever the setting, because the GNU
#' OpenMP runtime hangs a forked child that starts a parallel region after
#' its parent ran one.
#' @rdname minirocket_transform
#' @name minirocket_transform
NULL

# Resolves the thread count for the module: the count the caller set (see
# requested_threads()), else default_threads(); one in a forked child.
resolve_threads <- function(n_threads = NULL) {
  forked <- in_forked_child()
  n <- requested_threads(n_threads)
  if (forked) 1L else if (is.null(n)) default_threads() else n
}

# The count the caller set: the argument, then the option velkor.threads,
# then the environment variable VELKOR_NUM_THREADS, or NULL when none is. The
# first source that is set wins and must hold a single non-negative whole
# number; an empty environment variable counts as unset.
requested_threads <- function(n_threads = NULL) {
  if (!is.null(n_threads)) {
    check_count(n_threads, "n_threads", 0)
  } else if (!is.null(opt <- getOption("velkor.threads"))) {
    check_count(opt, "La opci\u00f3n velkor.threads", 0)
  } else if (nzchar(env <- Sys.getenv("VELKOR_NUM_THREADS"))) {
    value <- suppressWarnings(as.numeric(env))
    check_count(value, "La variable de entorno VELKOR_NUM_THREADS", 0)
  }
}

# The cores this process may use, less those that other programs are running
# on right now, and at least 1.
default_threads <- function() {
  cores <- parallelly::availableCores()
  free <- parallelly::availableCores(methods = "system") - busy_elsewhere()
  as.integer(max(1L, min(cores, free)))
}

# Tasks that other processes have running or ready to run at this instant,
# from the fourth field of /proc/loadavg ("running/total"), less those of
# this process; 0 where that file does not exist. The load averages would
# count our own previous transform as load for a minute after it ended.
busy_elsewhere <- function() {
  fields <- tryCatch(
    strsplit(readLines("/proc/loadavg", n = 1L, warn = FALSE), " ")[[1]],
    error = function(e) character())
  running <- suppressWarnings(as.integer(sub("/.*", "", fields[4])))
  if (is.na(running)) {
    return(0L)
  }
  max(0L, running - running_here())
}

# Tasks of this process that are running: the thread reading this, and
# OpenMP threads of an earlier transform that have not yet gone to sleep.
running_here <- function() {
  stat <- file.path(list.files("/proc/self/task", full.names = TRUE), "stat")
  state <- vapply(stat, function(f) {
    line <- tryCatch(readLines(f, n = 1L, warn = FALSE),
                     error = function(e) "")
    sub("^.*\\) (.).*$", "\\1", line)
  }, "")
  max(1L, sum(state == "R"))
}

# Rows per module call for series of len points (a mean, for sets of several
# lengths) and num_features features on n_threads threads: block_work pooled
# values (one per series, feature and point) per thread, two seconds of work
# or so, so that an interrupt is not kept waiting longer, and at least two
# tiles of series per thread, so that the work of each of a call's parallel
# regions stays large beside the cost of starting it. Blocks are no smaller:
# once a set takes more than one call, the whole feature matrix is allocated
# by R and filled block by block, and on a virtual machine the page faults of
# that matrix cost more (up to 40 % of a transform) than keeping a thread's
# rows in its core's cache saves (10 to 25 %).
block_rows <- function(len, num_features, n_threads) {
  row_work <- max(1, len) * max(1, num_features)
  per_thread <- max(block_min_rows, floor(block_work / row_work))
  block_threads(n_threads) * per_thread
}

block_work <- 1e10

# Two tiles of the module's 8 series.
block_min_rows <- 16

# Threads a block is shared among: 0 lets OpenMP choose, usually one per
# processor.
block_threads <- function(n_threads) {
  if (n_threads > 0L) {
    return(n_threads)
  }
  cores <- parallel::detectCores()
  if (is.na(cores)) 1L else cores
}
