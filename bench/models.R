# Time and accuracy of the models behind minirocket_classifier() and
# minirocket_regressor(). Run by hand, one part at a time:
#
#   Rscript bench/models.R crossover [threads] [reps]  # ridge vs logistic by n
#     (SIZES=500,1000 sets the training set sizes)
#   Rscript bench/models.R pendigits [threads] [uea dir]
#   Rscript bench/models.R large [threads]             # 20000 x 150, planted
#   Rscript bench/models.R ucr [threads] [ucr dir]     # "auto" on small sets
#   Rscript bench/models.R regressor [threads]         # frequency of sines
#   Rscript bench/models.R stream [threads] [shape] [path]
#     one shape of the streamed training (million, mosquito, insect,
#     regressor, or n x len x classes such as 100000x150x5, or sinesNxLEN
#     for the regressor's target at another size), by path:
#     stream (the cache where the budget puts it), cache (kept in memory
#     whatever the budget), disk (kept in a file whatever its size),
#     nocache, memory; run each under /usr/bin/time -v for the peak.
#     SUBSET=20000 adds the in-memory logistic model on the first
#     20,000 training series, scored on the same held-out set;
#     PLAN=multisession runs the blocks on two future workers,
#     SAVE=file.rds keeps the model's weights to compare two runs, and
#     PREDICT_ALL=1 predicts every training series too; TRANSFORM=1 times a
#     plain transform of the training series first; every run reports the
#     user and system time and page faults of the session and its workers
#   Rscript bench/models.R unchanged [threads] [out.rds]
#     the models of "auto" on every UCR and UEA set and their decision
#     scores, to compare two builds
#
# Times are elapsed seconds; the machine is shared, so the crossover runs the
# two models interleaved on the same features and reports medians.

suppressPackageStartupMessages(library(velkor))
args <- commandArgs(trailingOnly = TRUE)
part <- if (length(args)) args[1] else "crossover"
threads <- if (length(args) > 1) as.integer(args[2]) else 8L
elapsed <- function(expr) system.time(expr)[["elapsed"]]
blas <- sessionInfo()$BLAS
cat(sprintf("%s, BLAS %s, %d threads for the transform\n", R.version.string,
            blas, threads))

# Series of noise with one short class motif at a random place: the class is
# in the shape of the motif, not in its position or in the level.
planted <- function(n, len = 150, k = 5, seed = 1) {
  set.seed(seed)
  y <- factor(sample(k, n, replace = TRUE), labels = paste0("c", seq_len(k)))
  motifs <- lapply(seq_len(k), function(j) {
    2 * sin(seq(0, j * pi, length.out = 20))
  })
  x <- matrix(rnorm(n * len), n)
  pos <- sample.int(len - 20, n, replace = TRUE)
  for (i in seq_len(n)) {
    at <- pos[i] + 0:19
    x[i, at] <- x[i, at] + motifs[[as.integer(y[i])]]
  }
  list(x = x, y = y)
}

accuracy <- function(model, x, y) {
  mean(predict(model, x, n_threads = threads) == y)
}

if (part == "crossover") {
  reps <- if (length(args) > 2) as.integer(args[3]) else 3L
  sizes <- as.numeric(strsplit(Sys.getenv("SIZES", "500,1000,1500,2000,3000"),
                               ",")[[1]])
  test <- planted(2000, seed = 99)
  rows <- list()
  for (n in sizes) {
    d <- planted(n, seed = n)
    fit <- minirocket_fit(d$x, seed = 1)
    f <- minirocket_transform(fit, d$x, n_threads = threads)
    ft <- minirocket_transform(fit, test$x, n_threads = threads)
    alphas <- 10^seq(-3, 3, length.out = 10)
    times <- matrix(NA, reps, 2, dimnames = list(NULL, c("ridge", "logistic")))
    for (r in seq_len(reps)) {
      times[r, "ridge"] <- elapsed(
        m_r <- velkor:::ridge_fit(f, velkor:::class_targets(d$y), alphas,
                                  velkor:::call_plan(threads)))
      times[r, "logistic"] <- elapsed(
        m_l <- velkor:::with_seed(r, velkor:::logistic_fit(f, d$y)))
    }
    acc <- function(m) {
      mean(max.col(velkor:::linear_scores(m, ft), "first") ==
             as.integer(test$y))
    }
    rows[[length(rows) + 1]] <- data.frame(
      n = n, ridge_s = median(times[, 1]), logistic_s = median(times[, 2]),
      ridge_acc = acc(m_r), logistic_acc = acc(m_l), epochs = m_l$epochs)
    print(rows[[length(rows)]], row.names = FALSE)
  }
  cat("\nModel fit only (features given), 9996 features, 5 classes,",
      "series of 150 points; accuracy on 2000 test series:\n")
  print(do.call(rbind, rows), row.names = FALSE, digits = 3)
}

