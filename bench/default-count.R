# The default thread count against one thread and an explicit count, each
# call in a fresh R process (so no call inherits another's threads or
# heap), the three interleaved round by round. Run it on a quiet machine to
# see whether the default keeps the explicit count's speed-up.
# Usage: Rscript bench/default-count.R [rounds] [shapes] [threads]
#   e.g. Rscript bench/default-count.R 3 4096x500,10000x150 8
args <- commandArgs(TRUE)
rounds <- if (length(args) >= 1) as.integer(args[1]) else 3L
shapes <- strsplit(if (length(args) >= 2) args[2] else "4096x500,10000x150",
                   ",")[[1]]
explicit <- if (length(args) >= 3) args[3] else "8"
one_call <- function(shape, threads) {
  code <- sprintf('
    library(velkor)
    d <- as.integer(strsplit("%s", "x")[[1]])
    set.seed(1)
    x <- matrix(rnorm(d[1] * d[2]), d[1])
    fit <- minirocket_fit(x[1:50, ], seed = 1)
    n_threads <- %s
    invisible(minirocket_transform(fit, x[1:200, ], n_threads = n_threads))
    cat(system.time(minirocket_transform(fit, x,
                                         n_threads = n_threads))[["elapsed"]])
  ', shape, if (threads == "default") "NULL" else threads)
  as.numeric(system2("Rscript", c("-e", shQuote(code)), stdout = TRUE))
}
setups <- c("1", explicit, "default")
times <- array(NA_real_, c(length(shapes), length(setups), rounds),
               list(shapes, setups, NULL))
for (r in seq_len(rounds)) {
  for (shape in shapes) {
    for (s in setups) times[shape, s, r] <- one_call(shape, s)
  }
}
cat(sprintf("load average at the end: %s\n", readLines("/proc/loadavg")))
cat("| shape | 1 thread | ", explicit, " threads | default | speed-up of ",
    explicit, " | speed-up of the default |\n|---|---:|---:|---:|---:|---:|\n",
    sep = "")
for (shape in shapes) {
  m <- apply(times[shape, , , drop = FALSE], 2, stats::median)
  cat(sprintf("| %s | %.2f s | %.2f s | %.2f s | %.1f | %.1f |\n", shape,
              m[1], m[2], m[3], m[1] / m[2], m[1] / m[3]))
}
