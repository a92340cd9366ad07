test_that("bad arguments are refused in R with a message naming them", {
  d <- wave_series(6, 30)
  fit <- minirocket_fit(d$x, num_features = 84, seed = 1)
  model <- minirocket_classifier(d$x, d$y, num_features = 84, seed = 1,
                                 n_threads = 1)
  x_na <- d$x
  x_na[2, 30] <- NA
  x_inf <- d$x
  x_inf[1, 1] <- Inf
  bad_fit <- fit
  bad_fit$dilations <- as.double(bad_fit$dilations)
  cube <- array(rnorm(4 * 3 * 30), c(4, 3, 30))
  fit3 <- minirocket_fit(cube, num_features = 84, seed = 1)
  bad_channels <- fit3
  model3 <- minirocket_classifier(cube, c("a", "b", "a", "b"), num_features = 84,
                                  seed = 1, n_threads = 1)
  bad_channels$channels[[2]] <- c(3L, 1L)
  cube_gap <- cube
  cube_gap[3, 2, ] <- NA
  regressor <- minirocket_regressor(d$x, rowMeans(d$x), num_features = 84,
                                    seed = 1, n_threads = 1)

  cases <- list(
    list(quote(minirocket_fit("a")), "^x must be a numeric matrix"),
    list(quote(minirocket_fit(list(1:10, "a"))), "^x must be a numeric matrix"),
    list(quote(minirocket_fit(list())), "^x must contain at least one series"),
    list(quote(minirocket_fit(list(matrix(1:20, 2), matrix(1:30, 3)))),
         "^x must have the same number of channels in every case: case 1 has 2 and case 2, 3\\.$"),
    list(quote(minirocket_fit(list(matrix(0, 20, 3), matrix(0, 25, 3)))),
         "^x must have the same number of channels.*case 2, 25\\. If your cases are time x channel matrices, transpose them with lapply\\(x, t\\)\\.$"),
    list(quote(minirocket_fit(list(1:5, numeric(0)))),
         "^x must have at least one point per series"),
    list(quote(minirocket_fit(array(1, c(2, 0, 12)))), "^x must have at least one channel"),
    list(quote(minirocket_fit(list(1:4, c(1, NA, 2)))),
         "^x cannot contain NA values: the first is in case 2, position 2\\. "),
    list(quote(minirocket_fit(array(c(1, 1, 1, NA), c(2, 2, 5)))),
         "^x cannot contain NA values: the first is in case 2 \\(channel 2\\), position 1\\."),
    list(quote(minirocket_fit(list(matrix(1:6, 2), matrix(c(1:4, NA, NA), 2)))),
         "^x cannot contain NA values: the first is in case 2 \\(channel 1\\), position 3\\."),
    list(quote(minirocket_fit(list(1:4, c(NA, NaN)), missing_values = "interpolate")),
         "^x has no observed value in case 2: there is nothing to interpolate between\\.$"),
    list(quote(minirocket_fit(cube_gap, missing_values = "interpolate")),
         "^x has no observed value in case 3 \\(channel 2\\)"),
    list(quote(minirocket_fit(x_inf, missing_values = "interpolate")),
         "^x can only contain finite values: the first infinite one is in case 1, position 1\\.$"),
    list(quote(minirocket_fit(d$x, missing_values = "mean")),
         "^missing_values must be one of: \"refuse\", \"interpolate\"; not \"mean\"\\.$"),
    list(quote(minirocket_fit(list(c(1, 2), c(-Inf, 2)))),
         "^x can only contain finite values.* case 2, position 1\\.$"),
    list(quote(minirocket_fit(d$x, reference_length = 40)),
         "^reference_length is only used with a list"),
    list(quote(minirocket_fit(list(1:20), reference_length = 0)),
         "^reference_length must be a single"),
    list(quote(minirocket_fit(d$x, num_features = 1e9)),
         "^num_features must be at most 100000; for more"),
    list(quote(predict(fit, d$x)),
         "^object is a fitted transform.*minirocket_transform\\(\\)"),
    list(quote(minirocket_transform(fit3, d$x, n_threads = 1)),
         "^x must have 3 channels per case, as the training series, not 1\\.$"),
    list(quote(predict(model3, d$x, n_threads = 1)),
         "^newdata must have 3 channels per case"),
    list(quote(minirocket_transform(fit, cube, n_threads = 1)),
         "^x must have 1 channel per case"),
    list(quote(minirocket_transform(fit, list(d$x[1, ], d$x[2, -1]), n_threads = 1)),
         "^x must have series of length 30, that of training, not 29\\.$"),
    list(quote(minirocket_transform(bad_channels, cube, n_threads = 1)),
         "^object must be a \"minirocket\" object"),
    list(quote(minirocket_fit(data.frame(a = letters[1:3], b = 1:3))),
         "^x must hold numeric columns only.*: a \\(character\\)\\."),
    list(quote(minirocket_fit(d$x[0, ])), "^x must contain at least one"),
    list(quote(minirocket_fit(d$x[, 0])), "^x must have at least one point"),
    list(quote(minirocket_fit(x_na)),
         "^x cannot contain NA values: the first is in case 2, position 30\\. .*missing_values = \"interpolate\"\\.$"),
    list(quote(minirocket_fit(x_inf)), "^x can only contain finite values"),
    # Infinite values are located as missing ones are: case, channel and
    # position, in every form.
    list(quote(minirocket_fit(replace(cube, 8 + 12 * 5, -Inf))),
         "^x can only contain finite values: the first infinite one is in case 4 \\(channel 2\\), position 6\\.$"),
    list(quote(minirocket_fit(list(1:20, c(1:9, Inf, 11:20)))),
         "in case 2, position 10\\.$"),
    list(quote(minirocket_fit(list(matrix(1, 2, 20),
                                   rbind(1:20, replace(1:20, 3, Inf))))),
         "in case 2 \\(channel 2\\), position 3\\.$"),
    # The labels given to the fit, as other libraries take them.
    list(quote(minirocket_fit(d$x, d$y)),
         "^minirocket_fit\\(\\) takes no labels.*minirocket_classifier\\(x, y\\).*minirocket_regressor\\(x, y\\)"),
    list(quote(minirocket_fit(d$x, num_features = 0)), "^num_features must"),
    list(quote(minirocket_fit(d$x, num_features = 100.5)), "^num_features must"),
    list(quote(minirocket_fit(d$x, num_features = NA)), "^num_features must"),
    list(quote(minirocket_fit(d$x, max_dilations_per_kernel = 0)),
         "^max_dilations_per_kernel must"),
    list(quote(minirocket_fit(d$x, seed = "1")), "^seed must be NULL"),
    list(quote(minirocket_fit(d$x, seed = 1:2)), "^seed must be NULL"),
    list(quote(minirocket_fit(d$x, seed = 0.5)), "^seed must be NULL"),
    list(quote(minirocket_transform(list(), d$x, n_threads = 1)),
         "^object must be a \"minirocket\" object"),
    list(quote(minirocket_transform(bad_fit, d$x, n_threads = 1)),
         "^object must be a \"minirocket\" object"),
    list(quote(minirocket_transform(fit, d$x[, 1:29], n_threads = 1)),
         "^x must have series of length 30, that of training, not 29\\.$"),
    list(quote(minirocket_transform(fit, x_na, n_threads = 1)),
         "^x cannot contain NA values"),
    list(quote(minirocket_transform(fit, d$x, n_threads = -1)),
         "^n_threads must be a single whole number of at least 0, or \"auto\"\\.$"),
    list(quote(minirocket_transform(fit, d$x, n_threads = 1.5)), "^n_threads must"),
    list(quote(minirocket_transform(fit, d$x, n_threads = c(1, 2))), "^n_threads must"),
    list(quote(minirocket_transform(fit, d$x, n_threads = "2")), "^n_threads must"),
    list(quote(minirocket_transform(fit, d$x, n_threads = 2^31)), "^n_threads must"),
    list(quote(minirocket_classifier(d$x, d$y[-1], n_threads = 1)),
         "^y must have one element per series of x \\(6\\), not 5\\.$"),
    list(quote(minirocket_classifier(d$x, replace(d$y, 2, NA), n_threads = 1)),
         "^y cannot contain NA values"),
    list(quote(minirocket_classifier(d$x, rep("a", 6), n_threads = 1)),
         "^y must contain at least two classes"),
    list(quote(minirocket_classifier(d$x, as.list(d$y), n_threads = 1)),
         "^y must be a factor or a vector"),
    list(quote(minirocket_classifier(d$x, d$y, alphas = c(1, 0), n_threads = 1)),
         "^alphas must be a vector of positive numbers"),
    list(quote(minirocket_classifier(d$x, d$y, n_threads = -2)), "^n_threads must"),
    list(quote(predict(model, d$x[, 1:20], n_threads = 1)),
         "^newdata must have series of length 30"),
    list(quote(minirocket_classifier(d$x, d$y, normalise = "rows",
                                     n_threads = 1)),
         "^normalise must be one of: \"none\", \"series\"; not \"rows\"\\.$"),
    list(quote(minirocket_fit(d$x, num_features = 1e10)),
         "^num_features must be at most 100000"),
    list(quote(predict(model, d$x, nthreads = 1)),
         "^predict\\(\\) does not take the argument: nthreads\\.$"),
    list(quote(predict(regressor, d$x, type = "prob", n_threads = 1)),
         "^predict\\(\\) does not take the argument: type\\.$"),
    list(quote(residuals(model)), "^A classifier has no residuals"),
    list(quote(minirocket_classifier(d$x, c("a", "", "a", "", "a", ""),
                                     n_threads = 1)),
         "^y cannot contain empty labels")
  )
  for (case in cases) {
    expect_error(eval(case[[1]]), case[[2]], class = "velkor_error",
                 label = deparse(case[[1]]))
  }
})

