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

test_that("print and summary say when the chosen penalty is at an edge of alphas", {
  set.seed(3)
  x <- matrix(rnorm(12 * 20), 12)
  y <- factor(rep(c("a", "b"), 6))
  d <- wave_series(12, 30)
  fit <- function(f, y, alphas) {
    f(x, y, num_features = 84, seed = 1, n_threads = 1, alphas = alphas)
  }
  # Noise to fit: no penalty is large enough, none small enough.
  edges <- list(
    list(fit(minirocket_regressor, rowMeans(x), c(1e-3, 1e-2)), "smallest",
         "smaller"),
    list(fit(minirocket_classifier, y, c(1e-6, 1e-5)), "largest", "larger"),
    # Classes that the features separate well: less penalty does better.
    list(minirocket_classifier(d$x, d$y, num_features = 84, seed = 1,
                               n_threads = 1, alphas = 10^(5:6)),
         "smallest", "smaller"))
  for (case in edges) {
    model <- case[[1]]
    expect_identical(model$alpha, range(model$alphas)[[1 + (case[[2]] == "largest")]])
    line <- sprintf("alpha is the %s of alphas: the best may be %s",
                    case[[2]], case[[3]])
    expect_output(print(model), line, fixed = TRUE)
    expect_output(print(summary(model)), line, fixed = TRUE)
  }
  # Inside the grid, nothing is said.
  inside <- edges[[1]][[1]]
  inside$alphas <- c(inside$alpha / 10, inside$alpha, inside$alpha * 10)
  expect_false(any(grepl("alpha is the", capture.output(print(inside)))))
  one <- fit(minirocket_regressor, rowMeans(x), 1)
  expect_false(any(grepl("alpha is the", capture.output(print(one)))))
})
