# New series unlike the training series: the summary a model keeps, the
# warning of predict(), and normalise = "series" through every fit.

# Each series (each channel of each case) centred and scaled by its own mean
# and standard deviation, written out plainly, as the reference.
by_series <- function(x) {
  z <- function(v) (v - mean(v)) / stats::sd(v)
  if (is.list(x)) return(lapply(x, z))
  if (length(dim(x)) == 3L) return(aperm(apply(x, c(1, 2), z), c(2, 3, 1)))
  t(apply(x, 1, z))
}

test_that("predict() warns of new series far outside the training series, and only of those", {
  train <- cbf_data(n_per_class = 10, seed = 1)
  test <- cbf_data(n_per_class = 5, seed = 2)
  fit <- function(x, ...) {
    minirocket_classifier(x, train$y, num_features = 84, seed = 1,
                          n_threads = 1, ...)
  }
  model <- fit(train$x)
  listed <- fit(asplit(train$x, 1))
  normalised <- fit(train$x, normalise = "series")
  regressor <- minirocket_regressor(train$x, rowMeans(train$x),
                                    num_features = 84, seed = 1,
                                    n_threads = 1)
  saved <- model
  saved$series_summary <- NULL # as velkor 0.1.0 saved a model
  two <- array(c(train$x, train$x[, 128:1]), c(30, 2, 128))
  two_test <- array(c(test$x, test$x[, 128:1]), c(15, 2, 128))
  channels <- fit(two)
  shift <- 10 * model$series_summary$spread
  cut <- function(x, len) lapply(asplit(x, 1), function(v) rep_len(v, len))
  # Each case: the model, the new series, and whether predict() warns.
  cases <- list(
    list("own test series", model, test$x, FALSE),
    list("in other units", model, test$x * 1000, TRUE),
    list("in other units, the other way", model, test$x / 1000, TRUE),
    list("shifted", model, test$x + shift, TRUE),
    list("one series shifted", model, rbind(test$x[-1, ], test$x[1, ] + shift),
         TRUE),
    list("a list of the training length", listed, asplit(test$x, 1), FALSE),
    list("half the length", listed, cut(test$x, 64), TRUE),
    list("twice the length", listed, cut(test$x, 256), TRUE),
    list("one channel in other units", channels,
         replace(two_test, slice.index(two_test, 2) == 2, two_test[, 2, ] * 1e3),
         TRUE),
    list("the regressor, in other units", regressor, test$x * 1000, TRUE),
    list("normalised series, other units and level", normalised,
         test$x * 1000 + 5, FALSE),
    list("a model saved without a summary", saved, test$x * 1000, FALSE)
  )
  for (case in cases) {
    warned <- FALSE
    withCallingHandlers(predict(case[[2]], case[[3]], n_threads = 1),
                        velkor_warning_new_data = function(w) {
                          warned <<- TRUE
                          invokeRestart("muffleWarning")
                        })
    expect_identical(warned, case[[4]], label = case[[1]])
  }
  expect_warning(predict(model, test$x * 1000, n_threads = 1),
                 paste0("15 of 15 series of newdata have a scale far ",
                        "outside the training series' \\(case 1: standard ",
                        "deviation [^;]+; training series' [^)]+\\)\\. ",
                        ".*normalise = \"series\""),
                 class = "velkor_warning_new_data")
  # The predictions come all the same, for the model's own classes.
  expect_identical(levels(suppressWarnings(predict(model, test$x * 1000,
                                                   n_threads = 1))),
                   levels(train$y))
})

test_that("normalise = \"series\" fits and predicts on each series' own level and scale, alike through every interface", {
  set.seed(3)
  y <- factor(rep(c("a", "b"), 6))
  forms <- list(
    matrix = matrix(rnorm(12 * 40, mean = 5, sd = 3), 12),
    array = array(rnorm(12 * 2 * 40, sd = 4), c(12, 2, 40)),
    list = lapply(rep(c(30, 45), 6), function(n) rnorm(n, mean = -2))
  )
  for (form in names(forms)) {
    x <- forms[[form]]
    fit <- minirocket_fit(x, num_features = 168, normalise = "series",
                          seed = 1)
    plain <- minirocket_fit(by_series(x), num_features = 168, seed = 1)
    expect_identical(fit$normalise, "series")
    expect_output(print(fit), "each series centred and scaled")
    expect_identical(fit$dilations, plain$dilations)
    expect_equal(fit$biases, plain$biases, tolerance = 1e-10, label = form)
    # A power of two rescales exactly: the same features, bit for bit.
    x1024 <- if (is.list(x)) lapply(x, `*`, 1024) else x * 1024
    features <- minirocket_transform(fit, x, n_threads = 1)
    expect_identical(minirocket_transform(fit, x1024, n_threads = 1),
                     features, label = form)
    # Every fit that takes series makes that transform, and predicts with it.
    model <- minirocket_classifier(x, y, num_features = 168, seed = 1,
                                   normalise = "series", n_threads = 1)
    expect_identical(model$transform, fit, label = form)
    expect_identical(predict(model, x1024, type = "decision", n_threads = 1),
                     predict(model, x, type = "decision", n_threads = 1))
    regressor <- minirocket_regressor(x, seq_len(12), num_features = 168,
                                      seed = 1, normalise = "series",
                                      n_threads = 1)
    expect_identical(regressor$transform, fit, label = form)
  }
  expect_null(minirocket_fit(forms$matrix, num_features = 84)$normalise)
  # A constant series is only centred.
  x <- forms$matrix
  x[2, ] <- 7
  fit <- minirocket_fit(x, num_features = 84, normalise = "series", seed = 1)
  expect_identical(minirocket_transform(fit, x[2, , drop = FALSE],
                                        n_threads = 1),
                   minirocket_transform(fit, x[2, , drop = FALSE] - 7,
                                        n_threads = 1))

  # The frameworks' objects pass it on.
  x <- forms$matrix
  fit <- minirocket_fit(x, num_features = 168, normalise = "series",
                        seed = 1)
  data <- data.frame(class = y, as.data.frame(x))
  skip_without("recipes")
  step <- recipes::prep(step_minirocket(
    recipes::recipe(class ~ ., data = data),
    recipes::all_numeric_predictors(), num_features = 168,
    normalise = "series", seed = 1, n_threads = 1))
  expect_identical(step$steps[[1]]$transform$normalise, "series")
  expect_identical(step$steps[[1]]$transform$biases, fit$biases)
  skip_without("mlr3", "mlr3pipelines")
  task <- mlr3::as_task_classif(data, target = "class")
  learner <- mlr3::lrn("classif.minirocket", num_features = 168,
                       normalise = "series", seed = 1, n_threads = 1)
  learner$train(task)
  expect_identical(learner$model$model$transform$normalise, "series")
  expect_identical(learner$model$model$transform$biases, fit$biases)
  op <- mlr3pipelines::po("minirocket", num_features = 168,
                          normalise = "series", seed = 1, n_threads = 1)
  op$train(list(task))
  expect_identical(op$state$transform$biases, fit$biases)
})
