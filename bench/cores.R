# How far this machine itself lets a transform scale over its processors,
# with no parallel region involved: one-thread transforms, each in its own
# process pinned to one processor (taskset), run first one at a time and then
# all at once; then the same work as one call on as many threads.
#
#   Rscript bench/cores.R LIB
#
# LIB holds a build of velkor. Environment: SHAPE (series x length, default
# "1000x500"), CPUS (processors to use, default all), REPS (timed calls per
# process, default 5). Linux only (taskset).
#
# A call on k threads gives each thread the same rows and waits, in each of
# its parallel regions, for the slowest thread. So its speed-up over one
# thread is at most k x (one process alone on the fastest processor) / (the
# slowest of k processes running together): the figure printed as "cap".
args <- commandArgs(trailingOnly = TRUE)
if (length(args) != 1) {
  stop("usage: Rscript bench/cores.R LIB")
}
lib <- normalizePath(args[1])
shape <- as.integer(strsplit(Sys.getenv("SHAPE", "1000x500"), "x")[[1]])
cpus <- as.integer(strsplit(Sys.getenv(
  "CPUS", paste(seq_len(parallel::detectCores()) - 1L, collapse = ",")),
  ",")[[1]])
reps <- as.integer(Sys.getenv("REPS", "5"))
if (!nzchar(Sys.which("taskset"))) {
  stop("taskset is needed (util-linux)")
}
load <- function() readLines("/proc/loadavg")
cat(sprintf("%d x %d, processors %s; load at the start: %s\n", shape[1],
            shape[2], paste(cpus, collapse = ","), load()))

# One process: the data and the fit, one warm-up call, then it waits for the
# go file and prints the median of reps timed calls on n_threads threads.
worker <- tempfile(fileext = ".R")
go <- tempfile()
writeLines(c(
  sprintf("suppressPackageStartupMessages(library(velkor, lib.loc = %s))",
          deparse(lib)),
  "a <- commandArgs(TRUE); nt <- as.integer(a[1]); go <- a[2]",
  sprintf("set.seed(1); X <- matrix(rnorm(%d * %d), %d)", shape[1], shape[2],
          shape[1]),
  "X <- t(apply(X, 1, cumsum))",
  "fit <- minirocket_fit(X[seq_len(min(nrow(X), 200)), ], 10000, seed = 1)",
  "invisible(minirocket_transform(fit, X, n_threads = nt))",
  "cat('ready\\n')",
  "while (!file.exists(go)) Sys.sleep(0.01)",
  sprintf("t <- replicate(%d, system.time(minirocket_transform(fit, X,", reps),
  "  n_threads = nt))[['elapsed']])",
  "cat(median(t), '\\n')"), worker)

# Starts one process per element of pin (processors, or NULL for no pinning),
# waits until all are ready, lets them go together and returns their medians.
run_together <- function(pin, n_threads = 1L) {
  unlink(go)
  procs <- lapply(pin, function(cpu) {
    cmd <- c(if (!is.null(cpu)) c("taskset", "-c", cpu), "Rscript", worker,
             n_threads, go)
    processx::process$new(cmd[1], cmd[-1], stdout = "|", stderr = "|")
  })
  lines <- rep("", length(procs))
  while (!all(grepl("ready", lines))) {
    for (i in seq_along(procs)) {
      lines[i] <- paste0(lines[i], procs[[i]]$read_output())
      if (!procs[[i]]$is_alive() && !grepl("ready", lines[i])) {
        stop("a process failed: ", procs[[i]]$read_all_error())
      }
    }
    Sys.sleep(0.05)
  }
  file.create(go)
  vapply(seq_along(procs), function(i) {
    procs[[i]]$wait()
    out <- paste0(lines[i], procs[[i]]$read_all_output())
    as.numeric(sub(".*ready\\s*", "", out))
  }, numeric(1))
}

alone <- vapply(cpus, function(cpu) run_together(list(cpu)), numeric(1))
together <- run_together(as.list(cpus))
k <- length(cpus)
threaded <- run_together(list(NULL), k)
single <- run_together(list(NULL), 1L)
unlink(c(worker, go))

ms <- function(s) 1000 * s / shape[1]
print(data.frame(processor = cpus, alone_ms_per_series = round(ms(alone), 3),
                 together_ms_per_series = round(ms(together), 3),
                 slowdown = round(together / alone, 2)), row.names = FALSE)
cat(sprintf(paste0(
  "\nfastest alone %.3f, slowest alone %.3f, slowest together %.3f ms per ",
  "series\ncap on a %d-thread speed-up: %.2f\nmeasured, one call: 1 thread ",
  "%.3f, %d threads %.3f ms per series, speed-up %.2f\nload at the end: %s\n"),
  ms(min(alone)), ms(max(alone)), ms(max(together)), k,
  k * min(alone) / max(together), ms(single), k, ms(threaded),
  single / threaded, load()))
