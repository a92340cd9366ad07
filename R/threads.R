# Around the stack: how many threads a call uses. One resolver (argument,
# option, environment variable, then a default from the machine), one
# throttle for calls too small to share, and one meaning of 0 (OpenMP's own
# default), for every layer that needs a count.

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

#' Threads in velkor
#'
#' Every function that computes features takes `n_threads`; the features,
#' and so every fit and prediction, are the same bit for bit whatever the
#' count.
#'
#' @section Threads:
#' The number of threads is taken from the first of these that is set: the
#' `n_threads` argument, the option `velkor.threads`, the environment
#' variable `VELKOR_NUM_THREADS`. Whatever its source, it must be a single
#' non-negative whole number. A count you give is used as it is; 0 leaves the
#' choice to OpenMP (its `OMP_NUM_THREADS`, or every processor).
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
#' Calls on few values (under 32768 series points) run on one thread, since
#' starting the threads would cost more than their work.
#'
#' In a child process forked from R (as by [parallel::mclapply()] or future's
#' multicore plan), one thread is used whatever the setting, because the GNU
#' OpenMP runtime hangs a forked child that starts a parallel region after
#' its parent ran one.
#'
#' With `parallel = "future"`, each worker uses the count set in the calling
#' session (argument, option or environment variable) or, if none is set,
#' its own default there, which future limits to one thread on its
#' multisession and cluster workers so that workers sharing a machine do not
#' each claim all of it.
#'
#' The linear models' matrix products run in R's BLAS, on the threads the
#' BLAS uses (one with the reference BLAS), whatever `n_threads` says; but
#' with a reference BLAS the ridge's Gram matrix is computed on as many
#' forked processes as the thread count (on Linux and macOS).
#' @name velkor-threads
NULL

# Resolves the thread count for the module: the count the caller set (see
# requested_threads()), else default_threads(); one in a forked child.
resolve_threads <- function(n_threads = NULL) {
  forked <- in_forked_child()
  n <- requested_threads(n_threads)
  if (forked) 1L else if (is.null(n)) default_threads() else n
}

# The count a call hands to where its blocks run: resolved here, or for
# future workers only what the caller set (NULL if nothing), since a worker
# resolves its own default from the cores it may use there.
handed_threads <- function(n_threads, on_worker = FALSE) {
  if (on_worker) requested_threads(n_threads) else resolve_threads(n_threads)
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

# Each group of a module call is its own parallel region, whose start and
# join cost more than a small call's work (tens of microseconds when the
# machine is quiet, milliseconds when it is loaded): calls on fewer values
# than this run on the calling thread. The features are the same.
min_parallel_values <- 32768

call_threads <- function(n_threads, rows, len) {
  if (as.double(rows) * len < min_parallel_values) 1L else n_threads
}

# The number of threads a resolved count stands for. 0 hands the choice to
# OpenMP, which takes the first value of OMP_NUM_THREADS or else one thread
# per processor.
threads_of <- function(n_threads) {
  if (n_threads > 0L) {
    return(n_threads)
  }
  omp <- suppressWarnings(as.integer(sub(",.*", "",
                                         Sys.getenv("OMP_NUM_THREADS"))))
  if (!is.na(omp) && omp > 0L) {
    return(omp)
  }
  cores <- parallelly::availableCores(methods = "system")
  if (is.na(cores)) 1L else as.integer(cores)
}
