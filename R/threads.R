# Around the stack: how many threads a call may use, from the argument, the
# option, the environment variable or the machine. It is resolved once per
# call, into the call's plan (call_plan(), below), and on a future worker
# once per block, as the block starts there (start_threads()); nothing
# below reads these sources or the machine's processors again. 0 is OpenMP's
# own count, read as the module's OpenMP runtime reads it, where the
# caller's value is read (requested_threads()): no layer below sees a 0.

# A forked child (of the parallel package, future's multicore) must stay on one
# thread: GNU OpenMP hangs in the first multi-threaded region of a child whose
# parent ran one, and the parent's region may come from any package, before
# velkor was even loaded. So the parallel package's own knowledge of being in
# a child it forked comes first; a different process id since velkor was
# loaded (.velkor_state$pid) catches other forks, which no parallel function
# made.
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
#' for the whole call, up to the machine's processors: a larger one is
#' capped at them (threads beyond them only wait for each other), with a
#' warning of class `velkor_warning_threads` the first time in a session;
#' 0 takes OpenMP's own count (the first value of `OMP_NUM_THREADS`, or
#' else every processor this process may run on). The count is settled once,
#' as the call starts, and every step of the call works within it.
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
#' during a call: a long call on series of 400 points or more (about half
#' a second or more on 8 threads) makes its features 64 groups at a time,
#' and the count is chosen again
#' between them, so that work which starts on the machine during the call
#' is seen: six busy programs starting 0.3 s into a call on 10,000 series
#' of length 500 left it at 1.0 to 1.45 times its one-thread time (a
#' second R session transforming at 8 threads: 1.6 to 2.0 times), where
#' a count fixed at 8 took 3.3 to 4 times. velkor also times each slice:
#' once one has
#' run slower per value than one thread would have, the next ones take
#' fewer threads, and the count climbs back, slice by slice, when they run
#' well again. The first long call for a given transform and length in a
#' session times a few groups on one thread for that comparison. The
#' slices have a price on a quiet machine: each is a call of the compiled
#' code of its own, copied into the result on one thread (10,000 x 500:
#' 2.8 to 4.1 s by default against 0.9 to 1.4 s at a fixed 8 threads on
#' the benchmark machine), so on a machine you have to yourself, set the
#' count for such calls. On shorter series that copy would cost
#' more than the call itself (40,000 series of 150 points: 10.2 s sliced,
#' 2.8 s in one piece), so their features are made in one piece, at the
#' count chosen as the call starts. A count you set,
#' such as `n_threads = 8`, is kept for the whole call, without slices.
#'
#' Calls on few values (under 16,384 series points) run on one thread, and
#' others on at most one thread per four series, since starting the threads
#' would cost more than their work.
#'
#' GNU OpenMP keeps the threads of a finished parallel region spinning for a
#' while before they sleep. R reads `OMP_WAIT_POLICY` when it starts, before
#' any package is loaded: with a fixed count on a machine shared with other
#' jobs, start R with `OMP_WAIT_POLICY=passive`, so that waiting threads
#' leave their cores to the other jobs.
#'
#' In a child process forked from R (as by the parallel package or future's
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
#' with a reference BLAS the ridge's Gram matrix and penalties, and the
#' streamed training, run on up to as many forked processes as the thread
#' count (on Linux and macOS), when the work is large enough to repay
#' starting them. Each step that may run apart is cut into parts of a fixed
#' size, added in a fixed order, so that a seeded fit is the same, bit for
#' bit, at every count and on every number of processes.
#'
#' @section What a model depends on:
#' A seeded fit depends on its data, its arguments and the BLAS and LAPACK
#' that R uses, and on nothing else: not on the machine's processors, the
#' thread count, the forked processes, the load, or whether it runs in the
#' session or on a future worker. The features themselves do not depend on
#' the BLAS either. The BLAS matters because its products and
#' factorisations round differently from one library to another, and because
#' the ridge solves its penalties one way on R's reference BLAS (a Cholesky
#' factorisation per penalty, from 1,000 series on, when there are more
#' features than series) and another way on an optimised one (one
#' eigendecomposition): the two ways agree to about 1e-11, not bit for bit.
#' So the same seeded model comes back, `identical()`, wherever the same R
#' and BLAS fit it.
#'
#' @param n_threads A count to check, as the functions that compute features
#'   take it: `NULL` (the option, the variable, then the machine), a
#'   non-negative whole number, or `"auto"`.
#' @param verbose If `TRUE`, print each source of the count in the order
#'   velkor reads them, and the result.
#' @returns `velkor_threads()`: the number of threads the next call would
#'   start with, an integer of at least 1. It is invisible when `verbose` is
#'   `TRUE`.
#' @examples
#' velkor_threads()
#' velkor_threads(verbose = TRUE)
#' velkor_threads(2)
#' @name velkor-threads
NULL

