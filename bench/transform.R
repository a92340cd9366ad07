# Speed of minirocket_transform() on paper-like parameters (minirocket_fit()
# with 10000 features, 9996 in the end), for one or more builds of velkor in
# the same run, on a grid of shapes and thread counts.
#
#   Rscript bench/transform.R LIB [LIB ...]
#
# Each LIB is a library holding a build of velkor (e.g. the landed build and
# the current one). Each build gets a persistent R session (callr) that
# loads velkor from its LIB and holds the data; the measurements then go
# round the builds, shapes and thread counts, REPS times, so that a change in
# the machine's load hits every build alike. Medians are reported.
#
# Environment: REPS (default 3), SHAPES (default the grid below), THREADS
# (default "1,2,4,8"), BUSY (cores kept busy by competing processes in the
# busy-machine case, default half the processors; 0 skips the case), GC (1
# runs gc() before every timed call, as the first runs of this script did), OUT
# (prefix of the CSV and PNG written, default "bench/results/transform"),
# BUSY_REPS (repetitions of the busy-machine case, default REPS). SHAPES=""
# skips the grid.
#
# Load that arrives during a call: LATE names the kinds of competing work to
# try (default none): "loops" (LATE_LOOPS busy shell loops, default 6) or
# "r8" (another R session, with the first build, transforming 1000 x 500 at
# 8 threads over and over). The work starts LATE_DELAY seconds (default 0.3)
# into a call on LATE_SHAPE (default 10000x500) and stops when the call
# ends; the default thread count and one thread take turns, for every build,
# LATE_REPS times (default REPS).
args <- commandArgs(trailingOnly = TRUE)
if (length(args) == 0) {
  stop("usage: Rscript bench/transform.R LIB [LIB ...]")
}
libs <- normalizePath(args)
reps <- as.integer(Sys.getenv("REPS", "3"))
grid <- paste0("1000x500,1024x500,2048x500,4096x500,1000x150,1024x150,",
               "10000x150,512x1000,250x2000,256x2000")
shapes <- strsplit(strsplit(Sys.getenv("SHAPES", grid), ",")[[1]], "x")
late <- strsplit(Sys.getenv("LATE", ""), ",")[[1]]
late_shape <- as.integer(strsplit(Sys.getenv("LATE_SHAPE", "10000x500"),
                                  "x")[[1]])
late_delay <- as.numeric(Sys.getenv("LATE_DELAY", "0.3"))
late_loops <- as.integer(Sys.getenv("LATE_LOOPS", "6"))
# "default" in THREADS times the default count (n_threads = NULL).
threads <- strsplit(Sys.getenv("THREADS", "1,2,4,8"), ",")[[1]]
count_of <- function(nt) if (nt == "default") NULL else as.integer(nt)
cores <- parallel::detectCores()
busy <- as.integer(Sys.getenv("BUSY", cores %/% 2))
out <- Sys.getenv("OUT", "bench/results/transform")
busy_reps <- as.integer(Sys.getenv("BUSY_REPS", reps))
late_reps <- as.integer(Sys.getenv("LATE_REPS", reps))
label <- function(lib) basename(lib)

load <- function() readLines("/proc/loadavg")
cat(sprintf("machine: %s, %d processors; load at the start: %s\n",
            sub(".*: ", "", grep("model name", readLines("/proc/cpuinfo"),
                                 value = TRUE)[1]), cores, load()))

source(file.path(dirname(sub("^--file=", "", grep("^--file=", commandArgs(),
                                                value = TRUE)[1])),
                 "sessions.R"))
sessions <- library_sessions(libs)
on.exit(lapply(sessions, function(s) s$close()), add = TRUE)

# One timed call; n_threads NULL is the build's default. No gc() first
# unless GC=1: after an explicit collection R lowers its heap limit, so that
# the call's own result then sets off a full collection inside the timing
# (30 to 50 ms here, a fixed cost that user code without gc() calls rarely
# pays and that flattens every speed-up).
time_call <- function(n_threads) {
  if (identical(Sys.getenv("GC"), "1")) gc()
  t <- system.time(minirocket_transform(fit, X, n_threads = n_threads))
  t[["elapsed"]]
}
prepare <- function(nrow, ncol) {
  for (s in sessions) s$run(make_data, list(nrow, ncol))
  fit <- sessions[[1]]$run(fit_data)
  for (s in sessions) s$run(set_fit, list(fit))
  for (s in sessions) s$run(time_call, list(1L)) # warm up
  length(fit$kernel_ids)
}