test_that("hand-edited transforms are refused, naming object", {
  d <- wave_series(6, 30)
  fit <- minirocket_fit(d$x, num_features = 84, seed = 1)
  # Hand-edited transforms: each edit, and the rule the refusal gives.
  edits <- list(
    dilation_0 = list(function(o) replace(o, "dilations", list(
      replace(o$dilations, 1, 0L))), "dilations must hold whole numbers of at least"),
    dilation_negative_unpadded = list(function(o) {
      o$dilations[2] <- -1L
      o$padding_flags[2] <- 0L
      o
    }, "dilations must hold whole numbers of at least 1\\.$"),
    na_bias = list(function(o) replace(o, "biases", list(
      replace(o$biases, 3, NA))), "biases must hold finite values only"),
    reversed_offsets = list(function(o) replace(o, "bias_offsets", list(
      rev(o$bias_offsets))), "bias_offsets must rise without falling from 0"),
    unsorted_offsets = list(function(o) replace(o, "bias_offsets", list(
      replace(o$bias_offsets, 2:3, 2:1))), "bias_offsets must rise")
  )
  for (edit in names(edits)) {
    expect_error(minirocket_transform(edits[[edit]][[1]](fit), d$x,
                                      n_threads = 1),
                 paste0("^object must be a \"minirocket\" object from ",
                        "minirocket_fit\\(\\): ", edits[[edit]][[2]]),
                 label = edit)
  }
  model <- minirocket_classifier(d$x, d$y, num_features = 84, seed = 1,
                                 n_threads = 1)
  model$transform$biases[1] <- NaN
  expect_error(predict(model, d$x, n_threads = 1),
               "^object is not a valid classifier .*: the field transform is damaged\\.$")
})

