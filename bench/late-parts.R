# Where the time of a long transform goes when the count follows the machine
# (10,000 x 500, 9,996 features, the slices of groups of blocks.R):
#   Rscript bench/late-parts.R calls   # one module call of one group on
#       1,000 and 10,000 rows at 1 and 8 threads: the cost of a call beside
#       its groups (its buffers, the copy of its rows)
#   Rscript bench/late-parts.R slices  # the same groups on one thread:
#       one plain call, slices over all the rows, slices over blocks of
#       1,000 rows (medians of three, and whether the features agree)
#   Rscript bench/late-parts.R trace   # the default count slice by slice
#       (the pilot's count, the slice's time, the tasks running elsewhere)
#       in a call into which six busy loops start 0.3 s in, then one thread
# Each under the benchmark lock: flock /tmp/velkor-bench.lock Rscript ...
part <- commandArgs(trailingOnly = TRUE)[1]
suppressMessages(library(velkor))
ns <- asNamespace("velkor")
set.seed(1)
x <- matrix(rnorm(10000 * 500), 10000)
fit <- minirocket_fit(x[1:1000, ], seed = 1)
invisible(minirocket_transform(fit, x[1:200, ]))
s <- ns$as_series(x)
slices <- ns$work_slices(fit, 10000, 500)
fixed <- function(k) list(count = function() k, record = function(...) NULL)
elapsed <- function(e) system.time(e)[[3]]
bare <- function(m) `attributes<-`(m, attributes(m)["dim"])
if (part == "calls") {
  one <- ns$group_slice(fit, 5L)$object
  for (rows in c(1000L, 10000L)) for (k in c(1L, 8L)) {
    part_rows <- ns$subset_cases(s, seq_len(rows))
    t <- median(replicate(7, elapsed(ns$module_features(one, part_rows, k))))
    cat(sprintf("%5d rows, %d thread(s): one group %.1f ms\n", rows, k, 1000 * t))
  }
  cat(sprintf("the whole result's zeros (%d x %d): %.2f s\n", 10000L,
              fit$num_features,
              elapsed(ns$zero_features(10000, fit$num_features))))
} else if (part == "slices") {
  pieces <- lapply(unname(split(1:10000, ceiling((1:10000) / 1000))),
                   function(r) ns$subset_cases(s, r))
  in_pieces <- function() {
    f <- ns$zero_features(10000, fit$num_features)
    for (sl in slices) {
      f[, sl$columns] <- do.call(rbind, lapply(pieces, function(p) {
        ns$module_features(sl$object, p, 1L)
      }))
    }
    f
  }
  out <- list()
  t <- replicate(3, c(
    plain = elapsed(out$a <<- minirocket_transform(fit, x, n_threads = 1)),
    all_rows = elapsed(out$b <<- ns$piloted_block(s, fit, slices, fixed(1L))),
    pieces = elapsed(out$d <<- in_pieces())))
  print(apply(t, 1, median))
  cat("same features:", identical(bare(out$a), bare(out$b)),
      identical(bare(out$a), bare(out$d)), "\n")
} else if (part == "trace") {
  log <- new.env()
  made <- ns$new_thread_pilot
  unlockBinding("new_thread_pilot", ns)
  assign("new_thread_pilot", function(...) {
    p <- made(...)
    t0 <- proc.time()[[3]]
    count <- p$count
    record <- p$record
    p$count <- function() {
      n <- count()
      log$at <- c(at = proc.time()[[3]] - t0, count = n)
      n
    }
    p$record <- function(n, values, seconds) {
      log$rows[[length(log$rows) + 1L]] <- c(log$at, seconds = seconds,
                                             elsewhere = ns$busy_elsewhere())
      record(n, values, seconds)
    }
    p
  }, ns)
  for (k in list(NULL, 1L)) {
    log$rows <- list()
    loops <- processx::process$new("sh", c("-c", paste(
      "sleep 0.3; for i in 1 2 3 4 5 6; do (while :; do :; done) & done;",
      "wait")), cleanup_tree = TRUE)
    t <- elapsed(minirocket_transform(fit, x, n_threads = k))
    loops$kill_tree()
    cat(sprintf("%s: %.2f s\n", if (is.null(k)) "default" else "one thread", t))
    if (length(log$rows)) print(round(do.call(rbind, log$rows), 3))
    Sys.sleep(2)
  }
}
