test_that("predict gives the training levels and one score per class", {
  d <- wave_series(12, 40)
  model <- minirocket_classifier(d$x, d$y, num_features = 840, seed = 1,
                                 n_threads = 2)
  expect_s3_class(model, "minirocket_classifier")
  pred <- predict(model, d$x, n_threads = 2)
  expect_identical(levels(pred), c("slow", "fast"))
  expect_length(pred, 12L)
  expect_identical(as.character(pred), as.character(d$y))

  scores <- predict(model, d$x[1:3, ], type = "decision", n_threads = 1)
  expect_identical(dim(scores), c(3L, 2L))
  expect_identical(dimnames(scores), list(rownames(d$x)[1:3], c("slow", "fast")))
  # Classes are named by the series, as the regressor's predictions are.
  expect_identical(pred[1:3],
                   stats::setNames(factor(colnames(scores)[max.col(scores)],
                                          levels(pred)), rownames(d$x)[1:3]))
  expect_output(print(model), "2 classes")

  # Labels given as a plain vector become the levels of a factor.
  labels <- ifelse(d$y == "slow", 7, 3)
  model <- minirocket_classifier(d$x, labels, num_features = 84, seed = 1,
                                 n_threads = 1)
  expect_identical(levels(predict(model, d$x, n_threads = 1)), c("3", "7"))
})

test_that("leave-one-out errors, residuals and coefficients match refits from scratch", {
  # The three paths: fewer series than features (n x n eigenproblem), the
  # same by one Cholesky factorisation per penalty, and more series than
  # features (p x p).
  set.seed(4)
  path <- NULL
  local_velkor_binding("use_cholesky", function(n) path == "cholesky")
  for (path in c("eigen", "cholesky", "primal")) {
    p <- if (path == "primal") 3 else 9
    n <- 6
    f <- matrix(rnorm(n * p), n)
    f[, 2] <- 1 # a constant feature
    y <- factor(c("a", "b", "c", "a", "b", "c"))
    alphas <- c(1e-4, 0.1, 2)
    model <- velkor:::ridge_fit(f, velkor:::class_targets(y), alphas)

    z <- scale(f)
    z[, 2] <- 0
    target <- 2 * outer(as.integer(y), 1:3, `==`) - 1
    ridge <- function(z, t, a) {
      zc <- sweep(z, 2, colMeans(z))
      tc <- sweep(t, 2, colMeans(t))
      w <- solve(crossprod(zc) + a * diag(ncol(z)), crossprod(zc, tc))
      list(w = w, b = colMeans(t) - drop(colMeans(z) %*% w))
    }
    residuals <- function(a) {
      t(vapply(seq_len(n), function(i) {
        m <- ridge(z[-i, , drop = FALSE], target[-i, ], a)
        target[i, ] - (drop(z[i, ] %*% m$w) + m$b)
      }, numeric(3)))
    }
    loo <- vapply(alphas, function(a) mean(residuals(a)^2), numeric(1))
    expect_equal(model$loo_error, loo, tolerance = 1e-8, label = path)
    # The residuals at the chosen penalty, which the probabilities are
    # calibrated on.
    expect_equal(unname(model$loo_residuals), residuals(model$alpha),
                 tolerance = 1e-8, label = path)
    m <- ridge(z, target, model$alpha)
    expect_equal(unname(model$coef), unname(m$w), tolerance = 1e-8,
                 label = path)
    expect_equal(unname(model$intercept), unname(m$b), tolerance = 1e-8)
  }
})

