# The classifier over a whole archive folder, against the method's published
# default-split results. Run by hand, never by the tests or CI:
#
#   Rscript bench/archive.R <folder> [threads] [output prefix]
#
# <folder> holds one folder per data set, <Name>/<Name>_TRAIN.ts and
# <Name>_TEST.ts (read with ts_read()) or the UCR archive's <Name>_TRAIN.tsv
# and <Name>_TEST.tsv (ucr_read()). Each set is fitted with
# minirocket_classifier(x, y, seed = 1) on its training split, with
# missing values interpolated where the set has any, and its test split
# predicted. `threads` is the transform's thread count (default: velkor's
# default); the BLAS is whatever this R process loaded (see the summary
# line). SETS=A,B limits the run to some sets; PUBLISHED names the published
# table (default: published.csv in the folder, if there).
#
# Writes <prefix>.csv (default bench/results/archive) with one row per set
# and <prefix>.png (accuracy and time against the paper's, per set), and
# prints one summary line.
#
# LIBS=/lib/a,/lib/b compares builds: each set runs in a fresh Rscript per
# library (R_LIBS set to it), the libraries taking turns set by set, so that
# the machine's load falls on all of them alike; each library gets its own
# <prefix>-<i>.csv, .png and summary line. LD_PRELOAD (another BLAS) and
# OPENBLAS_NUM_THREADS pass on to those processes. The published figure compared is `split0`, the default
# split, never `mean30` (the mean over resamples): see the folder's README.

suppressPackageStartupMessages(library(velkor))
args <- commandArgs(trailingOnly = TRUE)
if (!length(args)) {
  stop("usage: Rscript bench/archive.R <folder> [threads] [output prefix]")
}
folder <- normalizePath(args[1], mustWork = TRUE)
threads <- if (length(args) > 1 && args[2] != "default") as.integer(args[2])
prefix <- if (length(args) > 2) args[3] else "bench/results/archive"
published_path <- Sys.getenv("PUBLISHED", file.path(folder, "published.csv"))
published <- if (file.exists(published_path)) {
  utils::read.csv(published_path, stringsAsFactors = FALSE)
}

sets <- sort(basename(list.dirs(folder, recursive = FALSE)))
only <- Sys.getenv("SETS")
if (nzchar(only)) sets <- intersect(sets, strsplit(only, ",")[[1]])

# The split files of a set and the reader they need, or NULL.
split_files <- function(name) {
  for (ext in c("ts", "tsv")) {
    files <- file.path(folder, name, paste0(name, c("_TRAIN.", "_TEST."), ext))
    if (all(file.exists(files))) {
      return(list(files = files, read = if (ext == "ts") ts_read else ucr_read))
    }
  }
  NULL
}

has_na <- function(x) anyNA(x, recursive = TRUE)
lengths_of <- function(x) {
  if (is.list(x)) {
    vapply(x, function(s) if (is.matrix(s)) ncol(s) else length(s), 1L)
  } else {
    dim(x)[length(dim(x))]
  }
}
# Builds without the missing-value choice are run as they are, so that the
# script also measures the code before it.
can_interpolate <- "missing_values" %in% names(formals(minirocket_classifier))

blas <- extSoftVersion()[["BLAS"]]
load_start <- readLines("/proc/loadavg")
cat(sprintf("%s, velkor %s, BLAS %s, transform threads %s, %d sets, load %s\n",
            R.version.string, packageVersion("velkor"), blas,
            if (is.null(threads)) "default" else threads, length(sets),
            load_start))

run_set <- function(name) {
  split <- split_files(name)
  row <- data.frame(dataset = name, n_train = NA, n_test = NA,
                    length_min = NA, length_max = NA, classes = NA,
                    missing = NA, method = NA, accuracy = NA, fit_s = NA,
                    predict_s = NA, error = "", stringsAsFactors = FALSE)
  if (is.null(split)) {
    row$error <- "no TRAIN/TEST pair"
    return(row)
  }
  train <- split$read(split$files[1])
  test <- split$read(split$files[2])
  len <- range(lengths_of(train$x), lengths_of(test$x))
  row[c("n_train", "n_test", "length_min", "length_max", "classes")] <-
    list(length(train$y), length(test$y), len[1], len[2],
         nlevels(factor(train$y)))
  row$missing <- has_na(train$x) || has_na(test$x)
  extra <- if (row$missing && can_interpolate) {
    list(missing_values = "interpolate")
  }
  res <- tryCatch({
    fit_s <- system.time(model <- do.call(
      minirocket_classifier,
      c(list(train$x, train$y, seed = 1, n_threads = threads), extra)))
    pred_s <- system.time(pred <- predict(model, test$x, n_threads = threads))
    list(method = model$method, accuracy = mean(as.character(pred) ==
                                                  as.character(test$y)),
         fit_s = fit_s[["elapsed"]], predict_s = pred_s[["elapsed"]])
  }, error = function(e) list(error = conditionMessage(e)))
  row[names(res)] <- res
  row
}

show_row <- function(row) {
  cat(sprintf("%-30s n=%5s/%5s  %-8s acc %s  fit %7s s  predict %6s s %s\n",
              row$dataset, row$n_train, row$n_test, row$method,
              formatC(as.numeric(row$accuracy), format = "f", digits = 4),
              formatC(as.numeric(row$fit_s), format = "f", digits = 2),
              formatC(as.numeric(row$predict_s), format = "f", digits = 2),
              row$error))
}

