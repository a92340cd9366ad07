# Noisy sine waves of two shapes, one series per row, labelled by shape: small
# enough for every test, separable enough for the classifier.
wave_series <- function(n = 7, len = 40, seed = 1) {
  set.seed(seed)
  y <- factor(rep_len(c("slow", "fast"), n), levels = c("slow", "fast"))
  t <- seq(0, 2 * pi, length.out = len)
  freq <- ifelse(y == "slow", 1, 3)
  x <- t(vapply(freq, function(f) sin(f * t), numeric(len))) +
    matrix(rnorm(n * len, sd = 0.3), n)
  rownames(x) <- sprintf("s%d", seq_len(n))
  list(x = x, y = y)
}

# The input forms that hold the cases of x: a matrix also as a data frame, a
# list of rows and a one-channel array; an array [case, channel, time] also
# as a list of channels x time matrices; a list as itself. Case names go
# along in each.
input_forms <- function(x) {
  if (is.list(x)) {
    return(list(list = x))
  }
  cases <- function(one) {
    stats::setNames(lapply(seq_len(dim(x)[1L]), one), dimnames(x)[[1L]])
  }
  if (length(dim(x)) == 3L) {
    return(list(array = x, list = cases(function(i) x[i, , ])))
  }
  list(matrix = x,
       data_frame = as.data.frame(x),
       list = cases(function(i) x[i, ]),
       array = array(x, c(nrow(x), 1L, ncol(x)),
                     dimnames = list(rownames(x), NULL, NULL)))
}

# Runs one transform through every path and demands the same features, bit
# for bit, from each: every input form of x, whole and in blocks of each of
# rows_per_block rows, on 1, 2 and 3 threads, and in blocks on a sequential
# future plan when future is installed. `want` defaults to the one-thread
# transform of x as given. Returns `want`.
expect_transform_paths <- function(fit, x, want = NULL, rows_per_block = 2L) {
  if (is.null(want)) {
    want <- minirocket_transform(fit, x, n_threads = 1)
  }
  # The internal paths give the bare features; minirocket_transform() marks
  # them with the transform that made them.
  attr(want, "velkor_transform") <- NULL
  # Three threads asked for are three granted, with no cap, on any machine.
  local_processors(4)
  has_future <- requireNamespace("future", quietly = TRUE)
  if (has_future) {
    with(future::plan(future::sequential), local = TRUE)
  }
  forms <- input_forms(x)
  for (form in names(forms)) {
    input <- forms[[form]]
    for (n_threads in list(1L, 2L, 3L, "auto")) {
      expect_identical(minirocket_transform(fit, input, n_threads = n_threads),
                       made_by(want, fit),
                       label = sprintf("%s, n_threads = %s", form, n_threads))
      for (rows in rows_per_block) {
        expect_identical(
          map_with_plan(fit, input, n_threads = n_threads,
                                rows_per_block = rows),
          want, label = sprintf("%s, rows_per_block = %d, n_threads = %s",
                                form, rows, n_threads))
      }
    }
    # A count that follows the machine makes a large call's features a slice
    # of groups at a time, on counts that change between slices.
    object <- velkor:::with_channel_plan(fit)
    # On two free cores, the slices' counts change between the probe's one
    # thread and two.
    sliced <- testthat::with_mocked_bindings(
      velkor:::piloted_block(
        velkor:::as_series(input, "x", velkor:::missing_rule(fit)), object,
        velkor:::work_slices(object, 1e9, 1),
        velkor:::new_thread_pilot("paths", list(most = 2L, cores = NULL))),
      default_threads = function(...) 2L, .package = "velkor")
    expect_identical(sliced, want,
                     label = sprintf("%s, a slice of groups at a time", form))
    if (has_future) {
      expect_identical(
        map_with_plan(fit, input, n_threads = 1, parallel = "future",
                              rows_per_block = rows_per_block[1L]),
        want, label = sprintf("%s on a sequential future plan", form))
    }
  }
  invisible(made_by(want, fit))
}

# Clears velkor's thread settings (option and variable) and caps the cores
# the default may use at mc_cores, for the rest of the calling test; all of
# it is restored when the test ends.
local_unset_threads <- function(mc_cores, env = parent.frame()) {
  old_opt <- options(velkor.threads = NULL, mc.cores = mc_cores)
  old_env <- Sys.getenv("VELKOR_NUM_THREADS", unset = NA)
  Sys.unsetenv("VELKOR_NUM_THREADS")
  restore <- function() {
    options(old_opt)
    if (is.na(old_env)) Sys.unsetenv("VELKOR_NUM_THREADS")
    else Sys.setenv(VELKOR_NUM_THREADS = old_env)
  }
  # The call holds the function itself, so nothing is added to env.
  do.call(on.exit, list(as.call(list(restore)), add = TRUE), envir = env)
  invisible()
}

# The features of x (or what fun makes of them) through the internal map,
# with the plan a call given n_threads and parallel would make.
# Features as minirocket_transform() gives them: marked with the transform
# that made them.
made_by <- function(features, fit) {
  attr(features, "velkor_transform") <- velkor:::transform_id(fit)
  features
}

# Features as a plain matrix, as the frameworks hand them on: no dimnames
# and no mark of the transform that made them.
bare <- function(features) {
  attr(features, "velkor_transform") <- NULL
  unname(features)
}

# A model less the call that made it, for comparing the models of two
# calls that should fit the same one.
without_call <- function(model) {
  model$call <- NULL
  model
}

map_with_plan <- function(object, x, ..., n_threads = NULL, parallel = NULL) {
  velkor:::map_features(object, x, velkor:::call_plan(n_threads, parallel),
                        ...)
}

# Replaces the velkor function `name` by `value` until the calling test
# ends.
local_velkor_binding <- function(name, value, env = parent.frame()) {
  do.call(testthat::local_mocked_bindings,
          c(stats::setNames(list(value), name),
            list(.package = "velkor", .env = env)))
}

# The machine as one of n processors until the calling test ends, whatever
# machine runs the test: the cores the process may use are capped at them
# too. The counts that follow the machine's (caps, defaults, the pilot's
# ceiling) can then be tested as fixed numbers.
local_processors <- function(n, env = parent.frame()) {
  n <- as.integer(n)
  local_velkor_binding("machine_processors", function(which = "system") {
    if (!identical(which, "usable")) {
      return(n)
    }
    cores <- getOption("mc.cores")
    if (is.null(cores)) c(system = n) else c(mc.cores = as.integer(cores))
  }, env = env)
}

# Makes the first pass of a streamed fit, and its minibatches, run on
# `forks` forked workers (1: none) until the calling test ends, whatever the
# size of the set and the plan's count.
local_stream_forks <- function(forks, env = parent.frame()) {
  local_velkor_binding("count_forks", function(...) as.integer(forks),
                       env = env)
}

# Makes every step that may fork do so whenever its plan allows, whatever
# its size, until the calling test ends: the steps' break-even points keep
# the small sets of the tests in the session otherwise.
local_forks_always <- function(env = parent.frame()) {
  local_velkor_binding("plan_forks", function(plan, jobs, worth) {
    as.integer(max(1L, min(plan$forks, jobs)))
  }, env = env)
}