test_that("the ridge's Gram matrix and leave-one-out errors agree on one worker or forked ones", {
  set.seed(5)
  f <- matrix(rnorm(7 * 3000), 7)
  f[, 300] <- 2 # a constant feature, in the second block
  z <- scale(f)
  z[, 300] <- 0
  m <- velkor:::feature_moments(f)
  # Parts of a fixed size, each a run of whole blocks, none left out.
  for (p in c(9996, 3000, 600, 100)) {
    parts <- velkor:::gram_parts(p, 256L)
    expect_identical(unlist(parts), seq(1L, p, by = 256L))
    expect_true(all(lengths(parts)[-length(parts)] ==
                      velkor:::gram_part_columns / 256L))
  }
  # Three forks even where the machine has fewer processors.
  local_processors(4L)
  local_forks_always()
  forks <- if (.Platform$OS.type == "unix") c(1L, 2L, 3L) else 1L
  grams <- lapply(forks, function(k) {
    velkor:::standardised_gram(f, velkor:::call_plan(k), block = 256L)
  })
  expect_equal(grams[[1]]$gram, tcrossprod(z), tolerance = 1e-12)
  expect_identical(grams[[1]][c("center", "scale")], m)
  for (g in grams[-1]) expect_identical(g, grams[[1]])
  # Both routes to the leave-one-out errors, one eigendecomposition or one
  # factorisation per penalty on forked workers, give the same fit.
  y <- velkor:::class_targets(factor(rep(c("a", "b", "c"), length.out = 7)))
  yc <- sweep(y, 2L, colMeans(y))
  g <- grams[[1]]$gram
  shift <- sum(diag(g)) / 49
  g <- g + shift
  alphas <- c(1e-4, 1, 100)
  by_eigen <- velkor:::ridge_loo_eigen(eigen(g, symmetric = TRUE), yc, alphas,
                                       7 * shift)
  by_factor <- lapply(forks, function(k) {
    velkor:::ridge_loo_cholesky(g, yc, alphas, 7 * shift, workers = k)
  })
  expect_equal(by_factor[[1]]$loo_error, by_eigen$loo_error, tolerance = 1e-9)
  expect_identical(by_factor[[1]]$alpha, by_eigen$alpha)
  expect_equal(unname(by_factor[[1]]$w), unname(by_eigen$w), tolerance = 1e-9)
  for (fit in by_factor[-1]) expect_identical(fit, by_factor[[1]])
  expect_true(velkor:::reference_blas("/usr/lib/x86_64-linux-gnu/blas/libblas.so.3"))
  expect_false(velkor:::reference_blas("/usr/lib/x86_64-linux-gnu/openblas-pthread/libblas.so.3"))
})

# The promise of the threads' help page: a seeded fit is the same object at
# every count, whether its steps ran here or on forked workers. Forks are
# forced here, since the break-even points keep a set this small in the
# session.
test_that("every model is identical at 1, 2 and 3 threads, forked or not", {
  skip_on_os("windows")
  local_processors(4L)
  local_forks_always()
  d <- cbf_data(n_per_class = 40, seed = 1)
  response <- seq(0, 1, length.out = 120) + as.integer(d$y)
  fits <- function(n_threads) {
    list(
      ridge = minirocket_classifier(d$x, d$y, num_features = 2604,
                                    method = "ridge", seed = 1,
                                    n_threads = n_threads),
      logistic = minirocket_classifier(d$x, d$y, num_features = 2604,
                                       method = "logistic", seed = 1,
                                       n_threads = n_threads),
      streamed = minirocket_classifier(d$x, d$y, num_features = 2604,
                                       method = "stream", seed = 1,
                                       n_threads = n_threads),
      regressor = minirocket_regressor(d$x, response, num_features = 2604,
                                       seed = 1, n_threads = n_threads))
  }
  one <- fits(1L)
  for (n in c(2L, 3L)) {
    expect_identical(fits(n), one, label = paste(n, "threads"))
  }
})

