# The explanation of scores over time points: exact for every model kind and
# input form, local where the class is decided, drawn, and strict with its
# arguments.

# Series whose class is a bump or a dip at points `at` (20 of them), in
# noise.
bump_dip <- function(n, seed, len = 150, at = 61:80) {
  set.seed(seed)
  y <- factor(rep(c("bump", "dip"), length.out = n))
  x <- matrix(rnorm(n * len, sd = 0.5), n)
  shape <- sin(seq(0, pi, length.out = 20))
  x[, at] <- x[, at] + ifelse(y == "bump", 1, -1) * rep(shape, each = n)
  list(x = x, y = y)
}

# The contributions of each case and class added up, plus the baseline.
explained_scores <- function(ex) {
  by <- if (is.null(ex$class)) list(ex$case) else list(ex$case, ex$class)
  sums <- tapply(ex$contribution, by, sum)
  unname(as.matrix(sums) + attr(ex, "baseline"))
}

test_that("contributions and baseline give the scores, for every model and input form", {
  set.seed(3)
  labels <- factor(rep(c("a", "b", "c"), length.out = 24))
  target <- rnorm(24)
  flat <- matrix(rnorm(24 * 40), 24) + as.integer(labels)
  # Lengths 12 to 40: the short cases lack the central part of the largest
  # dilations, whose features go to the baseline.
  lens <- rep(c(12, 40, 25, 33), 6)
  ragged <- lapply(seq_along(lens), function(i) rnorm(lens[i]) + target[i])
  cube <- array(rnorm(24 * 3 * 30), c(24, 3, 30))
  cube[, 2, 10:20] <- cube[, 2, 10:20] + as.integer(labels)
  ragged3 <- lapply(ragged, function(s) rbind(s, rev(s), s^2))
  gappy <- flat
  gappy[cbind(c(1, 5, 9), c(1, 20, 40))] <- NA
  gappy_cube <- cube
  gappy_cube[2, 3, 5:9] <- NA
  fit <- function(f, x, y, ...) {
    f(x, y, num_features = 168, seed = 2, n_threads = 1, ...)
  }
  on_features <- function(f, x, y) {
    tf <- minirocket_fit(x, num_features = 168, seed = 2)
    f(minirocket_transform(tf, x, n_threads = 1), y, transform = tf)
  }
  cases <- list(
    ridge_matrix = list(fit(minirocket_classifier, flat, labels), flat),
    logistic_lengths = list(fit(minirocket_classifier, ragged, labels,
                                method = "logistic"), ragged),
    stream_channels = list(fit(minirocket_classifier, cube, labels,
                               method = "stream"), cube),
    ridge_gaps_channels = list(fit(minirocket_classifier, gappy_cube, labels,
                                   missing_values = "interpolate"),
                               gappy_cube),
    regressor_gaps = list(fit(minirocket_regressor, gappy, target,
                              missing_values = "interpolate"), gappy),
    stream_regressor_channels_lengths = list(
      fit(minirocket_regressor, ragged3, target, method = "stream"), ragged3),
    features_classifier = list(on_features(features_classifier, flat, labels),
                               flat),
    features_regressor = list(on_features(features_regressor, ragged, target),
                              ragged)
  )
  options <- expand.grid(placement = c("centre", "taps"),
                         reference = c("training", "zero"),
                         stringsAsFactors = FALSE)
  for (i in seq_along(cases)) {
    name <- names(cases)[i]
    model <- cases[[i]][[1]]
    x <- cases[[i]][[2]]
    o <- options[(i - 1) %% nrow(options) + 1, ]
    ex <- minirocket_explain(model, x, placement = o$placement,
                             reference = o$reference, n_threads = 1)
    decision <- if (inherits(model, "minirocket_regressor")) {
      cbind(predict(model, x, n_threads = 1))
    } else {
      predict(model, x, type = "decision", n_threads = 1)
    }
    # The features behind the explanation are the transform's, bit for bit,
    # so the model's own scores of them are predict()'s.
    expect_identical(unname(attr(ex, "decision")), unname(decision),
                     info = name)
    expect_equal(explained_scores(ex), unname(decision), tolerance = 1e-9,
                 info = name)
    expect_identical(nrow(ex), as.integer(sum(attr(ex, "lengths")) *
                                            attr(ex, "n_channels") *
                                            ncol(decision)), info = name)
  }
  # Each row holds its own case, channel and time point's value.
  ex <- minirocket_explain(cases$stream_channels[[1]], cube[3:4, , ],
                           classes = "b", n_threads = 1)
  expect_identical(ex$value[ex$case == 2 & ex$channel == 3 & ex$time == 7],
                   cube[4, 3, 7])
  expect_identical(levels(ex$class), "b")
  # A gap is explained at the value the model filled it with.
  ex <- minirocket_explain(cases$regressor_gaps[[1]], gappy, n_threads = 1)
  expect_equal(ex$value[ex$case == 5 & ex$time == 20],
               mean(gappy[5, c(19, 21)]))
})

test_that("the explanation's per-position counts are the transform's features", {
  d <- bump_dip(6, 1, len = 57, at = 11:30)
  model <- minirocket_classifier(d$x, d$y, num_features = 840, seed = 1,
                                 n_threads = 1)
  ex <- velkor:::new_explainer(model$transform, velkor:::scoring_model(model),
                               c(bump = 1L, dip = 2L), "centre", "training")
  prep <- velkor:::length_prep(ex, 57)
  features <- t(vapply(1:6, function(i) {
    velkor:::explain_case(ex, d$x[i, ], prep)$features
  }, numeric(840)))
  expect_identical(features, unname(minirocket_transform(model, d$x,
                                                         n_threads = 1)[, ]))
})