if (part == "pendigits") {
  dir <- if (length(args) > 2) args[3] else "../shared/data/uea"
  file <- function(split) {
    file.path(dir, "PenDigits", sprintf("PenDigits_%s.ts", split))
  }
  reader <- if (exists("ts_read", asNamespace("velkor"))) {
    get("ts_read", asNamespace("velkor"))
  }
  if (!is.null(reader) && file.exists(file("TRAIN"))) {
    train <- reader(file("TRAIN"))
    test <- reader(file("TEST"))
    cat("PenDigits from", dir, "\n")
    for (seed in 1:3) {
      t <- elapsed({
        model <- minirocket_classifier(train$x, train$y, seed = seed,
                                       n_threads = threads)
        acc <- accuracy(model, test$x, test$y)
      })
      cat(sprintf("seed %d: %s, fit + predict %.1f s, accuracy %.4f\n",
                  seed, model$method, t, acc))
    }
  } else {
    # No reader for the multivariate files yet: the same number of series
    # and of values per series (2 channels x 8 points), as one univariate
    # matrix of random values, for the time only.
    cat("PenDigits not readable here: random 7494 x 16 and 3498 x 16\n")
    set.seed(1)
    y <- factor(sample(10, 7494, replace = TRUE))
    x <- matrix(rnorm(7494 * 16), 7494)
    xt <- matrix(rnorm(3498 * 16), 3498)
    for (seed in 1:3) {
      t <- elapsed({
        model <- minirocket_classifier(x, y, seed = seed, n_threads = threads)
        pred <- predict(model, xt, n_threads = threads)
      })
      cat(sprintf("seed %d: %s, fit + predict %.1f s (%d epochs)\n", seed,
                  model$method, t, model$epochs))
    }
  }
}

if (part == "large") {
  d <- planted(20000 + 2000, seed = 5)
  train <- seq_len(20000)
  t <- elapsed(model <- minirocket_classifier(d$x[train, ], d$y[train],
                                              seed = 1, n_threads = threads))
  cat(sprintf(paste0("20000 x 150, 5 classes: %s, train %.1f s (%d epochs), ",
                     "accuracy on 2000 held-out series %.4f\n"),
              model$method, t, model$epochs,
              accuracy(model, d$x[-train, ], d$y[-train])))
  cat(sprintf("peak memory of the session: %s\n",
              grep("VmHWM", readLines("/proc/self/status"), value = TRUE)))
}

if (part == "ucr") {
  dir <- if (length(args) > 2) args[3] else "../shared/data/ucr"
  sets <- c("GunPoint", "ECG200", "Coffee", "ItalyPowerDemand",
            "SyntheticControl", "CBF", "TwoLeadECG", "Trace", "FaceAll")
  for (name in sets) {
    read <- function(split) {
      ucr_read(file.path(dir, name, sprintf("%s_%s.tsv", name, split)))
    }
    train <- read("TRAIN")
    test <- read("TEST")
    acc <- vapply(1:3, function(seed) {
      model <- minirocket_classifier(train$x, train$y, seed = seed,
                                     n_threads = threads)
      stopifnot(model$method == "ridge")
      accuracy(model, test$x, test$y)
    }, numeric(1))
    cat(sprintf("%-18s n = %4d  auto -> ridge  accuracy %s  mean %.3f\n",
                name, nrow(train$x), paste(sprintf("%.3f", acc),
                                           collapse = " "), mean(acc)))
  }
}

