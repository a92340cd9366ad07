# The two ends of the size range, for one or more builds, interleaved:
#
#   small  the module's call on 1 to 8, 16 and 32 series of 150 points at one
#          thread (ms per call and per series), and predict() of 1 and of 10
#          series with 9,996 features at the user's defaults (medians of REPS
#          calls, the builds' sessions taking turns);
#   first  a fresh process's first predict() of one series after
#          library(velkor) and readRDS() of the model (PROCS processes per
#          build);
#   large  minirocket_transform() of 40,000 x 150 at the defaults against
#          the module's own call on the same rows at the count the default
#          starts with, and predict() of 100,000 x 150 against
#          minirocket_transform() then the scores: one fresh process per
#          call, with its elapsed, user and system time, minor page faults
#          and peak resident memory (VmHWM).
#
#   Rscript bench/fast.R small|first|large LIB [LIB ...]
#
# Environment: REPS (small, default 300), PROCS (first and large, default
# 5 and 3), TRANSFORM_SHAPE (default 40000x150), PREDICT_SHAPE (default
# 100000x150; 0 skips it).
args <- commandArgs(trailingOnly = TRUE)

walks <- function(n, len, seed = 1) {
  set.seed(seed)
  t(apply(matrix(rnorm(n * len), n), 1, cumsum))
}

# A classifier on 200 random walks of 150 points, two classes, 9,996
# features: what predict() is timed with.
small_model <- function(path) {
  x <- walks(200, 150)
  y <- factor(rep(c("a", "b"), each = 100))
  model <- velkor::minirocket_classifier(x + (y == "b") * 0.5, y, seed = 1,
                                         n_threads = 2)
  saveRDS(model, path)
}

status_kb <- function(field) {
  line <- grep(paste0("^", field, ":"), readLines("/proc/self/status"),
               value = TRUE)
  as.numeric(strsplit(trimws(sub(".*:", "", line)), " +")[[1]][1])
}
faults <- function() {
  as.numeric(strsplit(sub("^.*\\) ", "", readLines("/proc/self/stat")),
                      " ")[[1]][8])
}

if (length(args) >= 1 && args[1] == "child-small") {
  suppressPackageStartupMessages(library(velkor))
  model <- readRDS(args[2])
  reps <- as.integer(args[3])
  x <- walks(32, 150, seed = 2)
  tr <- model$transform
  module <- function(k) {
    xk <- x[seq_len(k), , drop = FALSE]
    function() velkor:::minirocket_transform_cpp(
      xk, tr$kernel_ids, tr$dilations, tr$padding_flags, tr$bias_offsets,
      tr$biases, 1L)
  }
  # The clock counts milliseconds: n calls in 10 batches, the median of the
  # batches' means.
  timed <- function(f, n) {
    f()
    per <- max(1L, n %/% 10L)
    t <- numeric(10)
    for (b in 1:10) {
      a <- proc.time()[["elapsed"]]
      for (i in seq_len(per)) f()
      t[b] <- (proc.time()[["elapsed"]] - a) / per
    }
    median(t) * 1000
  }
  for (k in c(1:8, 16, 32)) {
    cat("module", k, timed(module(k), max(50, reps %/% k)), "\n")
  }
  x1 <- x[1, , drop = FALSE]
  x10 <- x[1:10, ]
  cat("predict", 1, timed(function() predict(model, x1), reps), "\n")
  cat("predict", 10, timed(function() predict(model, x10), reps), "\n")
  quit(save = "no")
}

if (length(args) >= 1 && args[1] == "child-first") {
  suppressPackageStartupMessages(library(velkor))
  model <- readRDS(args[2])
  x1 <- readRDS(args[3])
  a <- proc.time()[["elapsed"]]
  p <- predict(model, x1)
  b <- proc.time()[["elapsed"]]
  p <- predict(model, x1)
  cat((b - a) * 1000, (proc.time()[["elapsed"]] - b) * 1000, "\n")
  quit(save = "no")
}

