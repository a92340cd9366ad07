# minirocket_explain(): is it exact, how fast is it, and where does it put
# the contributions?
#
#   Rscript bench/explain.R exact [UCR_DIR] [UEA_DIR] [CASES]
#     Every UCR and UEA set of the folders (default ../shared/data/ucr and
#     ../shared/data/uea), every model kind: the ridge, logistic and
#     streamed classifiers, the ridge and streamed regressors (on the
#     classes' codes as numbers) and both models fitted on features with
#     their transform. Each is fitted on at most 300 training series
#     (9,996 features) and explains CASES held-out series (default 100, the
#     first ones of the test file); contributions plus baseline are
#     compared with predict(type = "decision") (the regressor's
#     prediction). rel_case: the largest difference over the case's largest
#     absolute score; rel_point: over the score itself.
#   Rscript bench/explain.R speed
#     Milliseconds per series at 150, 500 and 1,500 points and 9,996
#     features, two classes and ten, on 20 noise series: the first call of a
#     fresh process, then the median of three warm calls, interleaved, on
#     one thread and on the default count (forks).
#   Rscript bench/explain.R local
#     Series whose class is a bump or a dip at points 61 to 80 of 150: the
#     share of the contributions toward the true class within points 41 to
#     100, and how often summary()'s first range meets points 61 to 80,
#     for each placement and reference.
#
# Take the lock: flock /tmp/velkor-bench.lock Rscript bench/explain.R ...
suppressPackageStartupMessages(library(velkor))
args <- commandArgs(trailingOnly = TRUE)
mode <- if (length(args)) args[1L] else "speed"

explained <- function(ex) {
  by <- if (is.null(ex$class)) list(ex$case) else list(ex$case, ex$class)
  unname(as.matrix(tapply(ex$contribution, by, sum))) +
    unname(attr(ex, "baseline"))
}

exact <- function(ucr = "../shared/data/ucr", uea = "../shared/data/uea",
                  cases = 100L) {
  sets <- c(file.path(ucr, list.files(ucr, pattern = "^[A-Z]")),
            file.path(uea, list.files(uea, pattern = "^[A-Z]")))
  sets <- sets[dir.exists(sets)]
  rows <- list()
  for (dir in sets) {
    name <- basename(dir)
    files <- list.files(dir, pattern = "_(TRAIN|TEST)[.](tsv|ts)$",
                        full.names = TRUE)
    read <- if (grepl("[.]ts$", files[1])) ts_read else ucr_read
    train <- read(grep("_TRAIN", files, value = TRUE))
    test <- read(grep("_TEST", files, value = TRUE))
    pick <- function(d, n) {
      n_all <- if (is.list(d$x) && !is.data.frame(d$x)) length(d$x)
               else dim(d$x)[1L]
      rows <- seq_len(min(n, n_all))
      x <- if (is.list(d$x)) d$x[rows]
           else if (length(dim(d$x)) == 3L) d$x[rows, , , drop = FALSE]
           else d$x[rows, , drop = FALSE]
      list(x = x, y = droplevels(d$y[rows]))
    }
    set.seed(1)
    keep <- sample(length(train$y), min(300L, length(train$y)))
    tr <- if (is.list(train$x)) list(x = train$x[keep], y = train$y[keep])
          else if (length(dim(train$x)) == 3L)
            list(x = train$x[keep, , , drop = FALSE], y = train$y[keep])
          else list(x = train$x[keep, , drop = FALSE], y = train$y[keep])
    tr$y <- droplevels(tr$y)
    te <- pick(test, cases)
    num <- as.numeric(tr$y)
    tf <- minirocket_fit(tr$x, seed = 1)
    feats <- minirocket_transform(tf, tr$x)
    models <- list(
      ridge = minirocket_classifier(tr$x, tr$y, seed = 1, method = "ridge"),
      logistic = minirocket_classifier(tr$x, tr$y, seed = 1,
                                       method = "logistic"),
      stream = minirocket_classifier(tr$x, tr$y, seed = 1, method = "stream"),
      regressor = minirocket_regressor(tr$x, num, seed = 1, method = "ridge"),
      stream_regressor = minirocket_regressor(tr$x, num, seed = 1,
                                              method = "stream"),
      features_classifier = features_classifier(feats, tr$y, transform = tf),
      features_regressor = features_regressor(feats, num, transform = tf))
    for (kind in names(models)) {
      model <- models[[kind]]
      took <- system.time(ex <- minirocket_explain(model, te$x))[["elapsed"]]
      decision <- if (inherits(model, "minirocket_regressor")) {
        cbind(predict(model, te$x))
      } else {
        predict(model, te$x, type = "decision")
      }
      decision <- unname(decision)
      diff <- abs(explained(ex) - decision)
      scale <- apply(abs(decision), 1L, max)
      rows[[length(rows) + 1L]] <- data.frame(
        set = name, model = kind, cases = nrow(decision),
        max_abs = max(diff), rel_case = max(diff / scale),
        rel_point = max(diff / abs(decision)),
        same_scores = identical(unname(attr(ex, "decision")), decision),
        ms_per_case = 1000 * took / nrow(decision))
      print(rows[[length(rows)]], row.names = FALSE)
    }
  }
  out <- do.call(rbind, rows)
  cat("\nAll sets and models:\n")
  print(out, row.names = FALSE, digits = 3)
  cat(sprintf("\nWorst rel_case %.3g, worst rel_point %.3g, scores identical in %d of %d\n",
              max(out$rel_case), max(out$rel_point), sum(out$same_scores),
              nrow(out)))
}

