test_that("the regressor recovers a linear target of the features", {
  set.seed(2)
  x <- matrix(rnorm(170 * 30), 170)
  fit <- minirocket_fit(x[1:150, ], num_features = 84, seed = 4)
  features <- minirocket_transform(fit, x, n_threads = 1)
  keep <- which(apply(features, 2, stats::sd) > 0.05)[1:5]
  beta <- c(2, -1, 0.5, 3, -2)
  target <- drop(features[, keep] %*% beta) + 10
  y <- target[1:150]
  new <- 151:170
  x_new <- x[new, ]
  x <- x[1:150, ]
  features <- features[1:150, ]

  model <- minirocket_regressor(x, y, num_features = 84, seed = 4,
                                n_threads = 2, alphas = c(1e-8, 1, 100))
  expect_s3_class(model, "minirocket_regressor")
  expect_identical(model$transform, fit)
  expect_identical(model$alpha, 1e-8)
  w <- coef(model)
  expect_identical(names(w)[1:2], c("(Intercept)", "feature1"))
  expect_equal(unname(drop(cbind(1, features) %*% w)), y, tolerance = 1e-6)

  pred <- predict(model, x_new, n_threads = 1)
  expect_type(pred, "double")
  expect_length(pred, 20L)
  expect_equal(unname(pred), target[new], tolerance = 1e-5)
  expect_identical(fitted(model), predict(model, x, n_threads = 2))
  expect_identical(residuals(model), y - fitted(model))
  s <- summary(model)
  expect_gt(s$r_squared, 0.999)
  expect_output(print(s), "R-squared")
  expect_output(print(model), "ridge regressor")
})

test_that("predictions keep the series names", {
  set.seed(3)
  x <- matrix(rnorm(12 * 20), 12, dimnames = list(sprintf("s%d", 1:12), NULL))
  model <- minirocket_regressor(x, rowMeans(x), num_features = 84, seed = 1,
                                n_threads = 1)
  expect_named(predict(model, x[3:4, ], n_threads = 1), c("s3", "s4"))
})

test_that("bad arguments and damaged regressors are refused, naming them", {
  set.seed(1)
  x <- matrix(rnorm(8 * 20), 8)
  y <- rnorm(8)
  model <- minirocket_regressor(x, y, num_features = 84, seed = 1,
                                n_threads = 1)
  bad_coef <- model
  bad_coef$coef <- bad_coef$coef[-1, , drop = FALSE]
  bad_scale <- model
  bad_scale$scale[1] <- NaN
  cases <- list(
    list(quote(minirocket_regressor(x, factor(y))), "^y must be a numeric vector"),
    list(quote(minirocket_regressor(x, y[-1])),
         "^y must have one element per series of x \\(8\\), not 7\\.$"),
    list(quote(minirocket_regressor(x, replace(y, 2, NA))),
         "^y can only contain finite values"),
    list(quote(minirocket_regressor(x[1, , drop = FALSE], 1)),
         "^y must have at least two elements"),
    list(quote(minirocket_regressor(x, y, alphas = -1)), "^alphas must"),
    list(quote(predict(model, x[, 1:10])),
         "^newdata must have series of length 20"),
    list(quote(predict(bad_coef, x)),
         "^object is not a valid regressor from minirocket_regressor\\(\\): the field coef"),
    list(quote(coef(bad_scale)), "the field scale is damaged\\.$")
  )
  for (case in cases) {
    expect_error(eval(case[[1]]), case[[2]], class = "velkor_error",
                 label = deparse(case[[1]]))
  }
})

test_that("both models hand reference_length to the fit, and print it", {
  set.seed(5)
  cases <- lapply(rep(c(20, 35), 4), rnorm)
  fit <- minirocket_fit(cases, num_features = 84, seed = 1,
                        reference_length = 60)
  reg <- minirocket_regressor(cases, rnorm(8), num_features = 84, seed = 1,
                              n_threads = 1, reference_length = 60)
  cls <- minirocket_classifier(cases, rep(c("a", "b"), 4), num_features = 84,
                               seed = 1, n_threads = 1,
                               reference_length = 60)
  expect_identical(reg$transform, fit)
  expect_identical(cls$transform, fit)
  for (shown in list(reg, summary(reg), cls, summary(cls))) {
    expect_output(print(shown), "series of any length, reference length 60")
  }
})

test_that("print and summary note an edge penalty only where a wider grid fits better", {
  set.seed(3)
  x <- matrix(rnorm(12 * 20), 12)
  y <- factor(rep(c("a", "b"), 6))
  d <- wave_series(12, 30)
  cbf <- cbf_data(n_per_class = 10, seed = 1)
  fit <- function(f, x, y, alphas = 10^seq(-3, 3, length.out = 10),
                  num_features = 84) {
    function(a = alphas) {
      f(x, y, num_features = num_features, seed = 1, n_threads = 1,
        alphas = a)
    }
  }
  # The edge where alpha lies, and the note expected there (none where the
  # error levels off beyond the grid, as with more features than series).
  edges <- list(
    list(fit(minirocket_regressor, x, rowMeans(x), c(1e-3, 1e-2)),
         "smallest", NULL),
    list(fit(minirocket_classifier, x, y, c(1e-6, 1e-5)), "largest",
         "alpha is the largest of alphas, and larger penalties have a lower leave-one-out error"),
    # Classes that the features separate well: less penalty does better.
    list(fit(minirocket_classifier, d$x, d$y, 10^(5:6)), "smallest",
         "alpha is the smallest of alphas, and smaller penalties have a lower leave-one-out error"),
    list(fit(minirocket_classifier, cbf$x, cbf$y, num_features = 840),
         "smallest", NULL))
  for (case in edges) {
    model <- case[[1]]()
    small <- case[[2]] == "smallest"
    expect_identical(model$alpha, range(model$alphas)[[2 - small]])
    # The same fit on a grid eight decades wider at that end.
    wider <- case[[1]](c(model$alphas,
                         model$alpha * 10^(if (small) -(1:8) else 1:8)))
    better <- min(wider$loo_error) < min(model$loo_error) * (1 - 1e-3)
    expect_identical(better, !is.null(case[[3]]), info = case[[2]])
  for (shown in list(model, summary(model))) {
      out <- paste(capture.output(print(shown)), collapse = "\n")
      if (is.null(case[[3]])) {
        expect_false(grepl("alpha is the", out), info = out)
      } else {
        expect_match(out, case[[3]], fixed = TRUE)
      }
    }
  }
  # Inside the grid, nothing is said.
  inside <- edges[[3]][[1]]()
  inside$alphas <- c(inside$alpha / 10, inside$alpha, inside$alpha * 10)
  expect_false(any(grepl("alpha is the", capture.output(print(inside)))))
  one <- fit(minirocket_regressor, x, rowMeans(x), 1)()
  expect_false(any(grepl("alpha is the", capture.output(print(one)))))
})