if (length(args) >= 1 && args[1] == "child-large") {
  suppressPackageStartupMessages(library(velkor))
  what <- args[2]
  shape <- as.integer(strsplit(args[3], "x")[[1]])
  model <- readRDS(args[4])
  x <- walks(shape[1], shape[2], seed = 3)
  tr <- model$transform
  threads <- velkor_threads()
  gc()
  f0 <- faults()
  t <- system.time(switch(what,
    transform = {
      out <- minirocket_transform(tr, x)
    },
    module = {
      out <- velkor:::minirocket_transform_cpp(
        x, tr$kernel_ids, tr$dilations, tr$padding_flags, tr$bias_offsets,
        tr$biases, threads)
    },
    predict = {
      out <- predict(model, x, type = "decision")
    },
    transform_score = {
      f <- minirocket_transform(tr, x)
      out <- velkor:::linear_scores(velkor:::scoring_model(model), f)
    }))
  cat(what, threads, t[["elapsed"]], t[["user.self"]], t[["sys.self"]],
      faults() - f0, status_kb("VmHWM") / 2^20, "\n")
  quit(save = "no")
}

if (length(args) < 2) {
  stop("usage: Rscript bench/fast.R small|first|large LIB [LIB ...]")
}
part <- args[1]
libs <- normalizePath(args[-1])
script <- normalizePath(sub("^--file=", "", grep("^--file=", commandArgs(),
                                                 value = TRUE)[1]))
child <- function(lib, ...) {
  system2("Rscript", c(shQuote(script), ...), stdout = TRUE,
          env = paste0("R_LIBS=", shQuote(lib)))
}
table_of <- function(lines) {
  read.table(text = lines, stringsAsFactors = FALSE)
}
model_path <- tempfile(fileext = ".rds")
library(velkor, lib.loc = libs[1])
small_model(model_path)
cat("load at the start:", readLines("/proc/loadavg"), "\n")

if (part == "small") {
  reps <- Sys.getenv("REPS", "300")
  runs <- NULL
  for (round in 1:3) {
    for (lib in libs) {
      v <- table_of(child(lib, "child-small", model_path, reps))
      runs <- rbind(runs, data.frame(lib = basename(lib), round = round,
                                     what = v[[1]], series = v[[2]],
                                     ms = v[[3]]))
    }
  }
  med <- aggregate(ms ~ lib + what + series, runs, median)
  med$ms_per_series <- med$ms / med$series
  med <- med[order(med$what, med$series, med$lib), ]
  print(med, row.names = FALSE, digits = 4)
} else if (part == "first") {
  procs <- as.integer(Sys.getenv("PROCS", "5"))
  x_path <- tempfile(fileext = ".rds")
  saveRDS(walks(1, 150, seed = 2), x_path)
  runs <- NULL
  for (p in seq_len(procs)) {
    for (lib in libs) {
      v <- table_of(child(lib, "child-first", model_path, x_path))
      runs <- rbind(runs, data.frame(lib = basename(lib), process = p,
                                     first_ms = v[[1]], second_ms = v[[2]]))
    }
  }
  print(runs, row.names = FALSE)
  print(aggregate(cbind(first_ms, second_ms) ~ lib, runs, median))
} else if (part == "large") {
  procs <- as.integer(Sys.getenv("PROCS", "3"))
  cases <- list(c("transform", "module"), c("predict", "transform_score"))
  shapes <- c(Sys.getenv("TRANSFORM_SHAPE", "40000x150"),
              Sys.getenv("PREDICT_SHAPE", "100000x150"))
  runs <- NULL
  for (k in seq_along(cases)) {
    if (shapes[k] == "0") next
    for (p in seq_len(procs)) {
      for (lib in libs) {
        for (what in cases[[k]]) {
          v <- table_of(child(lib, "child-large", what, shapes[k],
                              model_path))
          names(v) <- c("what", "threads", "elapsed", "user", "system",
                        "faults", "peak_gb")
          runs <- rbind(runs, data.frame(lib = basename(lib), shape = shapes[k],
                                         process = p, v))
          cat(sprintf("%-10s %-10s %-16s %d threads: %6.2f s (user %.2f, sys %.2f), %.0f faults, peak %.2f GB; load %s\n",
                      basename(lib), shapes[k], what, v$threads, v$elapsed,
                      v$user, v$system, v$faults, v$peak_gb,
                      readLines("/proc/loadavg")))
        }
      }
    }
  }
  print(aggregate(cbind(elapsed, system, faults, peak_gb) ~ lib + shape + what,
                  runs, median), digits = 4)
}
cat("load at the end:", readLines("/proc/loadavg"), "\n")