#' @rdname velkor-threads
#' @export
velkor_threads <- function(n_threads = NULL, verbose = FALSE) {
  plan <- call_plan(n_threads, "threads")
  if (!isTRUE(verbose)) {
    return(plan$threads)
  }
  cat(thread_report(n_threads, plan), sep = "\n")
  invisible(plan$threads)
}

# The count the caller set: the argument, then the option velkor.threads,
# then the environment variable VELKOR_NUM_THREADS, or NULL when none is or
# the first one set says "auto". The first source that is set wins and must
# hold a single non-negative whole number or "auto"; an empty environment
# variable counts as unset. 0 comes back as OpenMP's count (threads_of()).
requested_threads <- function(n_threads = NULL) {
  source <- thread_source(n_threads)
  if (is.null(source) || identical(source$value, "auto")) {
    return(NULL)
  }
  value <- source$value
  if (source$from == "variable") {
    value <- suppressWarnings(as.numeric(value))
  }
  value <- tryCatch(check_count(value, source$from, 0), error = function(e) {
    msg <- switch(source$from,
      argument = gettext("n_threads must be a single whole number of at least 0, or \"auto\".",
                         domain = "R-velkor"),
      option = gettext("The option velkor.threads must be a single whole number of at least 0, or \"auto\".",
                       domain = "R-velkor"),
      gettext("The environment variable VELKOR_NUM_THREADS must be a single whole number of at least 0, or \"auto\".",
              domain = "R-velkor"))
    signal_error(msg, "argument")
  })
  cap_threads(threads_of(value), source$from)
}

# A count beyond the machine's processors only adds threads that wait for
# each other (and forks, where a step forks one process per thread): it is
# capped at the processors, and the first time in a session that says so.
cap_threads <- function(n, from) {
  processors <- machine_processors()
  if (n <= processors) {
    return(n)
  }
  if (!isTRUE(.velkor_state$capped)) {
    .velkor_state$capped <- TRUE
    signal_warning(switch(from,
      argument = gettextf("n_threads asks for %d threads, more than the %d processors of this machine: velkor uses %d (said once per session).",
                          n, processors, processors, domain = "R-velkor"),
      option = gettextf("The option velkor.threads asks for %d threads, more than the %d processors of this machine: velkor uses %d (said once per session).",
                        n, processors, processors, domain = "R-velkor"),
      gettextf("VELKOR_NUM_THREADS asks for %d threads, more than the %d processors of this machine: velkor uses %d (said once per session).",
               n, processors, processors, domain = "R-velkor")),
      "threads")
  }
  processors
}

# The first source of a count that is set, as list(from, value): from says
# which source ("argument", "option" or "variable"); NULL when none is.
thread_source <- function(n_threads = NULL) {
  if (!is.null(n_threads)) {
    list(from = "argument", value = n_threads)
  } else if (!is.null(opt <- getOption("velkor.threads"))) {
    list(from = "option", value = opt)
  } else if (nzchar(env <- Sys.getenv("VELKOR_NUM_THREADS"))) {
    list(from = "variable", value = env)
  }
}