# The two ways of solving the ridge's penalties differ in the last bits, so
# which one a fit takes must rest on the data and the BLAS, never on the
# machine: the same seeded fit of 1,200 series in processes that see 2 and 8
# processors, at their default thread counts. More features than series, so
# that the penalties come from the series' Gram matrix.
test_that("a ridge model is the same on machines of 2 and 8 processors", {
  d <- cbf_data(n_per_class = 400, seed = 2)
  fit <- function(x, y) {
    model <- velkor::minirocket_classifier(x, y, num_features = 1344,
                                           method = "ridge", seed = 1)
    model$call <- NULL
    model
  }
  models <- lapply(c("2", "8"), function(processors) {
    run_in_child(fit, list(d$x, d$y), timeout = 300,
                 env = c(R_PARALLELLY_AVAILABLECORES_SYSTEM = processors))
  })
  expect_identical(models[[1]], models[[2]])
})

test_that("ItalyPowerDemand reaches the published accuracy", {
  dir <- ucr_dir()
  skip_if_not(nzchar(dir), "UCR data not available")
  read <- function(split) {
    ucr_read(file.path(dir, "ItalyPowerDemand",
                       sprintf("ItalyPowerDemand_%s.tsv", split)))
  }
  train <- read("TRAIN")
  test <- read("TEST")
  acc <- vapply(1:3, function(s) {
    model <- minirocket_classifier(train$x, train$y, seed = s, n_threads = 2)
    mean(predict(model, test$x, n_threads = 2) == test$y)
  }, numeric(1))
  expect_gt(mean(acc), 0.969 - 0.02)
})

# Three classes told apart by the frequency of a sine of random phase, in
# noise: the pattern a model must find, wherever it starts.
freq_series <- function(n, len = 40, seed = 1) {
  set.seed(seed)
  y <- factor(rep_len(c("one", "two", "four"), n),
              levels = c("one", "two", "four"))
  t <- seq(0, 1, length.out = len)
  cycles <- c(1, 2, 4)[as.integer(y)]
  x <- t(vapply(cycles, function(f) sin(2 * pi * (f * t + runif(1))),
                numeric(len))) + matrix(rnorm(n * len, sd = 0.3), n)
  list(x = x, y = y)
}

test_that("the logistic model learns a planted pattern, reproducibly", {
  train <- freq_series(60)
  test <- freq_series(30, seed = 2)
  fit <- function() {
    minirocket_classifier(train$x, train$y, num_features = 168, seed = 3,
                          n_threads = 2, method = "logistic")
  }
  set.seed(11)
  state <- .Random.seed
  model <- fit()
  expect_identical(.Random.seed, state)
  expect_identical(fit(), model)
  expect_identical(model$method, "logistic")
  expect_gt(mean(predict(model, test$x, n_threads = 2) == test$y), 0.9)

  prob <- predict(model, test$x, type = "prob", n_threads = 1)
  expect_identical(dimnames(prob), list(NULL, levels(train$y)))
  expect_equal(rowSums(prob), rep(1, 30), tolerance = 1e-12)
  expect_true(all(prob >= 0))
  # Probabilities and scores rank the classes alike.
  scores <- predict(model, test$x, type = "decision", n_threads = 1)
  expect_identical(max.col(prob), max.col(scores))
})

