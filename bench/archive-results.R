# The table behind the vignette "Reproducing the published accuracy": the
# classifier (9996 features, seed 1, default penalties) on the default
# train/test split of every set of the univariate archive folder that has a
# published figure, with its test accuracy and times beside the paper's
# default-split accuracy (`split0` of the folder's published.csv) and the
# mean over its 30 resamples (`mean30`).
#
# Usage (from the repository root, velkor installed):
#   Rscript bench/archive-results.R [ARCHIVE_DIR] [THREADS] [OUT.csv]
# Defaults: ../shared/data/ucr-archive, default (the user's default thread
# count, as bench/archive.R's "default"), inst/extdata/archive-results.csv.
# With FROM=file.csv in the environment, the table is made from a run of
# bench/archive.R (its CSV) instead of fitting again: the same accuracies,
# that run's times, the published figures from the folder.
args <- commandArgs(trailingOnly = TRUE)
dir <- if (length(args) >= 1L) args[1L] else "../shared/data/ucr-archive"
threads <- if (length(args) >= 2L && args[2L] != "default") {
  as.integer(args[2L])
}
out <- if (length(args) >= 3L) args[3L] else "inst/extdata/archive-results.csv"
library(velkor)

published <- utils::read.csv(file.path(dir, "published.csv"))
sets <- intersect(published$dataset, list.dirs(dir, full.names = FALSE))
cat(sprintf("%d sets with a published figure in %s, threads: %s; load %s\n",
            length(sets), dir, if (is.null(threads)) "default" else threads,
            paste(readLines("/proc/loadavg"), collapse = "")))

elapsed <- function(expr) unname(system.time(expr)[["elapsed"]])

from <- Sys.getenv("FROM")
run <- if (nzchar(from)) utils::read.csv(from)
rows <- if (!is.null(run)) lapply(sets, function(name) {
  r <- run[run$dataset == name, ]
  row <- published[published$dataset == name, ]
  data.frame(dataset = name, n_train = r$n_train, n_test = r$n_test,
             length = r$length_max, classes = r$classes,
             accuracy = round(r$accuracy, 4),
             published = round(row$split0, 4),
             published_mean30 = round(row$mean30, 4),
             fit_s = round(r$fit_s, 3), predict_s = round(r$predict_s, 3),
             published_train_s = row$train_s,
             published_test_s = row$test_s)
}) else lapply(sets, function(name) {
  read <- function(part) ts_read(file.path(dir, name,
                                           sprintf("%s_%s.ts", name, part)))
  train <- read("TRAIN")
  test <- read("TEST")
  fit_s <- elapsed(model <- minirocket_classifier(train$x, train$y, seed = 1,
                                                  n_threads = threads))
  predict_s <- elapsed(pred <- predict(model, test$x, n_threads = threads))
  truth <- factor(as.character(test$y), levels = levels(pred))
  row <- published[published$dataset == name, ]
  out <- data.frame(dataset = name, n_train = nrow(train$x),
                    n_test = nrow(test$x), length = ncol(train$x),
                    classes = nlevels(train$y),
                    accuracy = round(mean(pred == truth), 4),
                    published = round(row$split0, 4),
                    published_mean30 = round(row$mean30, 4),
                    fit_s = round(fit_s, 3), predict_s = round(predict_s, 3),
                    published_train_s = row$train_s,
                    published_test_s = row$test_s)
  cat(sprintf("%-30s %.4f (published %.4f)  %6.2f s + %6.2f s\n", name,
              out$accuracy, out$published, fit_s, predict_s))
  out
})
results <- do.call(rbind, rows)
utils::write.csv(results, out, row.names = FALSE)
cat(sprintf(paste0("%d sets: mean accuracy %.4f, published %.4f; ",
                   "%.1f s in all (fit %.1f, predict %.1f)\n"),
            nrow(results), mean(results$accuracy), mean(results$published),
            sum(results$fit_s + results$predict_s), sum(results$fit_s),
            sum(results$predict_s)))
cat(sprintf("load %s\nWritten to %s\n",
            paste(readLines("/proc/loadavg"), collapse = ""), out))
