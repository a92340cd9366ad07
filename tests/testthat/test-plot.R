test_that("every kind of model plots, on several channels and lengths", {
  set.seed(5)
  labels <- rep(c("a", "b"), 10)
  # Three channels; a class shows in the second one only.
  cube <- array(rnorm(20 * 3 * 30), c(20, 3, 30))
  cube[labels == "b", 2, 10:20] <- cube[labels == "b", 2, 10:20] + 2
  # Univariate and two-channel series of lengths 20 to 40.
  lens <- rep(c(20, 28, 40, 33, 25), 4)
  ragged <- lapply(seq_along(lens), function(i) {
    rnorm(lens[i]) + (labels[i] == "b") * sin(seq_len(lens[i]))
  })
  ragged2 <- lapply(ragged, function(s) rbind(s, rev(s)))
  target <- vapply(ragged, mean, numeric(1))
  fit <- function(f, x, y, ...) {
    f(x, y, num_features = 168, seed = 1, n_threads = 1, ...)
  }
  cases <- list(
    ridge = list(fit(minirocket_classifier, cube, labels), "penalty"),
    logistic = list(fit(minirocket_classifier, ragged, labels,
                        method = "logistic"), "epochs"),
    regressor = list(fit(minirocket_regressor, ragged2, target), "fitted"),
    regressor_penalty = list(fit(minirocket_regressor, cube, target),
                             "penalty", "penalty"),
    # Fitted on a feature matrix, with no transform to describe.
    features = list(features_classifier(
      minirocket_transform(minirocket_fit(cube, num_features = 168, seed = 1),
                           cube, n_threads = 1), labels), "penalty")
  )
  grDevices::pdf(NULL)
  on.exit(grDevices::dev.off(), add = TRUE)
  for (name in names(cases)) {
    model <- cases[[name]][[1]]
    kind <- cases[[name]][[2]]
    drawn <- if (length(cases[[name]]) > 2L) {
      plot(model, which = cases[[name]][[3]])
    } else {
      plot(model)
    }
    if (kind == "penalty") {
      expect_identical(drawn$alpha[drawn$chosen], model$alpha, info = name)
      expect_identical(drawn$loo_error, model$loo_error, info = name)
    } else if (kind == "epochs") {
      expect_identical(drawn$held_back, model$valid_loss, info = name)
      expect_identical(which(drawn$kept), model$best_epoch, info = name)
      # The training loss of every epoch, a mean cross-entropy.
      expect_length(model$train_loss, model$epochs)
      expect_true(all(is.finite(model$train_loss) & model$train_loss > 0))
      expect_identical(drawn$training, model$train_loss, info = name)
    } else {
      expect_identical(drawn$observed, model$y, info = name)
      expect_identical(drawn$fitted, unname(fitted(model)), info = name)
    }
  }
  # A logistic model saved before the training loss was recorded still
  # draws its held-back loss.
  old <- cases$logistic[[1]]
  old$train_loss <- NULL
  expect_true(all(is.na(plot(old)$training)))
  expect_error(plot(cases$regressor[[1]], which = "coef"),
               "^which must be one of: .*; not \"coef\"\\.$")
})

test_that("both models take the same which, and unknown arguments are refused by name", {
  d <- wave_series(12, 30)
  fit <- function(f, y, ...) {
    f(d$x, y, num_features = 84, seed = 1, n_threads = 1, ...)
  }
  ridge <- fit(minirocket_classifier, d$y)
  logistic <- fit(minirocket_classifier, d$y, method = "logistic")
  streamed <- fit(minirocket_regressor, rowMeans(d$x), method = "stream")
  grDevices::pdf(NULL)
  on.exit(grDevices::dev.off(), add = TRUE)
  for (model in list(ridge, logistic)) {
    drawn <- expect_silent(plot(model, which = "fitted", main = "t"))
    expect_identical(sum(drawn$series), 12L)
    hits <- drawn$observed == drawn$fitted
    expect_identical(sum(drawn$series[hits]),
                     sum(fitted(model) == d$y))
  }
  expect_identical(plot(streamed, which = "epochs")$held_back,
                   streamed$valid_loss)
  expect_error(plot(logistic, which = "penalty"),
               "^which = \"penalty\" is not available for this model")
  expect_error(plot(ridge, wich = "fitted", col = "red"),
               "^plot\\(\\) does not take wich: ")
  expect_error(plot(ridge, "fitted", "red"),
               "^plot\\(\\) does not take an unnamed argument: ")

  # A fitted transform: its features by dilation, and its summary.
  transform <- ridge$transform
  drawn <- expect_silent(plot(transform))
  expect_identical(sum(drawn$whole + drawn$central), 84L)
  expect_identical(drawn$dilation, unique(transform$dilations))
  expect_identical(summary(transform)$by_dilation, drawn)
  expect_output(print(summary(transform)),
                "Features by dilation and pooling:.*Biases from")
})