test_that("the explanation finds the interval that decides the class", {
  train <- bump_dip(40, 2)
  test <- bump_dip(20, 12)
  model <- minirocket_classifier(train$x, train$y, num_features = 840,
                                 seed = 2, n_threads = 1)
  ex <- minirocket_explain(model, test$x, n_threads = 1)
  own <- ex$class == test$y[ex$case]
  v <- ex$contribution[own]
  near <- ex$time[own] >= 41 & ex$time[own] <= 100
  # 40 % of the series around the bump holds most of what speaks for the
  # true class (measured: 71 %).
  expect_gt(sum(pmax(v[near], 0)) / sum(pmax(v, 0)), 0.55)
  top <- summary(ex, ranges = 1)
  expect_identical(top$class, as.character(attr(ex, "predicted")))
  expect_gt(mean(top$to >= 61 & top$from <= 80), 0.75)
})

test_that("explanations draw without warnings, on one and several channels", {
  d <- bump_dip(12, 4, len = 60, at = 11:30)
  model <- minirocket_classifier(d$x, d$y, num_features = 168, seed = 1,
                                 n_threads = 1)
  cube <- array(rnorm(12 * 4 * 30), c(12, 4, 30))
  reg <- minirocket_regressor(cube, rnorm(12), num_features = 168, seed = 1,
                              n_threads = 1)
  grDevices::pdf(NULL)
  on.exit(grDevices::dev.off(), add = TRUE)
  ex <- minirocket_explain(model, d$x[1:3, ], n_threads = 1)
  expect_no_warning(drawn <- plot(ex))
  expect_identical(nrow(drawn), 3L * 60L)
  expect_no_warning(drawn <- plot(ex, cases = 2, classes = c("bump", "dip"),
                                  lwd = 2))
  expect_identical(sort(unique(as.character(drawn$class))), c("bump", "dip"))
  rex <- minirocket_explain(reg, cube[1:2, , ], n_threads = 1)
  expect_no_warning(drawn <- plot(rex, channels = c(1, 4)))
  expect_setequal(unique(drawn$channel), c(1, 4))
  expect_output(print(rex), "Explanation of 2 cases")
  expect_output(print(summary(rex)), "Case 2, y")
  # A subset is a plain data frame: its rows no longer add up to the scores
  # that the attributes hold.
  part <- ex[ex$case == 1, ]
  expect_identical(class(part), "data.frame")
  expect_null(attr(part, "baseline"))
})

test_that("bad arguments are refused by name", {
  d <- bump_dip(12, 4, len = 40, at = 11:30)
  model <- minirocket_classifier(d$x, d$y, num_features = 168, seed = 1,
                                 n_threads = 1)
  reg <- minirocket_regressor(d$x, rnorm(12), num_features = 168, seed = 1,
                              n_threads = 1)
  bare <- features_classifier(minirocket_transform(model, d$x,
                                                   n_threads = 1), d$y)
  ex <- minirocket_explain(model, d$x[1:2, ], n_threads = 1)
  bad <- list(
    list(quote(minirocket_explain(lm(1 ~ 1), d$x)), "^model", "model"),
    list(quote(minirocket_explain(bare, d$x)), "no transform", "model"),
    list(quote(minirocket_explain(model)), "^newdata", "argument"),
    list(quote(minirocket_explain(model, d$x[, 1:30])), "length 40",
         "input"),
    list(quote(minirocket_explain(model, d$x, placment = "taps")),
         "placment", "argument"),
    list(quote(minirocket_explain(model, d$x, "taps")), "argument: \"taps\"",
         "argument"),
    list(quote(minirocket_explain(model, d$x, placement = "middle")),
         "^placement", "argument"),
    list(quote(minirocket_explain(model, d$x, reference = 0)),
         "^reference", "argument"),
    list(quote(minirocket_explain(model, d$x, classes = "cat")),
         "^classes", "argument"),
    list(quote(minirocket_explain(model, d$x, classes = 3)), "^classes",
         "argument"),
    list(quote(minirocket_explain(reg, d$x, classes = 1)), "regressor",
         "argument"),
    list(quote(minirocket_explain(model, d$x, n_threads = -1)),
         "n_threads", "argument"),
    list(quote(plot(ex, cases = 3)), "^cases", "argument"),
    list(quote(plot(ex, classes = "cat")), "^classes", "argument"),
    list(quote(plot(ex, colour = "red")), "colour", "argument"),
    list(quote(summary(ex, width = 0)), "^width", "argument"),
    list(quote(summary(ex, ranges = NA)), "^ranges", "argument")
  )
  for (case in bad) {
    expect_error(eval(case[[1]]), case[[2]],
                 class = paste0("velkor_error_", case[[3]]),
                 info = deparse(case[[1]]))
  }
})

test_that("cases on forked processes and on a future plan explain alike", {
  skip_on_cran()
  # Enough work to fork: 48 series of 250 points at 9,996 features.
  d <- bump_dip(48, 6, len = 250)
  model <- minirocket_classifier(d$x, d$y, seed = 1, n_threads = 1)
  one <- minirocket_explain(model, d$x, n_threads = 1)
  expect_identical(minirocket_explain(model, d$x, n_threads = 2), one)
  skip_if_not_installed("future")
  old <- future::plan(future::sequential)
  on.exit(future::plan(old), add = TRUE)
  expect_identical(minirocket_explain(model, d$x[1:5, ], n_threads = 1,
                                      parallel = "future"),
                   minirocket_explain(model, d$x[1:5, ], n_threads = 1))
})
