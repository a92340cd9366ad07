# Speed of the file readers, medians of interleaved runs:
#   1. ucr_read() on a generated 56 MB UCR-style file (2200 series of length
#      2500, tab-separated, 7 significant digits, as the archive writes them),
#      beside scan() of the same file as plain numbers (the floor) and, when
#      the script runs in a git checkout, the line-splitting reader of
#      commit 76ec164 that ucr_read() replaced;
#   2. the same file padded with NaN (every other series a fifth shorter),
#      which ucr_read() returns as a list of variable-length series;
#   3. ts_read() on the archive's largest .ts files, when present.
# Usage (from the repository root, velkor installed):
#   Rscript bench/readers.R [runs, default 5] [uea folder, default ../shared/data/uea]
library(velkor)

args <- commandArgs(trailingOnly = TRUE)
runs <- if (length(args) >= 1L) as.integer(args[[1]]) else 5L
uea <- if (length(args) >= 2L) args[[2]] else "../shared/data/uea"

elapsed <- function(expr) {
  t0 <- proc.time()[["elapsed"]]
  force(expr)
  proc.time()[["elapsed"]] - t0
}

write_ucr <- function(path, n, len, pad = FALSE) {
  set.seed(1)
  values <- matrix(sprintf("%.7g", rnorm(n * len)), n)
  if (pad) values[seq(2, n, 2), seq(round(0.8 * len), len)] <- "NaN"
  lines <- do.call(paste, c(list(sample(1:5, n, TRUE)), asplit(values, 2),
                            sep = "\t"))
  writeLines(lines, path)
  path
}

old_reader <- function() {
  src <- tryCatch(system2("git", c("show", "76ec164:R/ucr.R"), stdout = TRUE,
                          stderr = FALSE),
                  error = function(e) NULL, warning = function(w) NULL)
  if (!length(src)) return(NULL)
  env <- new.env()
  eval(parse(text = src), env)
  env$ucr_read
}

plain <- tempfile(fileext = ".tsv")
padded <- tempfile(fileext = ".tsv")
invisible(write_ucr(plain, 2200, 2500))
invisible(write_ucr(padded, 2200, 2500, pad = TRUE))
cat(sprintf("files: %.1f MB plain, %.1f MB padded\n", file.size(plain) / 1e6,
            file.size(padded) / 1e6))

variants <- list(
  "scan(what = double())" = function() {
    scan(plain, what = double(), sep = "\t", quiet = TRUE)
  },
  "ucr_read()" = function() ucr_read(plain),
  "ucr_read(), NaN-padded" = function() ucr_read(padded)
)
old <- old_reader()
if (!is.null(old)) {
  variants[["76ec164 ucr_read()"]] <- function() old(plain)
  stopifnot(identical(old(plain), ucr_read(plain)))
}
stopifnot(is.list(ucr_read(padded)$x))

times <- matrix(NA_real_, runs, length(variants),
                dimnames = list(NULL, names(variants)))
for (r in seq_len(runs)) {
  for (v in names(variants)) {
    gc()
    times[r, v] <- elapsed(variants[[v]]())
  }
}
cat(sprintf("%-26s median %6.2f s  (min %.2f, max %.2f, %d runs)\n",
            colnames(times), apply(times, 2, median), apply(times, 2, min),
            apply(times, 2, max), runs), sep = "")

ts_files <- file.path(uea, c("PenDigits/PenDigits_TRAIN.ts",
                             "UWaveGestureLibrary/UWaveGestureLibrary_TEST.ts",
                             "NATOPS/NATOPS_TEST.ts"))
for (f in ts_files[file.exists(ts_files)]) {
  t <- vapply(seq_len(runs), function(i) elapsed(ts_read(f)), numeric(1))
  cat(sprintf("ts_read %-40s median %5.3f s (%d runs, %.1f MB)\n",
              basename(f), median(t), runs, file.size(f) / 1e6))
}
unlink(c(plain, padded))
