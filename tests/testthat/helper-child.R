# Runs `fun` in a fresh R process that loads the same velkor as the tests.
# The child inherits the environment (sanitizer settings included) plus `env`;
# a crash, a hang past `timeout` seconds or an error in the child becomes an
# error here, so it fails the calling test instead of the test run. The error
# carries the start of the child's stderr, where a crash report begins.
# Processes the child forked (mclapply) go with it, even when they hang.
run_in_child <- function(fun, args = list(), env = character(), timeout = 120) {
  testthat::skip_if_not_installed("callr")
  err <- tempfile()
  on.exit(unlink(err))
  tryCatch(
    callr::r(fun, args = args, env = env, timeout = timeout,
             libpath = .libPaths(), stderr = err, cleanup_tree = TRUE),
    error = function(e) {
      lines <- if (file.exists(err)) utils::head(readLines(err), 25) else ""
      stop(conditionMessage(e), "\nChild stderr:\n",
           paste(lines, collapse = "\n"), call. = FALSE)
    })
}

# A feature set touching every kernel, both padding modes and several
# dilations (one group per kernel: each group is a parallel region), with 3
# biases per group drawn around the series values.
thread_fixture <- function(nrow = 23L, ncol = 60L, seed = 7L) {
  set.seed(seed)
  n_groups <- 84L
  list(
    X = matrix(rnorm(nrow * ncol), nrow, ncol),
    kernel_ids = 0:83,
    dilations = rep(c(1L, 2L, 3L, 6L, 7L), length.out = n_groups),
    padding_flags = rep(0:1, length.out = n_groups),
    bias_offsets = as.integer(seq(0L, 3L * n_groups, by = 3L)),
    biases = rnorm(3L * n_groups, sd = 2)
  )
}
