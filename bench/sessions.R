# What the benchmarks that compare builds share, sourced by them: one
# persistent callr session per library, each with velkor loaded from it,
# and the data and fit those sessions hold. The data are random walks with a
# fixed seed, the same in every session, and the fit is made once (in the
# first session) and handed to every build, so that every build does the
# same work.

library_sessions <- function(libs) {
  lapply(libs, function(lib) {
    s <- callr::r_session$new(callr::r_session_options(
      libpath = c(lib, .libPaths())))
    s$run(function() {
      suppressPackageStartupMessages(library(velkor))
      NULL
    })
    s
  })
}

make_data <- function(nrow, len) {
  set.seed(1)
  .GlobalEnv$X <- t(apply(matrix(rnorm(nrow * len), nrow), 1, cumsum))
  invisible(NULL)
}
fit_data <- function() {
  minirocket_fit(X[seq_len(min(nrow(X), 200)), , drop = FALSE],
                 num_features = 10000, seed = 1)
}
set_fit <- function(fit) {
  .GlobalEnv$fit <- fit
  invisible(NULL)
}
