test_that("interpolation fills each gap within its series and channel, in every form", {
  # Gaps inside, at the start and at the end, and a series with one value.
  gappy <- c(NA, 2, NA, NA, 5, NaN, 1, NA)
  filled <- c(2, 2, 3, 4, 5, 3, 1, 1)
  one <- c(NA, NA, 7, NA, NA, NA, NA, NA)
  set.seed(1)
  x <- matrix(rnorm(5 * 8), 5)
  x_gaps <- x
  x_gaps[2, ] <- gappy
  x_gaps[4, ] <- one
  x_full <- x
  x_full[2, ] <- filled
  x_full[4, ] <- 7
  cube <- array(rnorm(5 * 2 * 8), c(5, 2, 8))
  cube_gaps <- cube
  cube_gaps[3, 2, ] <- gappy
  cube_full <- cube
  cube_full[3, 2, ] <- filled
  forms <- list(
    matrix = list(x_gaps, x_full),
    list = list(lapply(1:5, function(i) x_gaps[i, seq_len(5 + i %% 4)]),
                lapply(1:5, function(i) x_full[i, seq_len(5 + i %% 4)])),
    array = list(cube_gaps, cube_full),
    list_of_matrices = list(lapply(1:5, function(i) cube_gaps[i, , ]),
                            lapply(1:5, function(i) cube_full[i, , ]))
  )
  # The list form cuts the gappy series at 7 points: its last one is then
  # filled from the 1 before it, as in `filled`.
  for (name in names(forms)) {
    f <- forms[[name]]
    fit <- minirocket_fit(f[[1]], num_features = 168, seed = 3,
                          missing_values = "interpolate")
    expect_identical(fit$missing_values, "interpolate", label = name)
    ref <- minirocket_fit(f[[2]], num_features = 168, seed = 3)
    expect_identical(fit$biases, ref$biases, label = name)
    # New data with gaps are filled the same way.
    expect_identical(minirocket_transform(fit, f[[1]], n_threads = 1),
                     minirocket_transform(ref, f[[2]], n_threads = 1),
                     label = name)
  }
})

test_that("the choice travels with the models, and data without gaps are unchanged", {
  d <- wave_series(12, 40)
  gaps <- d$x
  gaps[c(2, 7), 5:9] <- NA
  full <- d$x
  full[c(2, 7), 5:9] <- NA
  full <- t(apply(full, 1, function(v) {
    if (anyNA(v)) v[5:9] <- v[4] + (v[10] - v[4]) * (1:5) / 6
    v
  }))
  for (fitter in list(minirocket_classifier, minirocket_regressor)) {
    y <- if (identical(fitter, minirocket_regressor)) as.numeric(d$y) else d$y
    plain <- fitter(d$x, y, num_features = 168, seed = 2, n_threads = 1)
    asked <- fitter(d$x, y, num_features = 168, seed = 2, n_threads = 1,
                    missing_values = "interpolate")
    expect_identical(asked$transform$missing_values, "interpolate")
    asked$transform$missing_values <- NULL
    expect_identical(without_call(asked), without_call(plain))

    model <- fitter(gaps, y, num_features = 168, seed = 2, n_threads = 1,
                    missing_values = "interpolate")
    ref <- fitter(full, y, num_features = 168, seed = 2, n_threads = 1)
    expect_equal(predict(model, gaps, n_threads = 1),
                 predict(ref, full, n_threads = 1), tolerance = 1e-12)
    expect_error(predict(plain, gaps, n_threads = 1),
                 "^newdata cannot contain NA values: the first is in case 2, position 5\\.")
  }
  expect_output(print(model$transform), "interpolation")
})