test_that("the ridge's probabilities: one temperature fitted on the leave-one-out scores, the predicted class the most probable", {
  train <- cbf_data(n_per_class = 12, seed = 1)
  test <- cbf_data(n_per_class = 10, seed = 2)
  fit <- minirocket_fit(train$x, num_features = 168, seed = 1)
  features <- minirocket_transform(fit, train$x, n_threads = 1)
  model <- features_classifier(features, train$y, transform = fit)
  # The same fit in one call.
  expect_identical(minirocket_classifier(train$x, train$y, num_features = 168,
                                         seed = 1, n_threads = 1)$temperature,
                   model$temperature)

  # The leave-one-out scores from scratch: each series scored by the ridge
  # at the chosen penalty fitted without it, on the features standardised
  # over all series as the fit standardises them.
  z <- scale(features)
  z[is.nan(z)] <- 0
  target <- 2 * outer(as.integer(train$y), 1:3, `==`) - 1
  loo <- t(vapply(seq_len(nrow(z)), function(i) {
    zc <- sweep(z[-i, ], 2, colMeans(z[-i, ]))
    tc <- sweep(target[-i, ], 2, colMeans(target[-i, ]))
    w <- solve(crossprod(zc) + model$alpha * diag(ncol(z)), crossprod(zc, tc))
    drop((z[i, ] - colMeans(z[-i, ])) %*% w) + colMeans(target[-i, ])
  }, numeric(3)))
  # 1 / temperature minimises the cross-entropy of those scores against
  # targets of (n_c + 1/2) / (n_c + 1) on each series' class: the derivative
  # vanishes there.
  own <- 12.5 / 13
  soft <- ifelse(target > 0, own, (1 - own) / 2)
  beta <- 1 / model$temperature
  p <- exp(beta * loo) / rowSums(exp(beta * loo))
  expect_lt(abs(mean(rowSums((p - soft) * loo))), 1e-6)

  prob <- predict(model, test$x, type = "prob", n_threads = 1)
  pred <- predict(model, test$x, n_threads = 1)
  expect_identical(colnames(prob), levels(train$y))
  expect_equal(rowSums(prob), rep(1, 30), tolerance = 1e-12)
  expect_identical(colnames(prob)[max.col(prob, "first")], as.character(pred))
  # Classes the scores separate get probabilities short of 0 and 1.
  expect_true(all(prob > 1e-6 & prob < 1 - 1e-6))
})

test_that("\"auto\" fits the ridge below 2000 training series, streams when memory is short", {
  choose <- velkor:::choose_method
  # 1 GB: the in-memory fit of n series of 840 features holds 19.5 kB each.
  op <- options(velkor.memory = 2^30)
  on.exit(options(op))
  cases <- list(list("auto", 1999, "ridge"), list("auto", 2000, "logistic"),
                list("logistic", 10, "logistic"), list("ridge", 1e4, "ridge"),
                list("auto", 4e4, "logistic"), list("auto", 5e4, "stream"),
                list("logistic", 5e4, "logistic"), list("stream", 10, "stream"))
  for (case in cases) {
    expect_identical(choose(case[[1]], case[[2]], 840), case[[3]],
                     label = paste(case[1:2], collapse = " "))
  }
  # Named in-memory models that cannot fit are refused before the transform,
  # saying what would.
  expect_error(choose("ridge", 6e4, 840),
               paste0("^The features of 60000 series \\(840 per ",
                      "series\\) need about 1.1 GB .* and 1.0 GB are ",
                      "available\\. Use method = \"stream\" .* at most ",
                      "55097 series or 756 features"),
               class = "velkor_error_memory")
  d <- wave_series(8, 30)
  model <- minirocket_classifier(d$x, d$y, num_features = 84, seed = 1,
                                 n_threads = 1)
  expect_identical(model$method, "ridge")
})

test_that("an ordered y comes back ordered; unused levels stay on the predictions", {
  d <- wave_series(10, 30)
  y <- factor(d$y, levels = c("fast", "slow"), ordered = TRUE)
  model <- minirocket_classifier(d$x, y, num_features = 84, seed = 1,
                                 n_threads = 1)
  pred <- predict(model, d$x, n_threads = 1)
  expect_identical(class(pred), class(y))
  expect_identical(levels(pred), levels(y))
  expect_true(all(pred == y))
  expect_identical(fitted(model), pred)

  # A class with no series cannot be predicted, but the predictions keep
  # every level of y, so that they compare with labels of those levels.
  y <- factor(d$y, levels = c("none", "slow", "fast", "gone"))
  for (method in c("ridge", "logistic", "stream")) {
    expect_no_warning(model <- minirocket_classifier(
      d$x, y, num_features = 84, seed = 1, n_threads = 1, method = method))
    expect_identical(model$levels, c("slow", "fast"))
    pred <- predict(model, d$x, n_threads = 1)
    expect_identical(levels(pred), levels(y))
    expect_identical(fitted(model), pred)
    expect_identical(colnames(predict(model, d$x, type = "decision",
                                      n_threads = 1)), c("slow", "fast"))
  }
  expect_true(all(pred == y))
  expect_identical(c(summary(model)$class_counts[c("none", "slow")]),
                   c(none = 0L, slow = 5L))
})

