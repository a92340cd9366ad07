# predict()'s check of new series against the summary of the training
# series (velkor_warning_new_data), on every set of one or more archive
# folders. Run by hand, never by the tests or CI:
#
#   Rscript bench/new-data.R <folder> [<folder> ...]
#
# Each set: minirocket_classifier(x, y, seed = 1, num_features = 840) on
# its training split (gaps interpolated where it has any; the check does
# not depend on the features, so a small transform keeps the run short),
# then predict() of its own test split, which must not warn. Printed per
# set: how close the test series come to each threshold (the largest
# distance of a series' mean beyond the training means, in standard
# deviations of the training values, against 3; the largest ratio of a
# series' standard deviation to the training range, against 10; the
# median length against the training lengths, against 1.5) and whether the
# check fires on the test series multiplied by 1000, divided by 1000,
# shifted by 5 standard deviations of the training values, and cut to half
# their length (given as a list, which the model takes when it was fitted
# on one; the fixed-length models are fitted again on their series as a
# list for that case).

suppressPackageStartupMessages(library(velkor))
folders <- commandArgs(trailingOnly = TRUE)
if (!length(folders)) stop("usage: Rscript bench/new-data.R <folder> ...")

read_split <- function(dir, name, split) {
  base <- file.path(dir, name, paste0(name, "_", split))
  if (file.exists(paste0(base, ".ts"))) ts_read(paste0(base, ".ts"))
  else if (file.exists(paste0(base, ".tsv"))) ucr_read(paste0(base, ".tsv"))
}
fires <- function(model, x) {
  warned <- FALSE
  withCallingHandlers(
    velkor:::check_new_series(model, velkor:::as_series(
      x, "newdata", velkor:::missing_rule(model$transform))),
    velkor_warning_new_data = function(w) {
      warned <<- TRUE
      invokeRestart("muffleWarning")
    })
  warned
}
as_cases <- function(x) if (is.list(x)) x else asplit(x, 1)

cat(sprintf("%s, velkor %s, load %s\n", R.version.string,
            packageVersion("velkor"), readLines("/proc/loadavg")))
rows <- list()
for (dir in folders) {
  for (name in sort(basename(list.dirs(dir, recursive = FALSE)))) {
    train <- read_split(dir, name, "TRAIN")
    test <- read_split(dir, name, "TEST")
    if (is.null(train) || is.null(test)) next
    gaps <- anyNA(train$x, recursive = TRUE) || anyNA(test$x, recursive = TRUE)
    rule <- if (gaps) "interpolate" else "refuse"
    fit <- function(x) {
      minirocket_classifier(x, train$y, seed = 1, num_features = 840,
                            missing_values = rule, n_threads = 1)
    }
    model <- fit(train$x)
    own <- 0L
    withCallingHandlers(predict(model, test$x, n_threads = 1),
                        velkor_warning_new_data = function(w) {
                          own <<- own + 1L
                          cat("  ", conditionMessage(w), "\n")
                          invokeRestart("muffleWarning")
                        })
    ref <- model$series_summary
    m <- velkor:::series_moments(velkor:::as_series(test$x, "x", rule))
    beyond <- pmax(sweep(m$mean, 2, ref$level[2, ]),
                   -sweep(m$mean, 2, ref$level[1, ]), 0)
    level <- max(sweep(beyond, 2, ref$spread, "/"))
    scale <- max(sweep(m$sd, 2, ref$scale[2, ], "/"),
                 sweep(1 / m$sd, 2, 1 / ref$scale[1, ], "/"))
    len <- stats::median(m$lengths)
    len <- max(len / ref$length[3], ref$length[1] / len)
    listed <- if (is.list(train$x)) model else fit(as_cases(train$x))
    spread <- ref$spread[1]
    row <- data.frame(
      folder = basename(dir), dataset = name, warned = own,
      level = level, scale = scale, length = len,
      times_1000 = fires(model, if (is.list(test$x)) lapply(test$x, `*`, 1000)
                         else test$x * 1000),
      over_1000 = fires(model, if (is.list(test$x)) lapply(test$x, `/`, 1000)
                        else test$x / 1000),
      shift_5sd = fires(model, if (is.list(test$x))
                          lapply(test$x, `+`, 5 * spread)
                        else test$x + 5 * spread),
      half_length = fires(listed, lapply(as_cases(test$x), function(v) {
        v[seq_len(max(1L, length(v) %/% 2L))]
      })))
    cat(sprintf(paste0("%-12s %-30s own test warned %d; level %.3g sd, ",
                       "scale x%.3g, length x%.3g; fires on x1000 %s, ",
                       "/1000 %s, +5 sd %s, half length %s\n"),
                row$folder, name, own, level, scale, len, row$times_1000,
                row$over_1000, row$shift_5sd, row$half_length))
    rows[[paste(dir, name)]] <- row
  }
}
res <- do.call(rbind, rows)
cat(sprintf(paste0("%d sets: own test series warned on %d; worst level %.3g ",
                   "sd (%s), scale x%.3g (%s), length x%.3g (%s); the check ",
                   "fired on x1000 %d, /1000 %d, +5 sd %d, half length %d\n"),
            nrow(res), sum(res$warned > 0), max(res$level),
            res$dataset[which.max(res$level)], max(res$scale),
            res$dataset[which.max(res$scale)], max(res$length),
            res$dataset[which.max(res$length)], sum(res$times_1000),
            sum(res$over_1000), sum(res$shift_5sd), sum(res$half_length)))
cat("load at the end", readLines("/proc/loadavg"), "\n")
