# The ridge fit alone, on the features of a training set: elapsed time and
# memory, in a fresh R process per run. Memory is reported two ways, both
# beyond the feature matrix already held:
#   * the R process's own peak (VmHWM, reset through /proc/self/clear_refs);
#   * the whole machine's, as the largest drop of MemAvailable seen by a
#     sampler every 20 ms during the fit, which also counts the forked
#     workers' private pages (and anything else that ran meanwhile, so run
#     it on a quiet machine).
# Usage (from the repository root):
#   Rscript bench/ridge.R [n] [reps]
# n training series (default 1800, PhalangesOutlinesCorrect's size) of
# PhalangesOutlinesCorrect from ../shared/data/ucr-archive when there,
# repeated if n is larger; else random walks of length 80. The BLAS is what
# R loads (LD_PRELOAD another to compare); threads as velkor's default.
args <- commandArgs(trailingOnly = TRUE)
n <- if (length(args)) as.integer(args[1]) else 1800L
reps <- if (length(args) > 1) as.integer(args[2]) else 3L

measure <- function(n) {
  library(velkor)
  path <- file.path("../shared/data/ucr-archive/PhalangesOutlinesCorrect",
                    "PhalangesOutlinesCorrect_TRAIN.ts")
  if (file.exists(path)) {
    d <- ts_read(path)
    rows <- rep_len(seq_along(d$y), n)
    x <- d$x[rows, ]
    y <- d$y[rows]
  } else {
    set.seed(1)
    x <- t(apply(matrix(rnorm(n * 80), 80), 2, cumsum))
    y <- factor(sample(2, n, replace = TRUE))
  }
  f <- minirocket_transform(minirocket_fit(x, seed = 1), x)
  targets <- velkor:::class_targets(y)
  alphas <- 10^seq(-3, 3, length.out = 10)
  status <- function(field) {
    line <- grep(paste0("^", field, ":"), readLines("/proc/self/status"),
                 value = TRUE)
    as.numeric(gsub("[^0-9]", "", line)) / 1024
  }
  available <- function() {
    line <- grep("^MemAvailable:", readLines("/proc/meminfo"), value = TRUE)
    as.numeric(gsub("[^0-9]", "", line)) / 1024
  }
  log <- tempfile()
  sampler <- sprintf(paste(
    "while [ ! -e %s.stop ]; do grep MemAvailable /proc/meminfo >> %s;",
    "sleep 0.02; done"), log, log)
  invisible(gc())
  base <- available()
  system2("sh", c("-c", shQuote(sampler)), wait = FALSE)
  Sys.sleep(0.2)
  before <- status("VmRSS")
  writeLines("5", "/proc/self/clear_refs")
  plan <- velkor:::call_plan()
  seconds <- system.time(fit <- velkor:::ridge_fit(f, targets, alphas, plan))[[3]]
  peak <- status("VmHWM") - before
  file.create(paste0(log, ".stop"))
  Sys.sleep(0.1)
  seen <- as.numeric(gsub("[^0-9]", "", readLines(log))) / 1024
  c(seconds = seconds, features_mb = 8 * length(f) / 2^20,
    process_peak_mb = peak, machine_peak_mb = base - min(seen),
    workers = plan$forks,
    alpha = fit$alpha)
}

cat(sprintf("%s; BLAS %s; n = %d; load %s\n", R.version.string,
            basename(extSoftVersion()[["BLAS"]]), n,
            paste(strsplit(readLines("/proc/loadavg"), " ")[[1]][1:3],
                  collapse = " ")))
runs <- do.call(rbind, lapply(seq_len(reps), function(r) {
  callr::r(measure, list(n), libpath = .libPaths())
}))
print(runs)
m <- apply(runs, 2, median)
cat(sprintf(paste0("median of %d: %.1f s; features %.0f MB; peak beyond ",
                   "them %.0f MB in the process (%.2f x), %.0f MB on the ",
                   "machine (%.2f x)\n"),
            reps, m[["seconds"]], m[["features_mb"]], m[["process_peak_mb"]],
            m[["process_peak_mb"]] / m[["features_mb"]],
            m[["machine_peak_mb"]],
            m[["machine_peak_mb"]] / m[["features_mb"]]))