test_that("the fits on features refuse bad features, naming them", {
  d <- wave_series(6, 30)
  fit <- minirocket_fit(d$x, num_features = 84, seed = 1)
  features <- minirocket_transform(fit, d$x, n_threads = 1)
  on_features <- features_classifier(features, d$y)
  cases <- list(
    list(quote(features_classifier(features[, -1], d$y, transform = fit)),
         "^features must have 84 columns, one per feature of the transform, not 83\\.$"),
    list(quote(predict(on_features, d$x)), "^newdata must have 84 columns"),
    list(quote(features_classifier(replace(features, 2, NA), d$y)),
         "^features can only contain finite values"),
    list(quote(features_regressor(replace(features, 2, Inf), 1:6)),
         "^features can only contain finite values"),
    list(quote(features_classifier(features, d$y[-1])),
         "^y must have one element per row of features \\(6\\), not 5\\.$"),
    list(quote(features_regressor("a", 1:2)), "^features must be a numeric matrix"),
    list(quote(features_classifier(features, d$y, transform = list())),
         "^transform must be a \"minirocket\" object"),
    list(quote(features_classifier(features, d$y, method = "auto")),
         "^method must be one of: \"ridge\", \"logistic\"; not \"auto\"\\.$"),
    list(quote(minirocket_feature_map(fit, "feature85")),
         "^features must be NULL, column numbers from 1 to 84")
  )
  for (case in cases) {
    expect_error(eval(case[[1]]), case[[2]], class = "velkor_error",
                 label = deparse(case[[1]]))
  }
})

