# Cost of minirocket_fit() against the transform of its own training set at
# one thread, and the fit's peak memory beyond its input. Each measurement
# runs in a fresh R process (callr) that loads velkor from the given
# library, so that the peak resident memory (VmHWM, reset through
# /proc/self/clear_refs) is the fit's own. Times are processor time (user +
# system) of that process: at one thread it is the work done, and it varies
# less than elapsed time on a loaded machine.
# Usage (from the repository root):
#   Rscript bench/fit.R [library ...]   (default: the library velkor loads from)
# Environment: REPS (runs per case, median reported, default 3), CASES
# (which rows of the table of cases to run, e.g. "1,2").
args <- commandArgs(trailingOnly = TRUE)
libs <- if (length(args)) args else dirname(find.package("velkor"))
reps <- as.integer(Sys.getenv("REPS", "3"))

# series x length and features.
cases <- data.frame(n = c(50, 6, 20, 2), len = c(150, 20000, 20000, 200000),
                    features = c(9996, 9996, 9996, 840))
if (nzchar(Sys.getenv("CASES"))) {
  cases <- cases[as.integer(strsplit(Sys.getenv("CASES"), ",")[[1]]), ]
}

measure <- function(n, len, features) {
  library(velkor)
  status <- function(field) {
    line <- grep(paste0("^", field, ":"), readLines("/proc/self/status"),
                 value = TRUE)
    as.numeric(gsub("[^0-9]", "", line)) / 1024
  }
  cpu <- function(expr) {
    t0 <- proc.time()
    force(expr)
    t1 <- proc.time()
    sum(t1[c("user.self", "sys.self")]) - sum(t0[c("user.self", "sys.self")])
  }
  set.seed(1)
  x <- matrix(rnorm(n * len), n)
  invisible(gc())
  before <- status("VmRSS")
  writeLines("5", "/proc/self/clear_refs")
  fit_time <- cpu(fit <- minirocket_fit(x, num_features = features, seed = 1))
  peak <- status("VmHWM") - before
  transform_time <- cpu(minirocket_transform(fit, x, n_threads = 1))
  c(fit = fit_time, transform = transform_time, peak = peak)
}

cat(sprintf("| library | series x length | features | fit s | transform s | fit / transform | fit peak beyond input, MB |\n"))
cat("|---|---|---:|---:|---:|---:|---:|\n")
for (i in seq_len(nrow(cases))) {
  # Libraries interleaved, run by run.
  res <- lapply(libs, function(lib) NULL)
  for (r in seq_len(reps)) {
    for (j in seq_along(libs)) {
      res[[j]] <- rbind(res[[j]], callr::r(measure, as.list(cases[i, ]),
                                           libpath = c(libs[j], .libPaths())))
    }
  }
  for (j in seq_along(libs)) {
    m <- apply(res[[j]], 2, median)
    cat(sprintf("| %s | %d x %d | %d | %.2f | %.2f | %.2f | %.0f |\n", libs[j],
                cases$n[i], cases$len[i], cases$features[i], m[["fit"]],
                m[["transform"]], m[["fit"]] / m[["transform"]], m[["peak"]]))
  }
}
