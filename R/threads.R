# Around the stack: how many threads a call uses. One resolver (argument,
# option, environment variable, then a default from the machine), one
# throttle for calls too small to share, and one meaning of 0 (OpenMP's own
# default), for every layer that needs a count.

# Process id of the R session that loaded velkor, a second sign of a fork
# (below) for children that no parallel function made.
.velkor_state <- new.env(parent = emptyenv())

.onLoad <- function(libname, pkgname) {
  .velkor_state$pid <- Sys.getpid()
  register_frameworks()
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
#' count. `velkor_threads()` tells the count the next call would start with,
#' and with `verbose = TRUE` why.
#'
#' @section Threads:
#' The number of threads is taken from the first of these that is set: the
#' `n_threads` argument, the option `velkor.threads`, the environment
#' variable `VELKOR_NUM_THREADS`. Whatever its source, it must be a single
#' non-negative whole number or `"auto"`. A count you give is used as it is,
#' for the whole call; 0 leaves the choice to OpenMP (its `OMP_NUM_THREADS`,
#' or every processor).
#'
#' When none is set, or the first one set says `"auto"`, the count follows
#' the machine. It starts from the cores this R process may use, as
#' [parallelly::availableCores()] counts them (CPU quotas of containers,
#' allocations of batch schedulers, the `mc.cores` option, and so on), less
#' the processors that other programs keep busy (on Linux, from the runnable
#' tasks counted in `/proc/loadavg`), and at least 1. Each call waits many
#' times for its slowest thread, so a thread that shares its core with
#' another program slows the whole call: on a busy machine fewer threads are
#' faster than one per processor. The count also follows the machine
#' during a call: a long call (about half a second or more on 8 threads)
#' makes its features 64 groups at a time, and the count is chosen again
#' between them, so that work which starts on the machine during the call
#' is seen: six busy programs starting 0.3 s into a call on 10,000 series
#' of length 500 left it at 0.63 times its one-thread time, where a count
#' chosen once took 3.3 times. velkor also times each slice: once one has
#' run slower per value than one thread would have, the next ones take
#' fewer threads, and the count climbs back, slice by slice, when they run
#' well again. The first long call for a given transform and length in a
#' session times a few groups on one thread for that comparison. On a
#' quiet machine the slices cost about a tenth of the call: each is copied
#' into the result on one thread. A count you set, such as
#' `n_threads = 8`, is kept for the whole call, without slices.
#'
#' Calls on few values (under 32768 series points) run on one thread, since
#' starting the threads would cost more than their work.
#'
#' GNU OpenMP keeps the threads of a finished parallel region spinning for a
#' while before they sleep. R reads `OMP_WAIT_POLICY` when it starts, before
#' any package is loaded: with a fixed count on a machine shared with other
#' jobs, start R with `OMP_WAIT_POLICY=passive`, so that waiting threads
#' leave their cores to the other jobs.
#'
#' In a child process forked from R (as by [parallel::mclapply()] or future's
#' multicore plan), one thread is used whatever the setting, because the GNU
#' OpenMP runtime hangs a forked child that starts a parallel region after
#' its parent ran one.
#'
#' With `parallel = "future"`, each worker uses the count set in the calling
#' session (argument, option or environment variable) or, if none is set,
#' its own default there, chosen again for each block, which future limits
#' to one thread on its multisession and cluster workers so that workers
#' sharing a machine do not each claim all of it.
#'
#' The linear models' matrix products run in R's BLAS, on the threads the
#' BLAS uses (one with the reference BLAS), whatever `n_threads` says; but
#' with a reference BLAS the ridge's Gram matrix is computed on as many
#' forked processes as the thread count (on Linux and macOS).
#'
#' @param n_threads A count to check, as the functions that compute features
#'   take it: `NULL` (the option, the variable, then the machine), a
#'   non-negative whole number, or `"auto"`.
#' @param verbose If `TRUE`, print each source of the count in the order
#'   velkor reads them, and the result.
#' @returns `velkor_threads()`: the number of threads the next call would
#'   start with, an integer (0 hands the choice to OpenMP). It is invisible
#'   when `verbose` is `TRUE`.
#' @examples
#' velkor_threads()
#' velkor_threads(verbose = TRUE)
#' velkor_threads(2)
#' @name velkor-threads
NULL

#' @rdname velkor-threads
#' @export
velkor_threads <- function(n_threads = NULL, verbose = FALSE) {
  n <- resolve_threads(n_threads)
  if (!isTRUE(verbose)) {
    return(n)
  }
  cat(thread_report(n_threads, n), sep = "\n")
  invisible(n)
}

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
# then the environment variable VELKOR_NUM_THREADS, or NULL when none is or
# the first one set says "auto". The first source that is set wins and must
# hold a single non-negative whole number or "auto"; an empty environment
# variable counts as unset.
requested_threads <- function(n_threads = NULL) {
  source <- thread_source(n_threads)
  if (is.null(source) || identical(source$value, "auto")) {
    return(NULL)
  }
  value <- source$value
  if (is.character(value) && length(value) == 1L && !is.na(value) &&
      source$what == "La variable de entorno VELKOR_NUM_THREADS") {
    value <- suppressWarnings(as.numeric(value))
  }
  tryCatch(check_count(value, source$what, 0), error = function(e) {
    stop(source$what, " debe ser un \u00fanico n\u00famero entero mayor o ",
         "igual que 0, o \"auto\".", call. = FALSE)
  })
}

# The first source of a count that is set, as list(what, value), what
# naming it in messages; NULL when none is.
thread_source <- function(n_threads = NULL) {
  if (!is.null(n_threads)) {
    list(what = "n_threads", value = n_threads)
  } else if (!is.null(opt <- getOption("velkor.threads"))) {
    list(what = "La opci\u00f3n velkor.threads", value = opt)
  } else if (nzchar(env <- Sys.getenv("VELKOR_NUM_THREADS"))) {
    list(what = "La variable de entorno VELKOR_NUM_THREADS", value = env)
  }
}

# Whether a call's count follows the machine, slice by slice (see
# piloted_block()): when no count is set, or the first one set says "auto",
# and not in a forked child. A count chosen once, as the call starts,
# collapses when other programs start during the call: each of its
# thousands of parallel regions then waits for a thread that shares its core
# (bench/transform.R, LATE=loops: 3.3 times the one-thread time).
follows_machine <- function(n_threads = NULL) {
  source <- thread_source(n_threads)
  (is.null(source) || identical(source$value, "auto")) && !in_forked_child()
}

# What velkor_threads(verbose = TRUE) prints: each source of the count, in
# the order they are read, then the count n it came to.
thread_report <- function(n_threads, n) {
  shown <- function(value) {
    if (is.null(value) || (is.character(value) && !nzchar(value))) {
      "sin fijar"
    } else {
      paste(deparse(value), collapse = " ")
    }
  }
  source <- thread_source(n_threads)
  cores <- parallelly::availableCores()
  busy <- busy_elsewhere()
  system <- parallelly::availableCores(methods = "system")
  wait <- Sys.getenv("OMP_WAIT_POLICY")
  openmp <- built_with_openmp()
  result <- if (in_forked_child()) {
    sprintf("%d hilo: este es un proceso hijo bifurcado.", n)
  } else if (!is.null(requested_threads(n_threads))) {
    sprintf("%d %s, fijo durante toda la llamada (%s).",
            threads_of(n), if (threads_of(n) == 1L) "hilo" else "hilos",
            if (n == 0L) "0: el n\u00famero de OpenMP"
            else paste("de", tolower_first(source$what)))
  } else {
    sprintf(paste("%d %s al empezar; en una llamada larga, el n\u00famero se",
                  "elige de nuevo para cada tramo de grupos de caracter\u00edsticas."),
            n, if (n == 1L) "hilo" else "hilos")
  }
  c(sprintf("Argumento n_threads: %s.", shown(n_threads)),
    sprintf("Opci\u00f3n velkor.threads: %s.",
            shown(getOption("velkor.threads"))),
    sprintf("Variable de entorno VELKOR_NUM_THREADS: %s.",
            shown(Sys.getenv("VELKOR_NUM_THREADS"))),
    sprintf(paste("N\u00facleos que este proceso puede usar",
                  "(parallelly::availableCores()): %d, por \"%s\"."),
            cores, names(cores)[1L]),
    sprintf(paste("Tareas en ejecuci\u00f3n en otros procesos",
                  "(/proc/loadavg): %d, de %d procesadores."), busy, system),
    sprintf("velkor se compil\u00f3 con OpenMP: %s.",
            if (is.na(openmp)) "no se sabe" else if (openmp) "s\u00ed"
            else "no (un solo hilo siempre)"),
    sprintf("Pol\u00edtica de espera de OpenMP (OMP_WAIT_POLICY): %s.",
            if (nzchar(wait)) wait
            else "sin fijar (los hilos esperan activos un tiempo)"),
    sprintf("Resultado: %s", result))
}

tolower_first <- function(x) {
  paste0(tolower(substring(x, 1, 1)), substring(x, 2))
}

# Whether the installed module was built with OpenMP, as the installation
# recorded it (its OpenMP flags, in a file that src/Makevars writes next to
# the module); NA when there is no record, as under pkgload.
built_with_openmp <- function() {
  record <- file.path(system.file("libs", package = "velkor"),
                      .Platform$r_arch, "openmp")
  if (!file.exists(record)) {
    return(NA)
  }
  any(nzchar(trimws(readLines(record, warn = FALSE))))
}

# The cores this process may use, less those that other programs are running
# on right now, and at least 1. The cores are counted once by a caller that
# asks many times (reading them costs a millisecond or so).
default_threads <- function(cores = usable_cores()) {
  free <- cores[["system"]] - busy_elsewhere()
  as.integer(max(1L, min(cores[["usable"]], free)))
}

usable_cores <- function() {
  c(usable = parallelly::availableCores()[[1L]],
    system = parallelly::availableCores(methods = "system")[[1L]])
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

# The count of a call that follows the machine, slice by slice (see
# piloted_block()). count() gives the next slice's count: the cores free
# (default_threads()), the fewest of the last three readings, one per slice,
# since one reading now and then catches other programs' threads between
# two steps of theirs and calls them idle; and within a cap that the
# slices' own timings set. record(n, values, seconds) takes a slice's time
# at n threads for values pooled values:
# - a slice slower per value than one thread was puts the cap near the
#   threads it was worth, n times its speed-up, and below n;
# - a slice that ran well doubles the cap, up to the cores;
# - at a cap of 1, two threads are tried again after a wait of slices that
#   doubles with each failed try.
# One thread's time per value is the latest slice at one thread, first that
# of the probe (probe(): the first slice, a few groups, when the session has
# no time for this key yet; the key names the transform and the length).
new_thread_pilot <- function(key, free = NULL) {
  cores <- usable_cores()
  if (is.null(free)) {
    free <- function() default_threads(cores)
  }
  most <- max(1L, as.integer(cores[["usable"]]))
  cap <- most
  one <- .velkor_state$one_thread[[key]]
  wait <- 1L
  waited <- 0L
  seen <- integer()
  count <- function() {
    if (is.null(one)) {
      return(1L)
    }
    seen <<- c(utils::tail(seen, 2L), free())
    min(cap, seen)
  }
  record <- function(n, values, seconds) {
    rate <- seconds / max(1, values)
    if (n <= 1L) {
      one <<- rate
      .velkor_state$one_thread[[key]] <- rate
      if (cap == 1L && (waited <<- waited + 1L) >= wait) {
        cap <<- 2L
        waited <<- 0L
      }
    } else if (rate > one) {
      if (cap == 2L) wait <<- min(2L * wait, 64L)
      cap <<- as.integer(max(1, min(n - 1, floor(n * one / rate))))
    } else {
      if (n == 2L) wait <<- 1L
      cap <<- min(most, 2L * cap)
    }
    invisible()
  }
  list(count = count, record = record, probe = function() is.null(one),
       cap = function() cap)
}

# Groups in the probe slice of a pilot.
probe_groups <- 4L

# The most threads a count that follows the machine may take: the cores
# this process may use.
most_threads <- function() {
  max(1L, as.integer(parallelly::availableCores()))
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
