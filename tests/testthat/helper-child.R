# Runs `fun` in a fresh R process that loads the same velkor as the tests,
# and returns its value. The child inherits the environment (sanitizer
# settings included) plus `env` (a named character vector); a crash, a hang
# past `timeout` seconds or an error in the child becomes an error here, so
# it fails the calling test instead of the test run. The error carries the
# start of the child's stderr, where a crash report begins. As with callr,
# fun runs with the global environment as its own.
#
# The child is started with system2(), not callr: processx, under callr,
# puts its own handler of SIGCHLD in place of the parallel package's and
# does not pass the signal on, so every process the test session forks
# afterwards (mcparallel(), velkor's workers) is never reaped, and the
# session's exit waits ten seconds for them and ends with "Error while
# shutting down parallel: unable to terminate some child processes".
run_in_child <- function(fun, args = list(), env = character(), timeout = 120) {
  io <- tempfile("child-")
  dir.create(io)
  on.exit(unlink(io, recursive = TRUE))
  environment(fun) <- globalenv()
  call <- file.path(io, "call.rds")
  result <- file.path(io, "result.rds")
  err <- file.path(io, "stderr")
  saveRDS(list(fun = fun, args = args, libs = .libPaths()), call)
  code <- sprintf(paste0(
    "x <- readRDS(%s); .libPaths(x$libs); ",
    "r <- tryCatch(list(value = do.call(x$fun, x$args)), ",
    "error = function(e) list(error = conditionMessage(e))); ",
    "saveRDS(r, %s)"), deparse(call), deparse(result))
  status <- suppressWarnings(system2(
    file.path(R.home("bin"), "Rscript"), c("-e", shQuote(code)),
    env = if (length(env)) paste0(names(env), "=", shQuote(env)),
    stdout = FALSE, stderr = err, timeout = timeout))
  fail <- function(why) {
    lines <- if (file.exists(err)) utils::head(readLines(err), 25) else ""
    stop(why, "\nChild stderr:\n", paste(lines, collapse = "\n"),
         call. = FALSE)
  }
  if (!file.exists(result)) {
    fail(if (identical(status, 124L)) {
      sprintf("The child process timed out after %s s.", timeout)
    } else {
      sprintf("The child process ended with status %s and no result.",
              status)
    })
  }
  r <- readRDS(result)
  if (!is.null(r$error)) {
    fail(paste("Error in the child process:", r$error))
  }
  r$value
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