test_that("summary, coef and fitted follow the features and the scores", {
  d <- freq_series(30)
  model <- minirocket_classifier(d$x, d$y, num_features = 168, seed = 1,
                                 n_threads = 1, max_dilations_per_kernel = 2)
  expect_length(unique(model$transform$dilations), 2L)
  features <- minirocket_transform(model$transform, d$x, n_threads = 1)
  scores <- predict(model, d$x, type = "decision", n_threads = 1)
  w <- coef(model)
  expect_identical(dim(w), c(169L, 3L))
  expect_identical(rownames(w)[-1], colnames(features))
  expect_equal(cbind(1, features) %*% w, scores, tolerance = 1e-10,
               ignore_attr = TRUE)
  expect_identical(fitted(model), predict(model, d$x, n_threads = 1))

  s <- summary(model)
  expect_s3_class(s, "summary.minirocket_classifier")
  expect_identical(s$train_accuracy, mean(fitted(model) == d$y))
  expect_identical(c(s$class_counts), c(one = 10L, two = 10L, four = 10L))
  expect_output(print(s), "Training accuracy")
})

test_that("print says how many classes it leaves out", {
  set.seed(1)
  y <- factor(sprintf("k%02d", rep(1:12, 2)))
  x <- matrix(rnorm(24 * 20), 24) + as.integer(y)
  model <- minirocket_classifier(x, y, num_features = 84, seed = 1,
                                 n_threads = 1)
  expect_output(print(model), "12 classes: k01, .*, k10, \\.\\.\\. \\(2 more\\)")
  # Several channels are counted, as the transform's print counts them.
  cube <- array(rnorm(6 * 3 * 20), c(6, 3, 20))
  model <- minirocket_classifier(cube, rep(c("a", "b"), 3), num_features = 84,
                                 seed = 1, n_threads = 1)
  expect_output(print(model), "84 features, 3 channels, series length 20")
  expect_output(print(summary(model)), "3 channels, series length 20")
  # With one series per class nothing can be held back.
  model <- minirocket_classifier(x[1:3, ], c("a", "b", "c"), num_features = 84,
                                 seed = 1, n_threads = 1, method = "logistic")
  expect_identical(model$n_valid, 0L)
  expect_output(print(model), "\\(training loss [0-9.e-]+: no series held back\\)")
})

test_that("models fitted on features are those of the one-call functions", {
  d <- wave_series(12, 40)
  fit <- minirocket_fit(d$x, num_features = 168, seed = 1)
  features <- minirocket_transform(fit, d$x, n_threads = 1)
  # Beside the call, a model of features alone keeps what it knows of them,
  # and one of series the summary of its series, which features do not
  # give (dropped from `one` below).
  plain <- function(model) {
    unclass(model)[!names(model) %in% c("transform", "call", "columns",
                                        "transform_id")]
  }
  for (method in c("ridge", "logistic")) {
    one <- minirocket_classifier(d$x, d$y, num_features = 168, seed = 1,
                                 n_threads = 1, method = method)
    one$series_summary <- NULL
    expect_identical(without_call(features_classifier(
      features, d$y, method = method, seed = 1, transform = fit)),
      without_call(one))
    alone <- features_classifier(features, d$y, method = method, seed = 1)
    expect_identical(plain(alone), plain(one))
    expect_null(alone$transform)
    expect_identical(predict(alone, features, type = "decision"),
                     predict(one, d$x, type = "decision", n_threads = 1))
    expect_output(print(alone), "168 features, fitted on a feature matrix")
  }
  one <- minirocket_regressor(d$x, rowMeans(d$x), num_features = 168,
                              seed = 1, n_threads = 1)
  one$series_summary <- NULL
  expect_identical(without_call(features_regressor(features, rowMeans(d$x),
                                                  transform = fit)),
                   without_call(one))
  alone <- features_regressor(as.data.frame(features), rowMeans(d$x))
  expect_identical(plain(alone), plain(one))
  expect_identical(predict(alone, features),
                   predict(one, d$x, n_threads = 1))
})

