# How long an interrupt takes to stop a transform: 9000 random walks of
# length 300 at 9,996 features, transformed in a background R process on two
# threads, or on two future workers of one thread, forked (plan(multicore))
# or separate R sessions (plan(multisession)).
# The process is sent SIGINT a few seconds into the transform, and the time
# until it has ended is taken; reps of each, interleaved, medians printed.
#
#   R_LIBS=<library with velkor> Rscript bench/interrupt.R [reps] [delay s]
args <- commandArgs(trailingOnly = TRUE)
reps <- if (length(args)) as.integer(args[1]) else 3L
delay <- if (length(args) > 1L) as.numeric(args[2]) else 3

transform_until_stopped <- function(parallel) {
  suppressPackageStartupMessages(library(velkor))
  set.seed(1)
  x <- t(apply(matrix(rnorm(9000 * 300), 9000), 1, cumsum))
  fit <- minirocket_fit(x[1:200, ], num_features = 10000, seed = 1)
  # plan() reads its argument unevaluated: each strategy by its own name.
  if (parallel == "multicore") future::plan(future::multicore, workers = 2L)
  if (parallel == "multisession") {
    future::plan(future::multisession, workers = 2L)
  }
  cat("ready\n")
  minirocket_transform(fit, x, n_threads = if (parallel == "threads") 2L else 1L,
                       parallel = if (parallel == "threads") "threads" else "future")
}

stop_time <- function(parallel) {
  p <- callr::r_bg(transform_until_stopped, list(parallel),
                   libpath = .libPaths(), stdout = "|", stderr = "|",
                   cleanup_tree = TRUE)
  on.exit(p$kill_tree())
  repeat {
    p$poll_io(1000)
    if (any(grepl("ready", p$read_output_lines()))) break
    if (!p$is_alive()) stop("the background process ended early")
  }
  Sys.sleep(delay)
  t0 <- proc.time()[["elapsed"]]
  p$interrupt()
  p$wait(120000)
  if (p$is_alive()) return(NA_real_)
  proc.time()[["elapsed"]] - t0
}

setups <- c("threads, 2" = "threads", "multicore, 2 x 1" = "multicore",
            "multisession, 2 x 1" = "multisession")
times <- matrix(NA_real_, reps, length(setups),
                dimnames = list(NULL, names(setups)))
for (r in seq_len(reps)) {
  for (i in seq_along(setups)) times[r, i] <- stop_time(setups[[i]])
}
cat(sprintf(paste0("9000 x 300, 9996 features, SIGINT %g s into the ",
                   "transform; seconds until the process ended:\n"), delay))
print(round(times, 2))
cat("medians:\n")
print(round(apply(times, 2L, stats::median), 2))
