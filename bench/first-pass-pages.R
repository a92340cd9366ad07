# Fresh pages of a first-pass worker: one forked process turns 60 parts of
# series into counts, as a worker of the first pass does task after task
# (count_task(): the counts, their sums, the garbage collected after each),
# for a part size of CRB bytes of features (default the package's), and
# prints its minor page faults and user time every ten tasks. A worker that
# reuses its memory faults in its pages during the first tasks only.
#   CRB=16777216 Rscript bench/first-pass-pages.R
suppressMessages(library(velkor))
ns <- asNamespace("velkor")
crb <- as.numeric(Sys.getenv("CRB", get("count_rows_bytes", ns)))
unlockBinding("count_rows_bytes", ns)
assign("count_rows_bytes", crb, ns)
set.seed(1)
len <- 150
per <- ns$count_rows(9996)
n <- per * 60
x <- matrix(rnorm(n * len), n)
obj <- minirocket_fit(x[1:2000, ], seed = 1)
data <- list(object = obj, s = ns$as_series(x), width = 2L,
             scales = new.env(parent = emptyenv()))
stat <- function() {
  f <- strsplit(sub("^.*\\) ", "", readLines("/proc/self/stat")), " ")[[1]]
  as.numeric(f[c(8, 12)])
}
job <- parallel::mcparallel({
  out <- character()
  a <- stat()
  for (b in 1:60) {
    v <- ns$count_task(data, (b - 1) * per + seq_len(per))
    rm(v)
    if (b %% 10 == 0) {
      d <- stat() - a
      out <- c(out, sprintf("tasks %2d-%2d: %6d page faults, user %.2f s",
                            b - 9, b, d[1], d[2] / 100))
      a <- stat()
    }
  }
  out
})
cat(sprintf("parts of %.0f MB of features (%d series of 9,996 features)\n",
            crb / 2^20, per))
cat(parallel::mccollect(job)[[1]], sep = "\n")