# The regressor's known target: the frequency (1 to 5 cycles per series) of
# noisy sines of random phase and amplitude. Drawn in the order of the first
# version of the part `regressor` (frequencies, then each series' amplitude
# and phase, then the noise), so that its sets stay the same; a column at a
# time, so that a large set is made without a copy per series. With n_test,
# the last n_test series are returned apart (xt, yt), as they would be
# split off, without a copy of the whole set.
sines <- function(n, len, seed, n_test = 0) {
  set.seed(seed)
  total <- n + n_test
  t <- seq(0, 1, length.out = len)
  freq <- runif(total, 1, 5)
  u <- matrix(runif(2 * total), 2)
  amplitude <- 0.5 + 1.5 * u[1, ]
  # The noise comes first in the random stream, as one draw of total * len
  # values taken column by column.
  d <- split_columns(n, n_test, len, function(j) rnorm(total, sd = 0.3))
  # Taken out of the list, each matrix has one reference and is changed in
  # place.
  x <- d$x
  xt <- d$xt
  d$x <- d$xt <- NULL
  for (j in seq_len(len)) {
    wave <- amplitude * sin(2 * pi * (freq * t[j] + u[2, ]))
    x[, j] <- x[, j] + wave[seq_len(n)]
    if (n_test) xt[, j] <- xt[, j] + wave[n + seq_len(n_test)]
  }
  c(list(x = x, xt = xt), split_cases(freq, n))
}

# Matrices of n and n_test rows (x and xt) whose column j is column(j)'s
# first n values and its last n_test, filled in place.
split_columns <- function(n, n_test, len, column) {
  x <- matrix(0, n, len)
  xt <- matrix(0, n_test, len)
  for (j in seq_len(len)) {
    v <- column(j)
    x[, j] <- v[seq_len(n)]
    if (n_test) xt[, j] <- v[n + seq_len(n_test)]
  }
  list(x = x, xt = xt)
}

# The first n cases' values (y), and the rest (yt).
split_cases <- function(y, n) {
  list(y = y[seq_len(n)], yt = y[-seq_len(n)])
}

if (part == "regressor") {
  d <- sines(1500, 100, seed = 3)
  x <- d$x
  freq <- d$y
  len <- ncol(x)
  train <- seq_len(1000)
  for (seed in 1:3) {
    time <- elapsed(model <- minirocket_regressor(x[train, ], freq[train],
                                                  seed = seed,
                                                  n_threads = threads))
    pred <- predict(model, x[-train, ], n_threads = threads)
    r2 <- 1 - sum((freq[-train] - pred)^2) /
      sum((freq[-train] - mean(freq[-train]))^2)
    cat(sprintf(paste0("seed %d: 1000 training, 500 held-out series of %d ",
                       "points: fit %.1f s, held-out R^2 %.4f, RMSE %.4f\n"),
                seed, len, time, r2, sqrt(mean((freq[-train] - pred)^2))))
  }
}