# What velkor_threads(verbose = TRUE) prints: each source of the count, in
# the order they are read, then the count that the plan made of them came to.
thread_report <- function(n_threads, plan) {
  n <- plan$threads
  shown <- function(value) {
    if (is.null(value) || (is.character(value) && !nzchar(value))) {
      gettext("not set", domain = "R-velkor")
    } else {
      paste(deparse(value), collapse = " ")
    }
  }
  source <- thread_source(n_threads)
  usable <- usable_cores()
  busy <- busy_elsewhere()
  # Worded apart: the catalogue tools read only the format of a gettextf().
  wait <- Sys.getenv("OMP_WAIT_POLICY")
  if (!nzchar(wait)) {
    wait <- gettext("not set (threads wait actively for a while)",
                    domain = "R-velkor")
  }
  openmp <- built_with_openmp()
  openmp <- if (is.na(openmp)) gettext("unknown", domain = "R-velkor")
            else if (openmp) gettext("yes", domain = "R-velkor")
            else gettext("no (always one thread)", domain = "R-velkor")
  result <- if (in_forked_child()) {
    sprintf(ngettext(n, "%d thread: this is a forked child process.",
                     "%d threads: this is a forked child process.",
                     domain = "R-velkor"), n)
  } else if (!is.null(plan$set)) {
    from <- if (identical(as.numeric(source$value), 0)) {
      gettext("0: OpenMP's count", domain = "R-velkor")
    } else {
      switch(source$from,
             argument = gettext("from n_threads", domain = "R-velkor"),
             option = gettext("from the option velkor.threads",
                              domain = "R-velkor"),
             gettext("from the environment variable VELKOR_NUM_THREADS",
                     domain = "R-velkor"))
    }
    sprintf(ngettext(n, "%d thread, fixed for the whole call (%s).",
                     "%d threads, fixed for the whole call (%s).",
                     domain = "R-velkor"), n, from)
  } else {
    sprintf(ngettext(n, "%d thread to start with; in a long call, the count is chosen again for each slice of feature groups.",
                     "%d threads to start with; in a long call, the count is chosen again for each slice of feature groups.",
                     domain = "R-velkor"), n)
  }
  c(gettextf("Argument n_threads: %s.", shown(n_threads),
             domain = "R-velkor"),
    gettextf("Option velkor.threads: %s.",
             shown(getOption("velkor.threads")), domain = "R-velkor"),
    gettextf("Environment variable VELKOR_NUM_THREADS: %s.",
             shown(Sys.getenv("VELKOR_NUM_THREADS")), domain = "R-velkor"),
    gettextf("Cores this process may use (parallelly::availableCores()): %d, by \"%s\".",
             usable[["usable"]], attr(usable, "by"), domain = "R-velkor"),
    gettextf("Tasks running in other processes (/proc/loadavg): %d, of %d processors.",
             busy, usable[["system"]], domain = "R-velkor"),
    gettextf("velkor was built with OpenMP: %s.", openmp,
             domain = "R-velkor"),
    gettextf("OpenMP's wait policy (OMP_WAIT_POLICY): %s.", wait,
             domain = "R-velkor"),
    gettextf("Result: %s", result, domain = "R-velkor"))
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

# The number of threads a count set by the caller stands for. 0 takes
# OpenMP's own count, as the runtime counts it when the module is handed a 0:
# the first value of OMP_NUM_THREADS, or else one thread per processor this
# process may run on.
threads_of <- function(n_threads) {
  if (n_threads > 0L) {
    return(as.integer(n_threads))
  }
  omp <- suppressWarnings(as.integer(sub(",.*", "",
                                         Sys.getenv("OMP_NUM_THREADS"))))
  if (!is.na(omp) && omp > 0L) {
    return(omp)
  }
  machine_processors("allowed")
}

# Where blocks run: the argument, then the option velkor.parallel, then
# "threads" (this process, on the module's threads). "future" needs the
# future package.
resolve_parallel <- function(parallel = NULL) {
  option <- is.null(parallel)
  if (option) {
    parallel <- getOption("velkor.parallel", "threads")
  }
  if (!is.character(parallel) || length(parallel) != 1L || is.na(parallel) ||
      !parallel %in% c("threads", "future")) {
    signal_error(if (option) {
      gettext("The option velkor.parallel must be \"threads\" or \"future\".",
              domain = "R-velkor")
    } else {
      gettext("parallel must be \"threads\" or \"future\".",
              domain = "R-velkor")
    }, "argument")
  }
  if (parallel == "future" && !requireNamespace("future", quietly = TRUE)) {
    signal_error(gettextf("%s = \"future\" needs the package future, which is not installed: install it with install.packages(\"future\").",
                          if (option) "velkor.parallel" else "parallel",
                          domain = "R-velkor"), "dependency")
  }
  parallel
}

# The plan of one call, resolved once where the call enters velkor: every
# layer below works within it and reads no option, variable or default
# again. A list of class velkor_plan:
#   * parallel: where blocks of rows run, "threads" or "future";
#   * set: the count the caller set (NULL for none, or "auto"), which is
#     what future workers are handed, each resolving its own default;
#   * threads: the count this process starts with;
#   * follows: whether the count follows the machine, chosen again between
#     slices of groups of a long call (pilot.R);
#   * most: the most threads the call may climb to;
#   * cores: when the count follows the machine, the cores this process may
#     use and the machine's processors (usable_cores()), as read once when
#     the call started, for the pilot that chooses the count again;
#   * forks: the most forked processes the call may run at once (1: none).
#     Each step that could fork decides from its size whether doing so pays
#     (plan_forks()).
# A call too small for more than one thread (small = TRUE: its caller knows
# its size) starts from one thread, or the count set, without reading the
# machine's cores and load, which cost more than its work; it forks nothing.
# A count set reads neither either, beyond the processors it is capped at.
call_plan <- function(n_threads = NULL, parallel = NULL, small = FALSE) {
  parallel <- resolve_parallel(parallel)
  set <- requested_threads(n_threads)
  if (small && parallel == "threads") {
    threads <- if (is.null(set)) 1L else set
    return(structure(list(parallel = parallel, set = set, threads = threads,
                          follows = is.null(set), most = threads, forks = 1L),
                     class = "velkor_plan"))
  }
  forked <- in_forked_child()
  cores <- if (is.null(set) && !forked) usable_cores()
  threads <- start_threads(set, forked, cores)
  follows <- is.null(set) && !forked && parallel == "threads"
  can_fork <- parallel == "threads" && !forked &&
    .Platform$OS.type == "unix"
  structure(list(parallel = parallel, set = set, threads = threads,
                 follows = follows,
                 most = if (follows) max(1L, as.integer(cores[["usable"]]))
                        else threads,
                 cores = if (follows) cores,
                 forks = if (can_fork) threads else 1L),
            class = "velkor_plan")
}

# The count a process starts its work with, given set, the count the caller
# set (NULL: none): one thread in a forked child (see in_forked_child()),
# else set, else this machine's default, from the cores usable_cores()
# counts (read here if not given). A call's plan takes it (call_plan()), and
# so does a block on a future worker, there, once as the block starts
# (future_block()): the worker is a process of its own, whose cores and load
# the caller cannot see, and future limits its default to one thread on
# multisession and cluster workers (multicore workers are forks).
start_threads <- function(set, forked = in_forked_child(), cores = NULL) {
  if (forked) {
    1L
  } else if (is.null(set)) {
    default_threads(if (is.null(cores)) usable_cores() else cores)
  } else {
    set
  }
}

# The plan of work that runs inside one forked worker: one thread, no forks.
single_plan <- function() {
  structure(list(parallel = "threads", set = 1L, threads = 1L,
                 follows = FALSE, most = 1L, forks = 1L),
            class = "velkor_plan")
}

# The forked processes a step of `jobs` parallel jobs uses: none (1) unless
# the step is worth forking for (`worth`, its size against the break-even
# that its owner measured), else as many as the plan allows and it has jobs.
plan_forks <- function(plan, jobs, worth) {
  if (!isTRUE(worth)) 1L else as.integer(max(1L, min(plan$forks, jobs)))
}
