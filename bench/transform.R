# Speed of the batch transform, velkor:::minirocket_transform_cpp, on
# paper-like parameters, for one or more builds of velkor in the same run.
#
#   Rscript bench/transform.R LIB [LIB ...]
#
# Each LIB is a library holding a build of velkor (e.g. /tmp/rlib-base for the
# straightforward build and a library with the current one). Every
# measurement runs in a fresh R process (callr) that loads velkor from LIB,
# so that builds do not mix and the native peak memory (VmHWM) is the
# transform's own. Environment: REPS (repetitions, default 5; the median is
# reported), SHAPES (e.g. "1000x500,10000x150,100x5000"), THREADS (e.g. "1,8";
# default 1 and all processors).
args <- commandArgs(trailingOnly = TRUE)
if (length(args) == 0) {
  stop("usage: Rscript bench/transform.R LIB [LIB ...]")
}
reps <- as.integer(Sys.getenv("REPS", "5"))
shapes <- strsplit(strsplit(Sys.getenv("SHAPES",
                                       "1000x500,10000x150,100x5000"),
                            ",")[[1]], "x")
threads <- as.integer(strsplit(Sys.getenv(
  "THREADS", paste(1, parallel::detectCores())), "[, ]+")[[1]])

# One measurement, in a child process: builds the data and the paper-like
# parameters (same seed, so the same for every build), then times the
# transform. Returns the median time and the peak memory.
measure <- function(nrow, ncol, n_threads, reps) {
  status <- function(field) {
    line <- grep(paste0("^", field, ":"), readLines("/proc/self/status"),
                 value = TRUE)
    as.numeric(gsub("[^0-9]", "", line)) * 1024
  }
  set.seed(1)
  X <- matrix(rnorm(nrow * ncol), nrow, ncol)
  X <- t(apply(X, 1, cumsum))

  # Dilations floor(2^e), e evenly spaced in 0 .. log2((L - 1) / 8), at most
  # 32 distinct; 119 features per kernel spread over the dilations in
  # proportion to how often each occurs; padding alternating 0/1.
  e <- seq(0, log2((ncol - 1) / 8), length.out = 32)
  occurrences <- table(floor(2^e))
  dilations <- as.integer(names(occurrences))
  per_dilation <- floor(119 * occurrences / 32)
  extra <- 119 - sum(per_dilation)
  per_dilation[seq_len(extra)] <- per_dilation[seq_len(extra)] + 1
  G <- 84 * length(dilations)
  kernel_ids <- rep(0:83, times = length(dilations))
  group_dilation <- rep(dilations, each = 84)
  counts <- rep(as.integer(per_dilation), each = 84)
  padding <- rep_len(0:1, G)
  offsets <- c(0L, cumsum(counts))
  # Biases from quantiles of the convolution of a random training series, so
  # that the counting does realistic work.
  biases <- numeric(offsets[G + 1])
  for (g in seq_len(G)) {
    y <- velkor:::minirocket_get_convolutions_cpp(
      X[sample(nrow, 1), ], kernel_ids[g], group_dilation[g])
    if (padding[g] == 1) {
      y <- y[seq(4 * group_dilation[g] + 1, length.out = ncol - 8 * group_dilation[g])]
    }
    biases[offsets[g] + seq_len(counts[g])] <-
      quantile(y, runif(counts[g]), names = FALSE)
  }

  run <- function() {
    velkor:::minirocket_transform_cpp(X, kernel_ids, group_dilation, padding,
                                      offsets, biases, n_threads)
  }
  # Peak memory of one call: writing 5 to clear_refs resets the peak RSS
  # (VmHWM) to the current RSS.
  gc()
  rss_before <- status("VmRSS")
  try(writeLines("5", "/proc/self/clear_refs"), silent = TRUE)
  res <- run()
  peak <- status("VmHWM") - rss_before
  rm(res)
  gc()
  m <- bench::mark(run(), iterations = reps, check = FALSE,
                   filter_gc = FALSE)
  times <- as.numeric(m$time[[1]])
  r_alloc <- m$mem_alloc
  list(time = median(times), groups = G, features = offsets[G + 1],
       peak = peak, r_alloc = as.numeric(r_alloc),
       result = 8 * nrow * offsets[G + 1])
}

load <- function() readLines("/proc/loadavg")
cat(sprintf("machine: %s, %d processors\n",
            sub(".*: ", "", grep("model name", readLines("/proc/cpuinfo"),
                                 value = TRUE)[1]),
            parallel::detectCores()))
cat("load average at the start:", load(), "\n")
rows <- list()
for (shape in shapes) {
  nrow <- as.integer(shape[1])
  ncol <- as.integer(shape[2])
  for (lib in args) {
    one <- NULL
    for (nt in threads) {
      m <- callr::r(measure, args = list(nrow, ncol, nt, reps),
                    libpath = c(lib, .libPaths()))
      if (is.null(one)) one <- m$time
      rows[[length(rows) + 1]] <- data.frame(
        lib = lib, shape = paste0(nrow, "x", ncol), threads = nt,
        groups = m$groups, ms_per_series = 1000 * m$time / nrow,
        ns_per_position = 1e9 * m$time / (nrow * m$groups * ncol),
        speedup = one / m$time,
        extra_peak_MB = (m$peak - m$result) / 2^20,
        R_alloc_MB = m$r_alloc / 2^20)
      print(rows[[length(rows)]], digits = 3, row.names = FALSE)
    }
  }
}
cat("\nload average at the end:", load(), "\n")
print(do.call(rbind, rows), digits = 3, row.names = FALSE)
