# Threads against plan(multicore) for the transform and for predict(): 9000
# random walks of length 300 at 9,996 features, this process on one and two
# threads, and two forked future workers (plan(multicore)) of one thread
# each. The transform brings every feature back from the workers; predict()
# brings back only the classes. Runs are interleaved, reps of each, and the
# medians printed; results are checked identical to the one-thread ones.
#
#   R_LIBS=<library with velkor> Rscript bench/multicore.R [reps]
suppressPackageStartupMessages({
  library(velkor)
  library(future)
})
args <- commandArgs(trailingOnly = TRUE)
reps <- if (length(args)) as.integer(args[1]) else 3L

set.seed(1)
n <- 9000L
x <- t(apply(matrix(rnorm(n * 300), n), 1, cumsum))
y <- factor(rep(c("a", "b", "c"), length.out = 200))
model <- minirocket_classifier(x[1:200, ], y, seed = 1, n_threads = 2)
fit <- model$transform

setups <- list(
  list(name = "threads, 1", plan = sequential, threads = 1L,
       parallel = "threads"),
  list(name = "threads, 2", plan = sequential, threads = 2L,
       parallel = "threads"),
  list(name = "multicore, 2 workers x 1 thread", plan = multicore,
       threads = 1L, parallel = "future"))

run <- function(setup, what) {
  if (identical(setup$parallel, "future")) {
    plan(setup$plan, workers = 2L)
  } else {
    plan(sequential)
  }
  t0 <- proc.time()[["elapsed"]]
  out <- if (what == "transform") {
    minirocket_transform(fit, x, n_threads = setup$threads,
                         parallel = setup$parallel)
  } else {
    predict(model, x, n_threads = setup$threads, parallel = setup$parallel)
  }
  list(seconds = proc.time()[["elapsed"]] - t0, out = out)
}

times <- array(NA_real_, c(length(setups), 2L, reps),
               dimnames = list(vapply(setups, `[[`, "", "name"),
                               c("transform", "predict"), NULL))
ref <- list()
for (r in seq_len(reps)) {
  for (i in seq_along(setups)) {
    for (what in c("transform", "predict")) {
      got <- run(setups[[i]], what)
      if (is.null(ref[[what]])) ref[[what]] <- got$out
      stopifnot(identical(got$out, ref[[what]]))
      times[i, what, r] <- got$seconds
    }
  }
}
plan(sequential)
cat(sprintf("%d x 300, %d features, median of %d (s):\n", n,
            fit$num_features, reps))
print(round(apply(times, c(1, 2), stats::median), 2))
if (!is.null(warnings())) print(warnings())
