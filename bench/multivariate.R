# Cost of the multivariate and variable-length transforms against the
# univariate equal-length one, at one thread, medians of interleaved runs:
#   1. n x C x L (C channels) against n x L, the same number of features;
#   2. n cases of lengths spread evenly over [L/2, L] against n x L, per
#      point (time divided by the number of points of the set);
#   3. both at once: a list of n C-channel cases of lengths in [L/2, L].
# Usage (from the repository root, velkor installed):
#   Rscript bench/multivariate.R [n, default 500] [L, default 300] [C, default 6] [runs, default 7]
library(velkor)

args <- as.numeric(commandArgs(trailingOnly = TRUE))
n <- if (length(args) >= 1L) args[[1]] else 500
len <- if (length(args) >= 2L) args[[2]] else 300
channels <- if (length(args) >= 3L) args[[3]] else 6
runs <- if (length(args) >= 4L) args[[4]] else 7

# Processor time (user + system) of this process: at one thread it is the
# work done, and it varies far less than elapsed time when other jobs load
# the machine.
cpu_time <- function(expr) {
  t0 <- proc.time()
  force(expr)
  t1 <- proc.time()
  (t1[["user.self"]] + t1[["sys.self"]]) - (t0[["user.self"]] + t0[["sys.self"]])
}

set.seed(42)
walk <- function(k) cumsum(rnorm(k))
uni <- t(replicate(n, walk(len)))
multi <- array(replicate(n * channels, walk(len)), c(len, n, channels))
multi <- aperm(multi, c(2, 3, 1))
lengths <- round(seq(len / 2, len, length.out = n))
ragged <- lapply(lengths, walk)
ragged_multi <- lapply(lengths, function(l) t(replicate(channels, walk(l))))

fits <- list(
  uni = minirocket_fit(uni, seed = 1),
  multi = minirocket_fit(multi, seed = 1),
  ragged = minirocket_fit(ragged, seed = 1),
  ragged_multi = minirocket_fit(ragged_multi, seed = 1)
)
inputs <- list(uni = uni, multi = multi, ragged = ragged,
               ragged_multi = ragged_multi)
points <- c(uni = n * len, multi = n * len, ragged = sum(lengths),
            ragged_multi = sum(lengths))

# Interleaved, so that every variant sees the same load on a shared machine.
times <- matrix(NA_real_, runs, length(inputs),
                dimnames = list(NULL, names(inputs)))
for (r in seq_len(runs)) {
  for (v in names(inputs)) {
    times[r, v] <- cpu_time(minirocket_transform(fits[[v]], inputs[[v]],
                                                n_threads = 1))
  }
}
med <- apply(times, 2, median)
per_point <- med / points * 1e9

cat(sprintf("n = %d, L = %d, %d channels, %d features, 1 thread, processor time, median of %d runs\n",
            n, len, channels, fits$uni$num_features, runs))
cat(sprintf("distinct channel subsets: %d (of %d groups)\n",
            length(unique(fits$multi$channels)), length(fits$multi$kernel_ids)))
cat(sprintf("distinct lengths: %d, %.0f cases per length\n",
            length(unique(lengths)), n / length(unique(lengths))))
cat("| variant | CPU seconds | ns per point | ratio to univariate |\n")
cat("|---|---:|---:|---:|\n")
labels <- c(uni = sprintf("univariate %d x %d", n, len),
            multi = sprintf("%d channels, %d x %d x %d", channels, n, channels, len),
            ragged = sprintf("univariate, lengths %d to %d", min(lengths), max(lengths)),
            ragged_multi = sprintf("%d channels, lengths %d to %d", channels,
                                   min(lengths), max(lengths)))
ratio <- c(uni = 1, multi = med[["multi"]] / med[["uni"]],
           ragged = per_point[["ragged"]] / per_point[["uni"]],
           ragged_multi = per_point[["ragged_multi"]] / per_point[["uni"]])
for (v in names(inputs)) {
  cat(sprintf("| %s | %.3f | %.2f | %.2f%s |\n", labels[[v]], med[[v]],
              per_point[[v]], ratio[[v]],
              if (v %in% c("ragged", "ragged_multi")) " per point" else ""))
}