speed <- function() {
  set.seed(1)
  grid <- expand.grid(len = c(150, 500, 1500), classes = c(2, 10))
  fits <- lapply(seq_len(nrow(grid)), function(i) {
    len <- grid$len[i]
    y <- factor(rep(seq_len(grid$classes[i]), length.out = 40))
    x <- matrix(rnorm(40 * len), 40)
    list(model = minirocket_classifier(x, y, seed = 1, n_threads = 2,
                                       method = "ridge"),
         new = matrix(rnorm(20 * len), 20))
  })
  once <- function(i, n_threads) {
    f <- fits[[i]]
    1000 * system.time(minirocket_explain(f$model, f$new,
                                          n_threads = n_threads))[[
                                            "elapsed"]] / 20
  }
  first <- once(1, 1)
  cat(sprintf("First call of the process (150 points, 2 classes, 1 thread): %.1f ms per series\n",
              first))
  runs <- list()
  for (r in 1:3) {
    for (i in seq_len(nrow(grid))) {
      for (threads in list(1L, NULL)) {
        runs[[length(runs) + 1L]] <- data.frame(
          len = grid$len[i], classes = grid$classes[i],
          threads = if (is.null(threads)) "default" else "1",
          ms = once(i, threads))
      }
    }
  }
  runs <- do.call(rbind, runs)
  med <- aggregate(ms ~ len + classes + threads, runs, median)
  cat("Milliseconds per series (median of three, 20 series a call):\n")
  print(med[order(med$threads, med$classes, med$len), ], row.names = FALSE,
        digits = 3)
}

local <- function() {
  bump_dip <- function(n, seed) {
    set.seed(seed)
    y <- factor(rep(c("bump", "dip"), length.out = n))
    x <- matrix(rnorm(n * 150, sd = 0.5), n)
    shape <- sin(seq(0, pi, length.out = 20))
    x[, 61:80] <- x[, 61:80] +
      ifelse(y == "bump", 1, -1) * rep(shape, each = n)
    list(x = x, y = y)
  }
  rows <- list()
  for (seed in 1:3) for (nf in c(840, 9996)) for (method in c("ridge", "logistic")) {
    train <- bump_dip(40, seed)
    test <- bump_dip(20, seed + 10)
    model <- minirocket_classifier(train$x, train$y, num_features = nf,
                                   seed = seed, method = method,
                                   n_threads = 1)
    for (placement in c("centre", "taps")) for (reference in c("training", "zero")) {
      ex <- minirocket_explain(model, test$x, placement = placement,
                               reference = reference, n_threads = 1)
      own <- ex$class == test$y[ex$case]
      v <- ex$contribution[own]
      near <- ex$time[own] >= 41 & ex$time[own] <= 100
      top <- summary(ex, ranges = 1)
      rows[[length(rows) + 1L]] <- data.frame(
        seed = seed, features = nf, method = method, placement = placement,
        reference = reference,
        positive_near = sum(pmax(v[near], 0)) / sum(pmax(v, 0)),
        absolute_near = sum(abs(v[near])) / sum(abs(v)),
        top_range_hits = mean(top$to >= 61 & top$from <= 80))
    }
  }
  out <- do.call(rbind, rows)
  print(out, row.names = FALSE, digits = 2)
  cat("\nMeans by placement and reference:\n")
  print(aggregate(cbind(positive_near, absolute_near, top_range_hits) ~
                    placement + reference, out, mean), digits = 2)
}

switch(mode,
       exact = do.call(exact, as.list(c(
         args[-1L][seq_len(min(2L, length(args) - 1L))],
         if (length(args) >= 4L) list(cases = as.integer(args[4L]))))),
       speed = speed(),
       local = local(),
       stop("Uso: Rscript bench/explain.R exact|speed|local.", call. = FALSE))
