# The compiled transform called directly, for several builds in one run: ms
# per series by row count, at a given thread count, the builds interleaved
# call by call so that the machine's load hits them alike. Paper-like
# parameters (minirocket_fit(), 10000 features) fitted once and handed to
# every build.
#
#   Rscript bench/module.R LIB [LIB ...]
#
# Environment: ROWS (row counts, default "1000,1024,2048,4096"), LEN (series
# length, default 500), THREADS (default 1), REPS (default 5), OUT (a CSV
# of every timing, default none).
args <- commandArgs(trailingOnly = TRUE)
if (length(args) == 0) {
  stop("usage: Rscript bench/module.R LIB [LIB ...]")
}
libs <- normalizePath(args)
row_counts <- as.integer(strsplit(Sys.getenv("ROWS", "1000,1024,2048,4096"),
                                  ",")[[1]])
len <- as.integer(Sys.getenv("LEN", "500"))
threads <- as.integer(Sys.getenv("THREADS", "1"))
reps <- as.integer(Sys.getenv("REPS", "5"))
out <- Sys.getenv("OUT", "")
load <- function() paste(readLines("/proc/loadavg"), collapse = " ")
cat("load at the start:", load(), "\n")

source(file.path(dirname(sub("^--file=", "", grep("^--file=", commandArgs(),
                                                value = TRUE)[1])),
                 "sessions.R"))
sessions <- library_sessions(libs)
on.exit(lapply(sessions, function(s) s$close()), add = TRUE)

time_call <- function(n_threads) {
  system.time(velkor:::minirocket_transform_cpp(
    X, fit$kernel_ids, fit$dilations, fit$padding_flags, fit$bias_offsets,
    fit$biases, n_threads))[["elapsed"]]
}

runs <- list()
for (nrow in row_counts) {
  for (s in sessions) s$run(make_data, list(nrow, len))
  fit <- sessions[[1]]$run(fit_data)
  for (s in sessions) {
    s$run(set_fit, list(fit))
    s$run(time_call, list(threads))
  }
  for (r in seq_len(reps)) {
    for (i in seq_along(libs)) {
      one <- data.frame(
        lib = basename(libs[i]), nrow = nrow, len = len, threads = threads,
        rep = r, seconds = sessions[[i]]$run(time_call, list(threads)))
      cat(sprintf("%d x %d, %-12s run %d: %.3f ms per series\n", nrow, len,
                  one$lib, r, 1000 * one$seconds / nrow))
      runs[[length(runs) + 1]] <- one
    }
  }
  cat(nrow, "x", len, "done; load", load(), "\n")
}
runs <- do.call(rbind, runs)
if (nzchar(out)) write.csv(runs, out, row.names = FALSE)
res <- aggregate(seconds ~ lib + nrow, data = runs, FUN = median)
res$ms_per_series <- 1000 * res$seconds / res$nrow
wide <- reshape(res[, c("lib", "nrow", "ms_per_series")], idvar = "nrow",
                timevar = "lib", direction = "wide")
names(wide) <- sub("ms_per_series.", "", names(wide), fixed = TRUE)
cat(sprintf("\nms per series, %d thread(s), length %d, medians of %d:\n",
            threads, len, reps))
print(wide, digits = 3, row.names = FALSE)
if (length(libs) > 1) {
  base <- basename(libs[1])
  for (lib in basename(libs[-1])) {
    cat(sprintf("%s / %s: %s\n", lib, base, paste(
      sprintf("%.2f", wide[[lib]] / wide[[base]]), collapse = " ")))
  }
}
for (lib in basename(libs)) {
  cat(sprintf("%s worst / best row count: %.2f\n", lib,
              max(wide[[lib]]) / min(wide[[lib]])))
}
cat("load at the end:", load(), "\n")
