# Around the stack: the machine, as the thread count reads it. Its
# processors, read in one place (machine_processors()); the cores this
# process may use less those that other programs keep busy
# (default_threads()); and the pilot that chooses the count again between
# slices of groups of a long call (new_thread_pilot()).

# Groups in the probe slice of a pilot.
probe_groups <- 4L

# The cores this process may use, less those that other programs are running
# on right now, and at least 1. The cores are counted once by a caller that
# asks many times (reading them costs a millisecond or so).
default_threads <- function(cores = usable_cores()) {
  free <- cores[["system"]] - busy_elsewhere()
  as.integer(max(1L, min(cores[["usable"]], free)))
}

# The machine's processors, as parallelly counts them: the one place velkor
# asks, so that a test can give the machine any count. which:
#   * "system": every processor of the machine, whatever this process may
#     use of them (a count set is capped at them);
#   * "allowed": those this process may run on (its CPU affinity, where the
#     system has one), which OpenMP takes for its own count (n_threads = 0);
#   * "usable": the cores this process may use, as parallelly::availableCores()
#     counts them (the affinity, CPU quotas, mc.cores, a scheduler's
#     allocation...), named by the rule that set them.
# The first two are read once per session (parallelly takes from a tenth of a
# millisecond to a few, a share of a small prediction; OpenMP too reads the
# affinity once, as it starts), and again only when the option or variable
# by which parallelly lets a user set the machine's count changes; the
# usable cores at every call that follows the machine, since options and
# the environment set them.
machine_processors <- function(which = "system") {
  if (identical(which, "usable")) {
    return(parallelly::availableCores()[1L])
  }
  key <- paste(getOption("parallelly.availableCores.system", ""),
               Sys.getenv("R_PARALLELLY_AVAILABLECORES_SYSTEM"))
  if (!identical(.velkor_state$processors_key, key)) {
    .velkor_state$processors <- list()
    .velkor_state$processors_key <- key
  }
  n <- .velkor_state$processors[[which]]
  if (is.null(n)) {
    n <- if (identical(which, "allowed")) {
      allowed <- parallelly::availableCores(methods = "/proc/self/status",
                                            which = "all", na.rm = FALSE)
      min(machine_processors(), as.integer(allowed[[1L]]), na.rm = TRUE)
    } else {
      cores <- parallelly::availableCores(methods = "system")[[1L]]
      if (is.na(cores)) 1L else as.integer(cores)
    }
    .velkor_state$processors[[which]] <- n
  }
  n
}

# The cores this process may use (never more than the machine's) and the
# machine's processors; the rule that set the first in the attribute "by".
usable_cores <- function() {
  system <- machine_processors()
  usable <- machine_processors("usable")
  structure(c(usable = min(system, as.integer(usable[[1L]])), system = system),
            by = names(usable)[1L])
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
# of the probe (the first slice, a few groups, on one thread, when the
# session has no time for this key yet; the key names the transform and the
# length). plan: the call's plan, whose cores (usable_cores(), read as the
# call started) bound the count.
new_thread_pilot <- function(key, plan) {
  cores <- plan$cores
  most <- plan$most
  cap <- most
  one <- .velkor_state$pilot_rates[[key]]
  wait <- 1L
  waited <- 0L
  seen <- integer()
  count <- function() {
    if (is.null(one)) {
      return(1L)
    }
    seen <<- c(utils::tail(seen, 2L), default_threads(cores))
    min(cap, seen)
  }
  record <- function(n, values, seconds) {
    rate <- seconds / max(1, values)
    if (n <= 1L) {
      one <<- rate
      .velkor_state$pilot_rates[[key]] <- rate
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
  list(count = count, record = record)
}