rows <- list()
for (shape in shapes) {
  nrow <- as.integer(shape[1])
  ncol <- as.integer(shape[2])
  groups <- prepare(nrow, ncol)
  for (r in seq_len(reps)) {
    for (nt in threads) {
      for (i in seq_along(libs)) {
        one <- data.frame(
          lib = label(libs[i]), shape = paste0(nrow, "x", ncol), nrow = nrow,
          ncol = ncol, groups = groups, threads = nt, rep = r,
          seconds = sessions[[i]]$run(time_call, list(count_of(nt))))
        cat(sprintf("%-10s %2s threads, %-12s run %d: %.3f s\n", one$shape,
                    nt, one$lib, r, one$seconds))
        rows[[length(rows) + 1]] <- one
      }
    }
  }
  cat(shape[1], "x", shape[2], "done; load", load(), "\n")
}
if (length(rows)) {
  runs <- do.call(rbind, rows)

  # Medians over the repetitions.
  res <- aggregate(seconds ~ lib + shape + nrow + ncol + groups + threads,
                   data = runs, FUN = median)
  res$ms_per_series <- 1000 * res$seconds / res$nrow
  res$ns_per_position <- 1e9 * res$seconds /
    (as.double(res$nrow) * res$groups * res$ncol)
  one <- res[res$threads == "1", c("lib", "shape", "seconds")]
  names(one)[3] <- "one"
  res <- merge(res, one)
  res$speedup <- res$one / res$seconds
  res$one <- NULL
  res <- res[order(match(res$shape, sapply(shapes, paste, collapse = "x")),
                   match(res$threads, threads), match(res$lib, label(libs))), ]
  write.csv(res, paste0(out, ".csv"), row.names = FALSE)
  cat("\nMedians of", reps, "interleaved runs:\n")
  print(res[, c("shape", "threads", "lib", "ms_per_series", "ns_per_position",
                "speedup")], digits = 3, row.names = FALSE)

  cat("\nNo cliff at 1 thread: worst / best ns per (series x group x position)\n")
  for (lib in label(libs)) {
    ns <- res$ns_per_position[res$lib == lib & res$threads == "1"]
    if (length(ns)) cat(sprintf("  %s: %.2f\n", lib, max(ns) / min(ns)))
  }
  cat("Worst / best ms per series within one length, 1 thread:\n")
  for (lib in label(libs)) {
    one <- res[res$lib == lib & res$threads == "1", ]
    for (len in unique(one$ncol)) {
      ms <- one$ms_per_series[one$ncol == len]
      if (length(ms) > 1) {
        cat(sprintf("  %s, length %d: %.2f\n", lib, len, max(ms) / min(ms)))
      }
    }
  }
}

# A busy machine: BUSY competing processes spin while the default thread
# count (NULL) and one thread take turns on 1000 x 500; then the same on the
# quiet machine.
if (busy > 0) {
  prepare(1000L, 500L)
  measure_default <- function(tag) {
    out <- list()
    for (r in seq_len(busy_reps)) {
      for (i in seq_along(libs)) {
        for (nt in list(NULL, 1L)) {
          out[[length(out) + 1]] <- data.frame(
            case = tag, lib = label(libs[i]),
            threads = if (is.null(nt)) "default" else "1",
            resolved = if (is.null(nt)) {
              sessions[[i]]$run(function() {
                n <- try(velkor::velkor_threads(), silent = TRUE)
                if (inherits(n, "try-error")) NA_integer_ else n
              })
            } else 1L,
            seconds = sessions[[i]]$run(time_call, list(nt)))
        }
      }
    }
    do.call(rbind, out)
  }
  spinners <- lapply(seq_len(busy), function(i) {
    processx::process$new("Rscript", c("-e", "repeat {}"))
  })
  Sys.sleep(1)
  busy_runs <- tryCatch(measure_default(paste(busy, "cores busy")),
                        finally = for (p in spinners) p$kill())
  Sys.sleep(1)
  quiet_runs <- measure_default("quiet")
  both <- rbind(busy_runs, quiet_runs)
  busy_res <- aggregate(cbind(seconds, resolved) ~ case + lib + threads,
                        data = both, FUN = median)
  busy_res$ms_per_series <- 1000 * busy_res$seconds / 1000
  write.csv(busy_res, paste0(out, "-busy.csv"), row.names = FALSE)
  cat("\n1000 x 500, default thread count against one thread (medians of",
      busy_reps, "):\n")
  print(busy_res[, c("case", "lib", "threads", "resolved", "ms_per_series")],
        digits = 3, row.names = FALSE)
}