test_that("the feature map names each column's kernel, dilation, bias and channels", {
  set.seed(2)
  x <- array(rnorm(3 * 3 * 40), c(3, 3, 40))
  fit <- minirocket_fit(x, num_features = 840, seed = 1)
  features <- minirocket_transform(fit, x, n_threads = 1)
  map <- minirocket_feature_map(fit)
  expect_identical(map$feature, colnames(features))
  model <- minirocket_classifier(x, c("a", "b", "a"), num_features = 840,
                                 seed = 1, n_threads = 1)
  expect_identical(minirocket_feature_map(model, c("feature7", "feature840")),
                   minirocket_feature_map(fit, c(7, 840)))
  # Each column recomputed in plain R from what the map says of it.
  for (j in c(1, 85, 400, 839, 840)) {
    expect_identical(replace(rep(-1, 9), map$kernel_positions[[j]] + 1, 2),
                     kernel_weights(map$kernel[j]))
    total <- Reduce(`+`, lapply(map$channels[[j]], function(ch) x[2, ch, ]))
    conv <- ref_conv(total, map$kernel[j], map$dilation[j])
    expect_equal(ppv_row(conv, map$dilation[j], map$pooling[j] == "central",
                         map$bias[j]), unname(features[2, j]))
  }
})

test_that("a damaged classifier is refused, naming object", {
  d <- wave_series(8, 30)
  model <- minirocket_classifier(d$x, d$y, num_features = 84, seed = 1,
                                 n_threads = 1)
  # Each case: the field damaged and what it becomes.
  damage <- list(
    list("levels", function(v) NULL),
    list("levels", function(v) v[1]),
    list("levels", function(v) c("a", "a")),
    list("method", function(v) "svm"),
    list("transform", function(v) unclass(v)),
    list("transform", function(v) NULL),
    list("coef", function(v) v[-1, ]),
    list("coef", function(v) cbind(v, 1)),
    list("coef", function(v) replace(v, 3, NA)),
    list("intercept", function(v) v[1]),
    list("center", function(v) v[-1]),
    list("scale", function(v) 0 * v),
    list("scale", function(v) replace(v, 2, Inf)),
    list("temperature", function(v) -v),
    list("series_summary", function(v) v["level"])
  )
  for (case in damage) {
    bad <- model
    bad[[case[[1]]]] <- case[[2]](bad[[case[[1]]]])
    expect_error(predict(bad, d$x, n_threads = 1),
                 sprintf(paste0("^object is not a valid classifier from ",
                                "minirocket_classifier\\(\\): ",
                                "the field %s is damaged\\.$"),
                         case[[1]]), label = case[[1]])
  }
  expect_error(predict(unclass(model), d$x), "no applicable method")
  expect_error(summary.minirocket_classifier(list()),
               "^object must be a classifier from minirocket_classifier\\(\\)\\.$")
  saved <- model
  saved$temperature <- NULL # as velkor 0.1.0 saved a ridge classifier
  expect_identical(predict(saved, d$x[1:2, ], n_threads = 1),
                   predict(model, d$x[1:2, ], n_threads = 1))
  expect_error(predict(saved, d$x, type = "prob", n_threads = 1),
               "^This ridge classifier was fitted by a version of velkor",
               class = "velkor_error_model")
  expect_error(predict(model, d$x, type = "probs"),
               "^type must be one of: \"class\", \"decision\", \"prob\"; not \"probs\"\\.$")
  expect_error(minirocket_classifier(d$x, d$y, method = "svm"),
               paste0("^method must be one of: \"auto\", \"ridge\", ",
                      "\"logistic\", \"stream\"; not \"svm\"\\.$"))
})

