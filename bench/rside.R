# Speed of the R side, medians of repeated runs:
#   1. minirocket_fit() of 9996 features on a 50 x 150 training set;
#   2. minirocket_transform() against a direct call of the module on a
#      1000 x 500 input (the wrapper's own overhead: checks, blocks, copies);
#   3. minirocket_classifier() on FaceAll's training set (560 x 131), one
#      thread.
# Usage (from the repository root, velkor installed):
#   Rscript bench/rside.R [data folder, default ../shared/data/ucr] [threads for 2, default 1]
library(velkor)

args <- commandArgs(trailingOnly = TRUE)
data_dir <- if (length(args) >= 1L) args[[1]] else "../shared/data/ucr"
threads <- if (length(args) >= 2L) as.integer(args[[2]]) else 1L

elapsed <- function(expr) {
  t0 <- proc.time()[["elapsed"]]
  force(expr)
  proc.time()[["elapsed"]] - t0
}

set.seed(42)
x50 <- matrix(rnorm(50 * 150), 50)
fit_times <- vapply(1:21, function(i) elapsed(minirocket_fit(x50, seed = i)),
                    numeric(1))
cat(sprintf("fit, 9996 features, 50 x 150: median %.3f s (min %.3f, max %.3f, 21 runs)\n",
            median(fit_times), min(fit_times), max(fit_times)))

x1000 <- matrix(rnorm(1000 * 500), 1000)
fit <- minirocket_fit(x1000, seed = 1)
direct <- function() {
  velkor:::minirocket_transform_cpp(x1000, fit$kernel_ids, fit$dilations,
                                    fit$padding_flags, fit$bias_offsets,
                                    fit$biases, threads)
}
wrapper <- function() minirocket_transform(fit, x1000, n_threads = threads)
stopifnot(identical(unname(direct()), unname(wrapper())))
# Interleaved, so that both see the same load on a shared machine.
runs <- 11L
t_direct <- t_wrapper <- numeric(runs)
for (i in seq_len(runs)) {
  t_direct[i] <- elapsed(direct())
  t_wrapper[i] <- elapsed(wrapper())
}
cat(sprintf(paste0("transform 1000 x 500, 9996 features, %d thread(s): module %.3f s, ",
                   "minirocket_transform %.3f s (medians of %d), overhead %.1f%%\n"),
            threads, median(t_direct), median(t_wrapper), runs,
            100 * (median(t_wrapper) / median(t_direct) - 1)))

path <- function(split) file.path(data_dir, "FaceAll", sprintf("FaceAll_%s.tsv", split))
if (file.exists(path("TRAIN"))) {
  d <- utils::read.table(path("TRAIN"), sep = "\t", colClasses = "numeric")
  x <- unname(as.matrix(d[, -1]))
  y <- factor(d[[1]])
  clf_times <- vapply(1:5, function(s) {
    elapsed(minirocket_classifier(x, y, seed = s, n_threads = 1))
  }, numeric(1))
  cat(sprintf("classifier, FaceAll train 560 x 131, 1 thread: median %.2f s (min %.2f, max %.2f, 5 runs)\n",
              median(clf_times), min(clf_times), max(clf_times)))
} else {
  cat("FaceAll not found in ", data_dir, ": classifier timing skipped\n", sep = "")
}
