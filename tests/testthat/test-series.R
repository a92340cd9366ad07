# The multivariate and variable-length forms, checked against the module
# called by hand: one group at a time on channel sums, one case at a time for
# lengths.

# The features of one series set computed group by group from the module,
# each group on the sum of its channels for every case (a list of channels x
# time matrices, or of vectors).
hand_features <- function(fit, cases) {
  one_case <- function(case) {
    case <- as.matrix(case)
    if (ncol(case) == 1L && is.null(fit$channels)) case <- t(case)
    out <- numeric(fit$num_features)
    for (g in seq_along(fit$kernel_ids)) {
      ch <- if (is.null(fit$channels)) 1L else fit$channels[[g]]
      total <- case[ch[1L], ]
      for (c in ch[-1L]) total <- total + case[c, ]
      cols <- (fit$bias_offsets[g] + 1L):fit$bias_offsets[g + 1L]
      out[cols] <- mr_transform(matrix(total, 1L), fit$kernel_ids[g],
                                fit$dilations[g], fit$padding_flags[g],
                                c(0L, length(cols)), fit$biases[cols])
    }
    out
  }
  out <- t(vapply(cases, one_case, numeric(fit$num_features)))
  # The transform names its columns; the module does not.
  dimnames(out) <- list(NULL, paste0("feature", seq_len(fit$num_features)))
  out
}

cube_cases <- function(x) lapply(seq_len(dim(x)[1L]), function(i) x[i, , ])

test_that("a multivariate transform is the module on each group's channel sum", {
  set.seed(3)
  x <- array(rnorm(7 * 5 * 40), c(7, 5, 40))
  fit <- minirocket_fit(x, num_features = 840, seed = 1)
  expect_identical(fit$n_channels, 5L)
  expect_length(fit$channels, length(fit$kernel_ids))
  expect_true(all(vapply(fit$channels, function(ch) {
    is.integer(ch) && all(diff(ch) > 0L) && ch[1] >= 1L && max(ch) <= 5L
  }, logical(1))))
  # Subsets of every size show up; small ones most often.
  sizes <- tabulate(lengths(fit$channels), 5L)
  expect_true(all(sizes > 0L) && sizes[1] > sizes[5])

  got <- minirocket_transform(fit, x, n_threads = 2)
  expect_identical(got, made_by(hand_features(fit, cube_cases(x)), fit))
  # Blocks of rows change nothing, nor does the list form of the same cases.
  expect_transform_paths(fit, x, want = got, rows_per_block = 3)

  # The session keeps the channel plan of a transform it has seen: one with
  # other channels in a group, otherwise the same, must not get it.
  edited <- fit
  g <- which(lengths(fit$channels) == 1L)[1L]
  edited$channels[[g]] <- fit$channels[[g]] %% 5L + 1L
  expect_identical(minirocket_transform(edited, x, n_threads = 1),
                   made_by(hand_features(edited, cube_cases(x)), edited))
})

test_that("cases of several lengths are transformed each at its own length", {
  set.seed(5)
  lens <- c(12, 40, 25, 40, 9, 33, 12, 3)
  uni <- setNames(lapply(lens, rnorm), sprintf("c%d", seq_along(lens)))
  fit <- minirocket_fit(uni, num_features = 168, seed = 1)
  expect_true(fit$variable_length)
  expect_identical(fit$length, 40L)
  got <- minirocket_transform(fit, uni, n_threads = 2)
  expect_identical(unname(got), unname(made_by(hand_features(fit, uni), fit)))
  expect_identical(rownames(got), names(uni))
  # Blocks are taken in order of length and scattered back.
  expect_transform_paths(fit, uni, want = got, rows_per_block = 3)

  multi <- lapply(lens, function(l) matrix(rnorm(3 * l), 3))
  fit3 <- minirocket_fit(multi, num_features = 840, seed = 2,
                         reference_length = 60)
  expect_identical(fit3$length, 60L)
  expect_transform_paths(fit3, multi, want = hand_features(fit3, multi),
                         rows_per_block = 2)
})

test_that("a case too short for a central group gets 0 there", {
  set.seed(6)
  fit <- minirocket_fit(list(rnorm(100), rnorm(60)), num_features = 840,
                        seed = 1)
  short <- minirocket_transform(fit, list(rnorm(20)), n_threads = 1)
  group <- rep(seq_along(fit$kernel_ids), diff(fit$bias_offsets))
  no_centre <- fit$padding_flags[group] == 1L & 20 <= 8 * fit$dilations[group]
  expect_true(any(no_centre))
  expect_true(all(short[, no_centre] == 0))
})

test_that("the forms of one univariate set give the same features", {
  d <- wave_series(5, 30)
  fit <- minirocket_fit(d$x, num_features = 168, seed = 1)
  # Every form the helper makes of the matrix keeps the case names.
  want <- expect_transform_paths(fit, d$x)
  from_ts <- minirocket_transform(fit, ts(t(d$x)), n_threads = 1)
  expect_identical(unname(from_ts), unname(want))
  # A plain vector is one series.
  expect_identical(unname(minirocket_transform(fit, d$x[2, ], n_threads = 1)),
                   unname(made_by(want[2, , drop = FALSE], fit)))
  # A plain vector of the training length is predicted as one series.
  model <- minirocket_classifier(d$x, d$y, num_features = 84, seed = 1,
                                 n_threads = 1)
  one <- predict(model, d$x[2, ], type = "decision", n_threads = 1)
  expect_identical(unname(one),
                   unname(predict(model, d$x[2, , drop = FALSE],
                                  type = "decision", n_threads = 1)))
  expect_length(predict(model, d$x[2, ], n_threads = 1), 1L)
  # A one-channel array fits as its matrix.
  expect_identical(minirocket_fit(input_forms(d$x)$array, num_features = 168,
                                  seed = 1),
                   fit)
})

test_that("series shorter than a kernel fit and transform without constant features", {
  set.seed(7)
  for (len in c(3, 8)) {
    x <- matrix(rnorm(40 * len), 40)
    fit <- minirocket_fit(x, num_features = 840, seed = 1)
    expect_true(all(fit$dilations == 1L) && all(fit$padding_flags == 0L))
    features <- minirocket_transform(fit, x, n_threads = 1)
    expect_true(all(apply(features, 2, function(f) length(unique(f)) > 1L)),
                label = len)
  }
})