test_that("columns are matched by name where training had names, by position where not", {
  d <- wave_series(12, 30)
  df <- as.data.frame(d$x)
  model <- minirocket_classifier(df, d$y, num_features = 84, seed = 1,
                                 n_threads = 1)
  scores <- function(m, x) predict(m, x, type = "decision", n_threads = 1)
  expected <- scores(model, df)
  expect_identical(scores(model, df[, rev(names(df))]), expected)
  expect_identical(scores(model, as.matrix(df)[, sample(30)]), expected)
  by_position <- function(x) `colnames<-`(x, NULL)
  expect_identical(scores(model, by_position(d$x)), expected)
  fit <- model$transform
  expect_identical(minirocket_transform(fit, df[, 30:1], n_threads = 1),
                   minirocket_transform(fit, df, n_threads = 1))
  renamed <- setNames(df, replace(names(df), 3, "time3"))
  expect_error(scores(model, renamed),
               "^The columns of newdata are not those of the training data, matched by name: missing V3; not among them time3\\. .*unname",
               class = "velkor_error_input")

  # Features: by their names, and those of another transform are refused.
  features <- minirocket_transform(fit, d$x, n_threads = 1)
  alone <- features_classifier(features, d$y)
  shuffled <- features[, sample(84)]
  expect_identical(scores(alone, shuffled), scores(alone, features))
  expect_identical(scores(alone, by_position(features)),
                   scores(alone, features))
  expect_error(scores(alone, cbind(features[, -1], extra = 1)),
               "missing feature1; not among them extra\\.")
  expect_identical(coef(features_classifier(shuffled, d$y, transform = fit)),
                   coef(features_classifier(features, d$y, transform = fit)))
  other <- minirocket_fit(d$x, num_features = 84, seed = 2)
  expect_error(features_classifier(features, d$y, transform = other),
               "^features were made by another transform than `transform`")
  expect_error(scores(alone, minirocket_transform(other, d$x, n_threads = 1)),
               "^newdata was made by another transform")
  # A model or a transform of the same parameters and seed is the same one.
  again <- minirocket_fit(d$x, num_features = 84, seed = 1)
  expect_no_error(features_classifier(features, d$y, transform = again))
})

test_that("models follow R's conventions: predict() alone, update(), nobs(), y as a column", {
  d <- wave_series(12, 30)
  df <- data.frame(label = d$y, d$x)
  model <- minirocket_classifier(d$x, df["label"], num_features = 84,
                                 seed = 1, n_threads = 1)
  expect_identical(model$y, d$y)
  expect_identical(predict(model), fitted(model))
  expect_error(predict(model, type = "decision"),
               "^Without newdata, predict\\(\\) gives the fitted classes")
  expect_identical(nobs(model), 12L)
  bigger <- update(model, num_features = 168)
  expect_identical(nrow(bigger$coef), 168L)
  expect_identical(bigger$call$num_features, 168)
  expect_identical(getCall(bigger)[[1]], quote(minirocket_classifier))

  v <- rowMeans(d$x)
  reg <- minirocket_regressor(d$x, cbind(v), num_features = 84, seed = 1,
                              n_threads = 1)
  expect_identical(reg$y, unname(v))
  expect_identical(predict(reg), fitted(reg))
  expect_identical(nobs(reg), 12L)
  expect_identical(coef(update(reg, y = data.frame(v))), coef(reg))

  # The transform of a model, for minirocket_transform() as for the map.
  expect_identical(minirocket_transform(model, d$x, n_threads = 1),
                   minirocket_transform(model$transform, d$x, n_threads = 1))
  alone <- features_regressor(minirocket_transform(reg, d$x, n_threads = 1),
                              v)
  expect_identical(nobs(alone), 12L)
  for (f in list(minirocket_transform, minirocket_feature_map)) {
    expect_error(f(alone, d$x),
                 "^object was fitted on a feature matrix and has no transform")
  }
})