test_that("every message is a sentence ending in a full stop", {
  d <- wave_series(4, 20)
  msgs <- c(
    tryCatch(minirocket_fit(d$x, seed = "a"), error = conditionMessage),
    tryCatch(minirocket_fit(d$x[, 0]), error = conditionMessage),
    tryCatch(minirocket_fit(list("a")), error = conditionMessage),
    tryCatch(minirocket_classifier(d$x, 1:3), error = conditionMessage)
  )
  expect_match(msgs, "\\.$")
})

test_that("likely misreads of the data are warned about, and only those", {
  d <- wave_series(12, 30)
  # [case, time, channel], as Keras keeps it, and time x channel matrices.
  keras <- aperm(array(rnorm(6 * 3 * 20), c(6, 3, 20)), c(1, 3, 2))
  by_time <- lapply(1:4, function(i) matrix(rnorm(20 * 3), 20, 3))
  # 12 channels and cases of 7 and 29 points, as in JapaneseVowels.
  vowels <- list(matrix(rnorm(12 * 7), 12), matrix(rnorm(12 * 29), 12))
  # A UCR file read with read.table(): the label is the first column.
  labels <- ifelse(d$y == "slow", -1L, 1L)
  table <- data.frame(V1 = labels, d$x)
  numbers <- runif(12, 10, 40)
  fit <- function(x) minirocket_fit(x, num_features = 84, seed = 1)
  classify <- function(x, y) {
    minirocket_classifier(x, y, num_features = 84, seed = 1, n_threads = 1)
  }
  cases <- list(
    list(quote(fit(keras)), "velkor_warning_layout",
         "^x has more channels \\(20\\) than points per series \\(3\\)\\..*aperm\\(x, c\\(1, 3, 2\\)\\)\\.$"),
    list(quote(fit(by_time)), "velkor_warning_layout",
         "^x has more channels \\(20\\).*lapply\\(x, t\\)\\.$"),
    list(quote(classify(table, labels)), "velkor_warning_label_column",
         "^Column 1 of x equals y.*x\\[, -1\\]\\.$"),
    list(quote(classify(table, factor(labels))), "velkor_warning_label_column",
         "^Column 1 of x"),
    list(quote(classify(cbind(d$x, as.integer(d$y)), d$y)),
         "velkor_warning_label_column", "^Column 31 of x"),
    list(quote(minirocket_regressor(cbind(d$x, numbers), numbers,
                                    num_features = 84, n_threads = 1)),
         "velkor_warning_label_column", "^Column 31 of x"),
    # The label recoded (-1/1 as 0/1, or as words), and row ids.
    list(quote(classify(cbind((labels + 1) / 2, d$x), labels)),
         "velkor_warning_label_column",
         "^Column 1 of x takes one value per class of y.*x\\[, -1\\]\\.$"),
    list(quote(classify(data.frame(d$x, recoded = as.integer(d$y) * 7),
                        d$y)),
         "velkor_warning_label_column", "^Column 31 of x takes one value"),
    list(quote(classify(data.frame(id = 1:12, d$x), d$y)),
         "velkor_warning_id_column",
         "^Column 1 of x counts up in row order \\(1, 2, 3, \\.\\.\\.\\).*x\\[, -1\\]\\.$"),
    list(quote(minirocket_regressor(cbind(seq(101, 167, by = 6), d$x),
                                    numbers, num_features = 84,
                                    n_threads = 1)),
         "velkor_warning_id_column", "^Column 1 of x counts up"),
    list(quote(classify(d$x, numbers)), "velkor_warning_labels",
         "^y gives 12 classes for 12 series.*not whole.*minirocket_regressor\\(\\)"),
    list(quote(classify(d$x, sprintf("id%d", 1:12))), "velkor_warning_labels",
         "^y gives 12 classes for 12 series, one per distinct value\\. "),
    # Read as intended: no warning.
    list(quote(fit(aperm(keras, c(1, 3, 2)))), NULL),
    list(quote(fit(lapply(by_time, t))), NULL),
    list(quote(fit(vowels)), NULL),
    list(quote(classify(d$x, labels)), NULL),
    list(quote(classify(d$x, factor(sprintf("id%d", 1:12)))), NULL),
    # Ids out of row order, and a column of three values for two classes.
    list(quote(classify(cbind(c(2:12, 1), d$x), d$y)), NULL),
    list(quote(classify(cbind(rep(1:3, 4), d$x), d$y)), NULL)
  )
  for (case in cases) {
    label <- deparse(case[[1]])
    if (is.null(case[[2]])) {
      expect_no_warning(eval(case[[1]]), message = label)
    } else {
      expect_warning(eval(case[[1]]), case[[3]], class = case[[2]],
                     label = label)
    }
  }
})