if (length(late)) {
  nrow <- late_shape[1]
  ncol <- late_shape[2]
  prepare(nrow, ncol)
  # The competing R session is made afresh for each call, before the call
  # starts, and killed when it ends: interrupted in the middle of a
  # transform on a loaded machine, it could stay busy for minutes.
  new_competitor <- function() {
    competitor <- callr::r_session$new(callr::r_session_options(
      libpath = c(libs[1], .libPaths())))
    competitor$run(function() {
      suppressPackageStartupMessages(library(velkor))
      NULL
    })
    competitor$run(make_data, list(1000L, 500L))
    competitor_fit <- competitor$run(fit_data)
    competitor$run(set_fit, list(competitor_fit))
    competitor
  }
  compete <- function() {
    repeat minirocket_transform(fit, X, n_threads = 8L)
  }
  # Starts the competing work, and returns a function that stops it.
  start_load <- function(kind, competitor) {
    if (kind == "loops") {
      loops <- lapply(seq_len(late_loops), function(i) {
        processx::process$new("sh", c("-c", "while :; do :; done"),
                              cleanup = TRUE)
      })
      return(function() for (p in loops) p$kill())
    }
    competitor$call(compete)
    function() competitor$kill()
  }
  late_call <- function(session, nt, kind) {
    competitor <- if (kind == "r8") new_competitor()
    session$call(time_call, list(nt))
    Sys.sleep(late_delay)
    stop_load <- start_load(kind, competitor)
    on.exit(stop_load())
    session$poll_process(-1)
    session$read()$result
  }
  late_runs <- list()
  for (r in seq_len(late_reps)) {
    for (kind in late) {
      for (i in seq_along(libs)) {
        for (nt in list(NULL, 1L)) {
          before <- load()
          seconds <- late_call(sessions[[i]], nt, kind)
          late_runs[[length(late_runs) + 1]] <- data.frame(
            kind = kind, lib = label(libs[i]),
            threads = if (is.null(nt)) "default" else "1", rep = r,
            seconds = seconds, load_before = before)
          cat(sprintf("late %-5s %-12s %-7s run %d: %.2f s (load before %s)\n",
                      kind, label(libs[i]), late_runs[[length(late_runs)]]$threads,
                      r, seconds, before))
          Sys.sleep(1)
        }
      }
    }
  }
  late_runs <- do.call(rbind, late_runs)
  write.csv(late_runs, paste0(out, "-late-runs.csv"), row.names = FALSE)
  late_res <- aggregate(seconds ~ kind + lib + threads, data = late_runs,
                        FUN = median)
  one <- late_res[late_res$threads == "1", c("kind", "lib", "seconds")]
  names(one)[3] <- "one"
  late_res <- merge(late_res, one)
  late_res$over_one <- late_res$seconds / late_res$one
  late_res$one <- NULL
  write.csv(late_res, paste0(out, "-late.csv"), row.names = FALSE)
  cat(sprintf("\n%d x %d, load arriving %.1f s into the call (medians of %d):\n",
              nrow, ncol, late_delay, late_reps))
  print(late_res, digits = 3, row.names = FALSE)
}
cat("\nload at the end:", load(), "\n")
if (!length(rows)) quit(save = "no")

# ms per series for each shape, one line per thread count, the first build
# dashed and the last one solid.
png(paste0(out, ".png"), width = 1000, height = 600, res = 110)
shape_names <- sapply(shapes, paste, collapse = "x")
cols <- c("#1b9e77", "#d95f02", "#7570b3", "#e7298a", "#66a61e", "#e6ab02")
plot(NA, xlim = c(1, length(shape_names)),
     ylim = range(res$ms_per_series), log = "y", xaxt = "n",
     xlab = "series x length", ylab = "ms per series (log scale)",
     main = "minirocket_transform(), 9996 features: medians")
axis(1, at = seq_along(shape_names), labels = shape_names, cex.axis = 0.75)
for (k in seq_along(threads)) {
  for (i in seq_along(libs)) {
    d <- res[res$threads == threads[k] & res$lib == label(libs[i]), ]
    d <- d[match(shape_names, d$shape), ]
    lines(seq_along(shape_names), d$ms_per_series, col = cols[k],
          lty = if (i == length(libs)) 1 else 2, lwd = 2, type = "o",
          pch = if (i == length(libs)) 19 else 1)
  }
}
legend("topleft", bty = "n", cex = 0.8, ncol = 2,
       legend = c(paste(threads, "thread(s)"), label(libs)),
       col = c(cols[seq_along(threads)], rep("grey30", length(libs))),
       lty = c(rep(1, length(threads)),
               ifelse(seq_along(libs) == length(libs), 1, 2)),
       lwd = 2)
invisible(dev.off())
cat("wrote", paste0(out, c(".csv", if (busy > 0) "-busy.csv", ".png")), "\n")