if (part == "stream") {
  # Planted-motif random walks: a random walk (the level wanders, so the
  # class is not in it) plus, at a random place, one of k motifs of 20
  # points; the motifs are close enough that a single series is not always
  # clear. With k = 0, a regression target: the motif's amplitude (shape
  # NxLENx0), which the features do not tell well enough for an R^2 of 0.95
  # by either path (0.88 at 3000 and 20,000 series); the shape `regressor`
  # takes instead the known target of the part `regressor`, sines().
  # Drawn in the order of the first version (the steps of every walk, a
  # cumulative sum along each series, the noise, the motifs' places, the
  # classes), with the same bits, but built in place: the training and the
  # held-out series apart (split_columns()), the sums a block of series at
  # a time, so that a large set costs its own size and no copies.
  walks <- function(n, len, k, seed, n_test) {
    set.seed(seed)
    m <- 20L
    total <- n + n_test
    d <- split_columns(n, n_test, len, function(j) rnorm(total, sd = 0.5))
    # Taken out of the list, each matrix has one reference and is changed in
    # place (a function changing its argument would copy it).
    x <- d$x
    xt <- d$xt
    d$x <- d$xt <- NULL
    blocks <- function(m) {
      split(seq_len(nrow(m)), ceiling(seq_len(nrow(m)) / 2000))
    }
    # Each block leaves a few copies of itself behind, old enough by then
    # that only a full collection frees them; collected as it goes, they do
    # not pile up beside a large set (2.9 GB beside MosquitoSound's shape).
    for (rows in blocks(x)) {
      x[rows, ] <- t(apply(x[rows, , drop = FALSE], 1L, cumsum)) / sqrt(len) * 4
      invisible(gc())
    }
    for (rows in blocks(xt)) {
      xt[rows, ] <- t(apply(xt[rows, , drop = FALSE], 1L, cumsum)) / sqrt(len) * 4
    }
    for (j in seq_len(len)) {
      v <- rnorm(total, sd = 0.5)
      x[, j] <- x[, j] + v[seq_len(n)]
      if (n_test) xt[, j] <- xt[, j] + v[n + seq_len(n_test)]
    }
    pos <- sample.int(len - m, total, replace = TRUE)
    if (k == 0) {
      y <- runif(total, 0.5, 3)
      shape <- sin(seq(0, 2 * pi, length.out = m))
    } else {
      y <- factor(sample(k, total, replace = TRUE),
                  labels = paste0("c", seq_len(k)))
      shapes <- lapply(seq_len(k), function(j) {
        sin(seq(0, (1 + j / 2) * pi, length.out = m))
      })
    }
    # A column of positions at a time keeps the loop short.
    for (j in seq_len(m)) {
      add <- if (k == 0) y * shape[j] else
        1.5 * vapply(shapes, `[`, numeric(1), j)[as.integer(y)]
      at <- cbind(seq_len(n), pos[seq_len(n)] + j - 1L)
      x[at] <- x[at] + add[seq_len(n)]
      if (n_test) {
        at <- cbind(seq_len(n_test), pos[n + seq_len(n_test)] + j - 1L)
        xt[at] <- xt[at] + add[n + seq_len(n_test)]
      }
    }
    c(list(x = x, xt = xt), split_cases(y, n))
  }
  shapes <- list(million = c(1e6, 150, 5), mosquito = c(137732, 3750, 6),
                 insect = c(22952, 600, 10), regressor = c(2e5, 150, 0))
  shape <- if (length(args) > 2) args[3] else "insect"
  dims <- if (shape %in% names(shapes)) shapes[[shape]] else
    as.numeric(strsplit(sub("^sines", "", shape), "x")[[1]])
  if (length(dims) == 2) dims <- c(dims, 0)
  path <- if (length(args) > 3) args[4] else "stream"
  n <- dims[1]
  len <- dims[2]
  k <- dims[3]
  n_test <- floor(min(10000, max(2000, n / 10)))
  d <- if (shape == "regressor" || grepl("^sines", shape)) {
    sines(n, len, seed = 11, n_test = n_test)
  } else {
    walks(n, len, k, seed = 11, n_test = n_test)
  }
  x <- d$x
  y <- d$y
  xt <- d$xt
  yt <- d$yt
  rm(d)
  invisible(gc())
  # The peak so far is the data's; then the peak is reset (Linux), so that
  # the peaks printed below are the training's and the prediction's own.
  cat(sprintf("input %.2f GB; peak of the session after making the data: %s\n",
              8 * n * len / 2^30,
              grep("VmHWM", readLines("/proc/self/status"), value = TRUE)))
  try(writeLines("5", "/proc/self/clear_refs"), silent = TRUE)
  # "cache" keeps the cache in memory whatever the memory available says (a
  # million series of 150 points need 10 GB, over half of a 24 GB
  # machine's); "disk" keeps it in a file whatever its size; "nocache"
  # keeps none.
  if (path == "nocache") options(velkor.cache_memory = 0,
                                 velkor.cache_dir = FALSE)
  if (path == "cache") options(velkor.cache_memory = Inf)
  if (path == "disk") options(velkor.cache_memory = 0)
  method <- if (path == "memory") (if (k == 0) "ridge" else "logistic") else
    "stream"
  # PLAN=multisession (WORKERS=2): the blocks on the workers of that future
  # plan instead of threads; SAVE=<file.rds>: the model's weights, to
  # compare two runs with identical().
  parallel <- NULL
  if (nzchar(Sys.getenv("PLAN"))) {
    # plan() reads a call as a strategy and its arguments: a name is safe.
    strategy <- getExportedValue("future", Sys.getenv("PLAN"))
    future::plan(strategy, workers = as.integer(Sys.getenv("WORKERS", "2")))
    parallel <- "future"
  }
  fit <- function() {
    if (k == 0) {
      minirocket_regressor(x, y, seed = 1, n_threads = threads,
                           method = method, parallel = parallel)
    } else {
      minirocket_classifier(x, y, seed = 1, n_threads = threads,
                            method = method, parallel = parallel)
    }
  }
  # The ridge has no epochs or step.
  null_na <- function(v) if (is.null(v)) NA_integer_ else v
  # The training's own progress, timed: the end of the first pass (or of
  # the in-memory transform) and of each epoch.
  marks <- data.frame(at = numeric(), what = character())
  # The kernel's share: user and system seconds and minor page faults
  # (fresh pages, 4 KB each, or one per huge page) of the session and of
  # its forked workers once reaped, at the start, at the first epoch's loss
  # (the first pass and the trial steps) and at the end of training.
  kernel <- function() {
    f <- strsplit(sub("^.*\\) ", "", readLines("/proc/self/stat")), " ")[[1]]
    v <- as.numeric(f[c(8, 9, 12, 13, 14, 15)])
    c(wall = proc.time()[["elapsed"]], minflt = v[1], cminflt = v[2],
      user = v[3] / 100, sys = v[4] / 100, cuser = v[5] / 100,
      csys = v[6] / 100)
  }
  kernel_line <- function(what, a, b) {
    d <- b - a
    sprintf(paste0("%s: wall %.1f s; session user %.1f s, system %.1f s, ",
                   "%.2f M page faults (%.2f GB); workers user %.1f s, ",
                   "system %.1f s, %.2f M page faults (%.2f GB)\n"),
            what, d[["wall"]], d[["user"]], d[["sys"]], d[["minflt"]] / 1e6,
            d[["minflt"]] * 4096 / 2^30, d[["cuser"]], d[["csys"]],
            d[["cminflt"]] / 1e6, d[["cminflt"]] * 4096 / 2^30)
  }
  # TRANSFORM=1: first a plain minirocket_transform() of the training
  # series at the same thread count, the process's first call (features
  # dropped), timed as the first pass's yardstick.
  if (nzchar(Sys.getenv("TRANSFORM"))) {
    before <- kernel()
    invisible(minirocket_transform(minirocket_fit(x[seq_len(min(n, 10000)), ,
                                                    drop = FALSE], seed = 1),
                                   x, n_threads = threads))
    invisible(gc())
    cat(kernel_line(sprintf("cold minirocket_transform() of %d series", n),
                    before, kernel()))
  }
  at_first <- NULL
  at_start <- kernel()
  start <- proc.time()[["elapsed"]]
  options(progressr.enable = TRUE)
  t <- elapsed(withCallingHandlers(model <- fit(), progression = function(p) {
    msg <- paste(conditionMessage(p), collapse = " ")
    if (identical(p$type, "update") && grepl("(^|: )(epoch|\u00e9poca) ", msg)) {
      marks[nrow(marks) + 1L, ] <<- list(proc.time()[["elapsed"]] - start,
                                         msg)
      if (is.null(at_first)) at_first <<- kernel()
    }
  }))
  at_end <- kernel()
  if (!is.null(at_first)) {
    cat(kernel_line("first pass + trial steps", at_start, at_first))
    cat(kernel_line("epochs and fitted scores", at_first, at_end))
  }
  cat(kernel_line("training", at_start, at_end))
  epochs <- marks$at[grepl("(^|: )(epoch|\u00e9poca) ", marks$what)]
  if (length(epochs) > 1) {
    cat(sprintf(paste0("%s: until the first epoch's loss (first pass + 4 trial ",
                       "steps): %.1f s; then %.1f s per epoch (median)\n"),
                shape, epochs[1], stats::median(diff(epochs))))
  }
  hwm <- function() {
    grep("VmHWM", readLines("/proc/self/status"), value = TRUE)
  }
  cat(sprintf("peak of the session after training: %s\n", hwm()))
  if (nzchar(Sys.getenv("SAVE"))) {
    saveRDS(model[c("coef", "intercept", "center", "scale", "epochs")],
            Sys.getenv("SAVE"))
  }
  tp <- elapsed(pred <- predict(model, xt, n_threads = threads))
  score <- if (k == 0) {
    1 - sum((yt - pred)^2) / sum((yt - mean(yt))^2)
  } else {
    mean(pred == yt)
  }
  cat(sprintf(paste0("%s %d x %d, %s: train %.1f s (%d epochs, best %d, ",
                     "step %s, batch %s, cache %s), predict %d in %.1f s, ",
                     "held-out %s %.4f\n"),
              shape, n, len, path, t, null_na(model$epochs),
              null_na(model$best_epoch), format(null_na(model$step_size)),
              format(null_na(model$batch_size)),
              if (is.null(model$cache)) "-" else model$cache,
              length(yt), tp, if (k == 0) "R^2" else "accuracy", score))
  cat(sprintf("input %.2f GB; peak of the session: %s\n",
              8 * n * len / 2^30, hwm()))
  # PREDICT_ALL=1: then the classes of every training series, to show what
  # a prediction of the whole set holds.
  if (nzchar(Sys.getenv("PREDICT_ALL"))) {
    ta <- elapsed(all <- predict(model, x, n_threads = threads))
    cat(sprintf("predict all %d training series: %.1f s; peak now %s\n",
                n, ta, hwm()))
    rm(all)
  }
  # SUBSET=20000: then the in-memory logistic model on the first 20,000
  # training series, against the same held-out set (after the peak above).
  subset <- as.integer(Sys.getenv("SUBSET", "0"))
  if (subset > 0 && k > 0) {
    rm(model)
    invisible(gc())
    keep <- seq_len(min(subset, n))
    ts <- elapsed(small <- minirocket_classifier(
      x[keep, , drop = FALSE], y[keep], seed = 1, n_threads = threads,
      method = "logistic"))
    cat(sprintf(paste0("in memory on the first %d series: train %.1f s ",
                       "(%d epochs), held-out accuracy %.4f\n"),
                length(keep), ts, small$epochs,
                mean(predict(small, xt, n_threads = threads) == yt)))
  }
}

if (part == "unchanged") {
  out <- if (length(args) > 2) args[3] else "predictions.rds"
  sets <- function(dir, ext, reader) {
    names <- list.dirs(dir, full.names = FALSE, recursive = FALSE)
    lapply(stats::setNames(names, names), function(name) {
      f <- function(split) {
        file.path(dir, name, sprintf("%s_%s.%s", name, split, ext))
      }
      list(train = reader(f("TRAIN")), test = reader(f("TEST")))
    })
  }
  data <- c(sets("../shared/data/ucr", "tsv", ucr_read),
            sets("../shared/data/uea", "ts", ts_read))
  # The models themselves too (less the call, which names the data), so
  # that two builds can be compared with identical().
  preds <- lapply(names(data), function(name) {
    d <- data[[name]]
    t <- elapsed({
      model <- minirocket_classifier(d$train$x, d$train$y, seed = 1,
                                     n_threads = threads)
      p <- predict(model, d$test$x, type = "decision", n_threads = threads)
    })
    cat(sprintf("%-22s %-8s %6.1f s\n", name, model$method, t))
    model$call <- NULL
    list(decision = p, model = model)
  })
  saveRDS(stats::setNames(preds, names(data)), out)
}