test_that("values whose convolutions could overflow are refused; just below, they fit", {
  set.seed(1)
  d <- wave_series(6, 30)
  fit <- minirocket_fit(d$x, num_features = 84, seed = 1)
  # Here and in a three-channel group, which sums its channels first.
  huge <- matrix(runif(1000, -1, 1) * 1.5e308, 20)
  huge_cube <- array(1e307, c(4, 3, 30))
  cases <- list(
    list(quote(minirocket_fit(huge)),
         "^x has values too large \\(1.5e\\+308 in absolute value, and at most 1.5e\\+307 is taken\\).*Rescale"),
    list(quote(minirocket_classifier(huge, rep(1:2, 10), n_threads = 1)),
         "^x has values too large"),
    list(quote(minirocket_transform(fit, huge[, 1:30], n_threads = 1)),
         "^x has values too large"),
    list(quote(minirocket_fit(huge_cube)),
         "^x has values too large \\(1e\\+307 .* 4.99e\\+306 is taken\\)")
  )
  for (case in cases) {
    expect_error(eval(case[[1]]), case[[2]], class = "velkor_error",
                 label = deparse(case[[1]]))
  }
  top <- velkor:::largest_value(1)
  x <- matrix(sample(c(-1, 1), 20 * 60, TRUE), 20) * top
  fit <- minirocket_fit(x, num_features = 840, seed = 1)
  expect_true(all(is.finite(fit$biases)))
  expect_error(minirocket_fit(x * 1.0001), "values too large")
  # Quantiles between two such convolution values, of opposite signs, whose
  # difference overflows; elsewhere the usual formula, bit for bit.
  xmax <- .Machine$double.xmax
  expect_identical(velkor:::interpolate(c(-xmax, 1), c(xmax, 3), c(0.5, 0.3)),
                   c(0, 1 + 0.3 * (3 - 1)))
})