# The CSV, the summary line and the picture of one build's rows.
report <- function(res, prefix, blas, load_start) {
  if (!is.null(published)) {
    res <- merge(res, published[c("dataset", "split0", "train_s", "test_s")],
                 by = "dataset", all.x = TRUE, sort = TRUE)
  }
  utils::write.csv(res, paste0(prefix, ".csv"), row.names = FALSE)
  ok <- is.na(res$error) | res$error == ""
  time_s <- res$fit_s + res$predict_s
  line <- sprintf(paste0("%d of %d sets ran; mean accuracy %.4f; fit %.1f s ",
                         "+ predict %.1f s = %.1f s"),
                  sum(ok), nrow(res), mean(res$accuracy[ok]),
                  sum(res$fit_s[ok]), sum(res$predict_s[ok]), sum(time_s[ok]))
  both <- rep(FALSE, nrow(res))
  if (!is.null(published)) {
    both <- ok & !is.na(res$split0)
    diff <- res$accuracy[both] - res$split0[both]
    # A tie is the same number of test series right: within half a series.
    tie <- abs(diff) < 0.5 / res$n_test[both]
    paper_s <- sum(res$train_s[both] + res$test_s[both])
    line <- paste0(line, sprintf(paste0(
      "; on the %d published sets: accuracy %.4f vs paper %.4f, ",
      "wins/ties/losses %d/%d/%d, worst %+.4f (%s), ",
      "time %.1f s (fit %.1f) vs paper %.1f s (train %.1f) = %.2f x"),
      sum(both), mean(res$accuracy[both]), mean(res$split0[both]),
      sum(diff > 0 & !tie), sum(tie), sum(diff < 0 & !tie), min(diff),
      res$dataset[both][which.min(diff)], sum(time_s[both]),
      sum(res$fit_s[both]), paper_s, sum(res$train_s[both]),
      sum(time_s[both]) / paper_s))
  }
  blas_name <- paste(utils::tail(strsplit(blas, "/")[[1]], 2), collapse = "/")
  cat(sprintf("%s: BLAS %s, threads %s, load %s -> %s\n", prefix, blas_name,
              if (is.null(threads)) "default" else threads,
              paste(strsplit(load_start, " ")[[1]][1:3], collapse = " "),
              paste(strsplit(readLines("/proc/loadavg"), " ")[[1]][1:3],
                    collapse = " ")))
  cat(line, "\n")
  if (!any(both)) return(invisible())
  grDevices::png(paste0(prefix, ".png"), width = 1100, height = 540)
  graphics::par(mfrow = c(1, 2), mar = c(4.5, 4.5, 3, 1))
  b <- res[both, ]
  graphics::plot(b$split0, b$accuracy, xlim = c(0.4, 1), ylim = c(0.4, 1),
                 pch = 19, col = "steelblue",
                 xlab = "paper, default split", ylab = "velkor, seed 1",
                 main = sprintf("Test accuracy, %d sets", nrow(b)))
  graphics::abline(0, 1, lty = 2)
  graphics::abline(-0.05, 1, lty = 3, col = "grey50")
  paper_t <- b$train_s + b$test_s
  ours_t <- b$fit_s + b$predict_s
  lim <- range(paper_t, ours_t)
  graphics::plot(paper_t, ours_t, log = "xy", xlim = lim, ylim = lim,
                 pch = 19, col = "darkorange",
                 xlab = "paper: train + test, s",
                 ylab = "velkor: fit + predict, s",
                 main = sprintf("Time per set, BLAS %s", blas_name))
  graphics::abline(0, 1, lty = 2)
  worst <- order(ours_t / paper_t, decreasing = TRUE)[1:3]
  graphics::text(paper_t[worst], ours_t[worst], b$dataset[worst], pos = 2,
                 cex = 0.7)
  invisible(grDevices::dev.off())
}

libs <- strsplit(Sys.getenv("LIBS"), ",")[[1]]
if (length(libs)) {
  script <- sub("^--file=", "", grep("^--file=", commandArgs(), value = TRUE))
  rows <- rep(list(list()), length(libs))
  for (k in seq_along(sets)) {
    # The libraries take turns going first.
    for (i in (seq_along(libs) + k - 2L) %% length(libs) + 1L) {
      out <- tempfile()
      system2("Rscript", c(script, folder,
                           if (is.null(threads)) "default" else threads, out),
              env = c(paste0("R_LIBS=", libs[i]), paste0("SETS=", sets[k]),
                      "LIBS=", "PUBLISHED=none"), stdout = FALSE,
              stderr = FALSE)
      row <- utils::read.csv(paste0(out, ".csv"), stringsAsFactors = FALSE)
      row$error[is.na(row$error)] <- ""
      cat(sprintf("[%d] ", i))
      show_row(row)
      rows[[i]][[sets[k]]] <- row
    }
  }
  for (i in seq_along(libs)) {
    cat(sprintf("[%d] %s\n", i, libs[i]))
    report(do.call(rbind, rows[[i]]), sprintf("%s-%d", prefix, i), blas,
           load_start)
  }
} else {
  rows <- list()
  for (name in sets) {
    rows[[name]] <- run_set(name)
    show_row(rows[[name]])
  }
  report(do.call(rbind, rows), prefix, blas, load_start)
}
