# The transform of 10000 series of length 500 at 9,996 features, three ways:
# this process on 8 threads, two local future workers of 4 threads, and four
# of 2; then the same with a fun that keeps only three scores per series, as
# predict does, so that no features travel back. Also the cost of moving the
# data: the serialized size and the time to serialize and read back one
# block's input and one block's features, and the bytes that cross to and
# from the workers in all.
#
#   R_LIBS=<library with velkor> Rscript bench/future.R [reps]
#
# The workers are PSOCK clusters on this machine, made once and kept for the
# whole run, so that the runs of the three set-ups can be interleaved without
# paying for worker start-up; plan(cluster, gc = FALSE) makes them behave as
# plan(multisession) does (plan(cluster)'s default garbage-collects a worker
# after every future, a few tenths of a second each here).
suppressPackageStartupMessages({
  library(velkor)
  library(future)
})
args <- commandArgs(trailingOnly = TRUE)
reps <- if (length(args)) as.integer(args[1]) else 3L

n <- if (length(args) > 1L) as.integer(args[2]) else 10000L  # fewer: a smoke run
len <- 500L
set.seed(1)
x <- t(apply(matrix(rnorm(n * len), n), 1, cumsum))
fit <- minirocket_fit(x[1:200, ], num_features = 10000, seed = 1)
stopifnot(fit$num_features == 9996L)
coef <- matrix(rnorm(fit$num_features * 3), fit$num_features, 3)
scores <- function(f) f %*% coef

clusters <- list(parallelly::makeClusterPSOCK(2L),
                 parallelly::makeClusterPSOCK(4L))
on.exit(lapply(clusters, parallel::stopCluster), add = TRUE)
setups <- list(
  list(name = "local, 8 threads", cluster = NULL, threads = 8L),
  list(name = "2 workers x 4 threads", cluster = clusters[[1]], threads = 4L),
  list(name = "4 workers x 2 threads", cluster = clusters[[2]], threads = 2L))

run <- function(setup, fun) {
  if (is.null(setup$cluster)) {
    plan(sequential)
    parallel <- "threads"
  } else {
    plan(cluster, workers = setup$cluster, gc = FALSE)
    parallel <- "future"
  }
  t0 <- proc.time()[["elapsed"]]
  out <- velkor:::map_features(fit, x,
                               velkor:::call_plan(setup$threads, parallel),
                               fun = fun)
  list(seconds = proc.time()[["elapsed"]] - t0, out = out)
}

# Warm-up: every worker loads velkor; the results are checked against the
# local ones, bit for bit.
ref <- list(features = run(setups[[1]], NULL)$out,
            scores = run(setups[[1]], scores)$out)
for (setup in setups[-1]) {
  stopifnot(identical(run(setup, NULL)$out, ref$features),
            identical(run(setup, scores)$out, ref$scores))
}
ref_bytes <- c(features = length(serialize(ref$features, NULL)),
               scores = length(serialize(ref$scores, NULL)))
rm(ref)
invisible(gc())

# Interleaved: each rep runs every set-up once, in turn.
times <- array(NA_real_, c(length(setups), 2L, reps))
for (r in seq_len(reps)) {
  for (i in seq_along(setups)) {
    for (k in 1:2) {
      times[i, k, r] <- run(setups[[i]], if (k == 1L) NULL else scores)$seconds
      invisible(gc())
    }
  }
}
plan(sequential)

cat(sprintf("%d x %d, %d features, %d reps (medians), load average %s\n\n",
            n, len, fit$num_features, reps,
            paste(readLines("/proc/loadavg", warn = FALSE), collapse = "")))
cat("| set-up | rows per block | blocks | features back: s | scores back: s |\n")
cat("|---|---:|---:|---:|---:|\n")
for (i in seq_along(setups)) {
  parallel <- if (is.null(setups[[i]]$cluster)) "threads" else "future"
  if (parallel == "future") {
    plan(cluster, workers = setups[[i]]$cluster, gc = FALSE)
  }
  size <- velkor:::size_blocks(velkor:::call_plan(setups[[i]]$threads,
                                                 parallel),
                              n, len, fit$num_features)
  plan(sequential)
  blocks <- if (size >= n) 1L else ceiling(n / size)
  cat(sprintf("| %s | %d | %d | %.2f | %.2f |\n", setups[[i]]$name,
              as.integer(min(size, n)), as.integer(blocks),
              median(times[i, 1, ]), median(times[i, 2, ])))
}

# Moving one block of 1600 rows (the block of the two-worker set-up) each way.
block <- x[1:1600, ]
features <- minirocket_transform(fit, block, n_threads = 8)
cost <- function(obj) {
  t <- replicate(5, {
    t0 <- proc.time()[["elapsed"]]
    raw <- serialize(obj, NULL)
    back <- unserialize(raw)
    proc.time()[["elapsed"]] - t0
  })
  c(mb = length(serialize(obj, NULL)) / 2^20, ms = 1000 * median(t))
}
moves <- rbind(input = cost(block), features = cost(features),
               scores = cost(scores(features)))
cat("\nOne block of 1600 rows (serialize and unserialize on the caller, median of 5):\n\n")
cat("| what | MB | ms |\n|---|---:|---:|\n")
for (w in rownames(moves)) {
  cat(sprintf("| %s | %.2f | %.1f |\n", w, moves[w, "mb"], moves[w, "ms"]))
}
cat(sprintf(paste0("\nIn all, per transform on workers: %.0f MB of series out ",
                   "(plus %.2f MB of fitted transform per block), %.0f MB of ",
                   "features back (or %.2f MB of scores).\n"),
            length(serialize(x, NULL)) / 2^20,
            length(serialize(fit, NULL)) / 2^20,
            ref_bytes[["features"]] / 2^20, ref_bytes[["scores"]] / 2^20))
