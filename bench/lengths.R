# What one position of one series costs in one group, shape by shape, and
# how much of it is the counting of biases: the compiled transform called
# directly at one thread with each group's biases (paper-like parameters,
# 9,996 features), and with only the first bias of each group, interleaved.
#
#   Rscript bench/lengths.R LIB [SHAPE ...]
#
# LIB holds a build of velkor; SHAPE is series x length (default the grid of
# bench/transform.R). Environment: REPS (default 5).
args <- commandArgs(trailingOnly = TRUE)
if (length(args) < 1) {
  stop("usage: Rscript bench/lengths.R LIB [SHAPE ...]")
}
suppressPackageStartupMessages(library(velkor, lib.loc = normalizePath(args[1])))
shapes <- if (length(args) > 1) args[-1] else
  c("1000x500", "1024x500", "4096x500", "1000x150", "10000x150", "512x1000",
    "250x2000")
reps <- as.integer(Sys.getenv("REPS", "5"))
module <- velkor:::minirocket_transform_cpp
cat("load at the start:", readLines("/proc/loadavg"), "\n")

rows <- lapply(shapes, function(shape) {
  dims <- as.integer(strsplit(shape, "x")[[1]])
  set.seed(1)
  X <- t(apply(matrix(rnorm(dims[1] * dims[2]), dims[1]), 1, cumsum))
  fit <- minirocket_fit(X[seq_len(min(dims[1], 200)), ], num_features = 10000,
                        seed = 1)
  groups <- length(fit$kernel_ids)
  first_bias <- fit$biases[fit$bias_offsets[-(groups + 1)] + 1]
  call <- function(offsets, biases) {
    system.time(module(X, fit$kernel_ids, fit$dilations, fit$padding_flags,
                       offsets, biases, 1L))[["elapsed"]]
  }
  call(fit$bias_offsets, fit$biases)
  times <- replicate(reps, c(call(fit$bias_offsets, fit$biases),
                             call(0:groups, first_bias)))
  per_position <- 1e9 / (as.double(dims[1]) * groups * dims[2])
  data.frame(shape = shape, groups = groups,
             biases_per_group = round(length(fit$biases) / groups, 2),
             ns_all_biases = round(median(times[1, ]) * per_position, 3),
             ns_one_bias = round(median(times[2, ]) * per_position, 3))
})
res <- do.call(rbind, rows)
res$counting_share <- round(1 - res$ns_one_bias / res$ns_all_biases, 2)
print(res, row.names = FALSE)
cat(sprintf("worst / best, all biases: %.2f; one bias per group: %.2f\n",
            max(res$ns_all_biases) / min(res$ns_all_biases),
            max(res$ns_one_bias) / min(res$ns_one_bias)))
cat("load at the end:", readLines("/proc/loadavg"), "\n")
