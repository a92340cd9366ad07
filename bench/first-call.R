# A fresh process's first minirocket_transform() against its next calls, for
# one or more builds, the builds' processes interleaved: each process makes
# the random walks, fits on 1000 of them and times three calls at the
# default thread count (or THREADS). Prints every call, with its user and
# system time and minor page faults, and, per build, the medians of the
# first and second calls and their ratio.
#
#   Rscript bench/first-call.R LIB [LIB ...]
#
# Environment: PROCS (fresh processes per build, default 5), SHAPE (rows x
# length, default 20000x150), THREADS (default: the default count).
args <- commandArgs(trailingOnly = TRUE)
if (length(args) >= 2 && args[1] == "child") {
  shape <- as.integer(strsplit(args[2], "x")[[1]])
  threads <- if (length(args) > 2) as.integer(args[3]) else NULL
  suppressPackageStartupMessages(library(velkor))
  set.seed(1)
  x <- matrix(rnorm(shape[1] * shape[2]), shape[1])
  x <- t(apply(x, 1, cumsum))
  object <- minirocket_fit(x[seq_len(min(1000, shape[1])), ], seed = 1)
  # Minor page faults of the process, threads included (field 10 of
  # /proc/self/stat).
  faults <- function() {
    as.numeric(strsplit(sub("^.*\\) ", "", readLines("/proc/self/stat")),
                        " ")[[1]][8])
  }
  for (i in 1:3) {
    before <- faults()
    t <- system.time(f <- if (is.null(threads)) minirocket_transform(object, x)
                     else minirocket_transform(object, x, n_threads = threads))
    rm(f)
    cat(i, t[["elapsed"]], t[["user.self"]], t[["sys.self"]],
        faults() - before, "\n")
  }
  quit(save = "no")
}
if (length(args) == 0) {
  stop("usage: Rscript bench/first-call.R LIB [LIB ...]")
}
libs <- normalizePath(args)
procs <- as.integer(Sys.getenv("PROCS", "5"))
shape <- Sys.getenv("SHAPE", "20000x150")
threads <- Sys.getenv("THREADS", "")
script <- normalizePath(sub("^--file=", "", grep("^--file=", commandArgs(),
                                                 value = TRUE)[1]))
cat("load at the start:", readLines("/proc/loadavg"), "\n")
runs <- NULL
for (p in seq_len(procs)) {
  for (lib in libs) {
    out <- system2("Rscript", c(shQuote(script), "child", shape,
                                if (nzchar(threads)) threads),
                   stdout = TRUE, env = paste0("R_LIBS=", shQuote(lib)))
    v <- do.call(rbind, lapply(strsplit(trimws(out), " +"), as.numeric))
    colnames(v) <- c("call", "elapsed", "user", "system", "faults")
    runs <- rbind(runs, data.frame(lib = basename(lib), process = p, v))
    cat(sprintf("%-14s process %d: %s\n", basename(lib), p,
                paste(sprintf("call %d %.2f s (user %.2f, sys %.2f, %.0f faults)",
                              v[, 1], v[, 2], v[, 3], v[, 4], v[, 5]),
                      collapse = "; ")))
  }
}
cat("load at the end:", readLines("/proc/loadavg"), "\n\n")
for (lib in basename(libs)) {
  r <- runs[runs$lib == lib, ]
  m <- sapply(1:3, function(i) median(r$elapsed[r$call == i]))
  cat(sprintf("%-14s medians: first %.2f s, second %.2f s, third %.2f s; first / second %.2f\n",
              lib, m[1], m[2], m[3], m[1] / m[2]))
}
