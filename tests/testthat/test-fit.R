test_that("the fitted object holds the module's parameters with its types", {
  d <- wave_series(5, 150)
  fit <- minirocket_fit(d$x, seed = 1)
  expect_s3_class(fit, "minirocket")
  for (field in c("kernel_ids", "dilations", "padding_flags", "bias_offsets")) {
    expect_type(fit[[field]], "integer")
  }
  expect_type(fit$biases, "double")
  expect_identical(fit$num_features, 9996L)
  expect_length(fit$biases, 9996L)
  expect_identical(fit$length, 150L)

  n_groups <- length(fit$kernel_ids)
  expect_length(fit$bias_offsets, n_groups + 1L)
  expect_identical(fit$bias_offsets[c(1, n_groups + 1L)], c(0L, 9996L))
  expect_true(all(diff(fit$bias_offsets) >= 1L))
  # Every dilation carries all 84 kernels once.
  by_dilation <- split(fit$kernel_ids, fit$dilations)
  for (ids in by_dilation) expect_identical(sort(ids), 0:83)
  # Consecutive groups of one dilation pool differently.
  same_dilation <- diff(fit$dilations) == 0L
  expect_true(all(diff(fit$padding_flags)[same_dilation] != 0L))
  expect_setequal(fit$padding_flags, 0:1)
  expect_true(all(is.finite(fit$biases)))
})

test_that("num_features is rounded down to a multiple of 84, at least 84", {
  d <- wave_series(3, 40)
  cases <- data.frame(asked = c(10000, 840, 839, 100, 84, 1),
                      got = c(9996L, 840L, 756L, 84L, 84L, 84L))
  for (i in seq_len(nrow(cases))) {
    fit <- minirocket_fit(d$x, num_features = cases$asked[i], seed = 1)
    expect_identical(fit$num_features, cases$got[i], label = cases$asked[i])
  }
})

test_that("dilations and features per dilation follow the exponent grid", {
  # Length 41: exponents 0 .. log2(5) in 10 steps give dilations
  # 1 1 1 1 2 2 2 3 4 5; 15 features per kernel at 1.5 per step are
  # 6 4 1 1 1, and the 2 left over go to the first dilations.
  x <- matrix(rnorm(2 * 41), 2)
  fit <- minirocket_fit(x, num_features = 84 * 15,
                        max_dilations_per_kernel = 10, seed = 1)
  per_group <- diff(fit$bias_offsets)
  expect_identical(unique(fit$dilations), 1:5)
  expect_identical(per_group[match(1:5, fit$dilations)], c(7L, 5L, 1L, 1L, 1L))

  # Two features per kernel at length 17: dilations 1 and 2, one each.
  fit <- minirocket_fit(matrix(rnorm(17), 1), num_features = 168, seed = 1)
  expect_identical(unique(fit$dilations), 1:2)
  expect_true(all(diff(fit$bias_offsets) == 1L))
})

test_that("the largest dilation keeps a central part at every length", {
  for (len in c(9:30, 41, 73, 137, 1001)) {
    fit <- minirocket_fit(matrix(rnorm(len), 1), num_features = 84 * 32,
                          seed = 1)
    expect_identical(max(fit$dilations), as.integer((len - 1) %/% 8),
                     label = len)
  }
})

test_that("biases are quantiles of the drawn case's convolution", {
  # With one training case every group draws it, so each group's biases can
  # be checked against stats::quantile() on a plain-R convolution. quantile()
  # interpolates as (1 - h) * lo + h * hi and the fit as lo + h * (hi - lo),
  # which may differ in the last bit: hence the tolerance, tight enough that
  # a wrong level, position or neighbour fails.
  # Groups are named by number, and 0 is the last; each case takes both
  # paddings at the first dilation and at a later one.
  set.seed(4)
  cases <- list(
    univariate = list(x = matrix(sin(1:60 / 3) + cos(1:60 / 7), 1),
                      num_features = 84 * 6, seed = 3,
                      groups = c(1, 2, 85, 86, 0)),
    # Each group on the sum of the channels it draws.
    multivariate = list(x = array(rnorm(3 * 50), c(1, 3, 50)),
                        num_features = 84 * 4, seed = 2,
                        groups = c(1, 2, 90, 0)),
    # Past 16384 pooled values a group is sorted alone, and only at the
    # positions its quantiles read. Group 85 pools the 8-point central part
    # of the largest dilation.
    long = list(x = matrix(rnorm(20000), 1), num_features = 84 * 2, seed = 1,
                groups = c(1, 2, 85, 86, 0))
  )
  for (name in names(cases)) {
    case <- cases[[name]]
    fit <- minirocket_fit(case$x, num_features = case$num_features,
                          seed = case$seed)
    drawn <- if (length(dim(case$x)) == 3L) case$x[1, , ] else case$x[1, ]
    groups <- case$groups
    groups[groups == 0] <- length(fit$kernel_ids)
    for (g in groups) {
      cols <- (fit$bias_offsets[g] + 1):fit$bias_offsets[g + 1]
      expect_equal(fit$biases[cols], expected_biases(fit, drawn, g),
                   tolerance = 1e-12, label = sprintf("%s, group %d", name, g))
    }
  }
})

test_that("a variable-length fit draws each group's biases at the case's own length", {
  # The short case has no central part at any dilation, so central groups
  # must take the long one; whole groups take either, each at its length.
  set.seed(8)
  cases <- list(rnorm(70), rnorm(5))
  fit <- minirocket_fit(cases, num_features = 84 * 5, seed = 4)
  drew_short <- 0
  for (g in seq_along(fit$kernel_ids)) {
    cols <- (fit$bias_offsets[g] + 1):fit$bias_offsets[g + 1]
    long <- isTRUE(all.equal(fit$biases[cols],
                             expected_biases(fit, cases[[1]], g),
                             tolerance = 1e-12))
    if (fit$padding_flags[g] == 1L) {
      expect_true(long)
    } else if (!long) {
      expect_equal(fit$biases[cols], expected_biases(fit, cases[[2]], g),
                   tolerance = 1e-12)
      drew_short <- drew_short + 1
    }
  }
  expect_gt(drew_short, 0)
})

test_that("univariate fits of one length keep their bits", {
  # Fingerprints of fits made before cases of several forms and lengths were
  # taken: the same data and seed must give the same parameters, bit for
  # bit, and the same features.
  pin_data <- function(n, len) {
    outer(seq_len(n), seq_len(len),
          function(i, t) ((i * 31 + t * t * 7) %% 101) / 8 - 6)
  }
  fingerprint <- function(...) {
    f <- tempfile()
    on.exit(unlink(f))
    con <- file(f, "wb")
    for (v in list(...)) writeBin(v, con, endian = "little")
    close(con)
    unname(tools::md5sum(f))
  }
  cases <- data.frame(
    n = c(7, 3, 5, 4), len = c(60, 200, 9, 1000),
    features = c(840, 9996, 168, 2000), seed = 1:4, dilations = c(32, 32, 32, 8),
    md5 = c("0c04b68fe9e447fe13d6feaf60877d6c", "4b4e3eab10b3e60dba6c19d5734e74b0",
            "2dd9b41a92c99f42e8d8361af3f1e267", "f8c189a8ef94adcc2f7945daf08518a0"))
  for (i in seq_len(nrow(cases))) {
    fit <- minirocket_fit(pin_data(cases$n[i], cases$len[i]),
                          num_features = cases$features[i], seed = cases$seed[i],
                          max_dilations_per_kernel = cases$dilations[i])
    expect_identical(names(fit), c("kernel_ids", "dilations", "padding_flags",
                                   "bias_offsets", "biases", "length",
                                   "num_features"))
    expect_identical(fingerprint(fit$kernel_ids, fit$dilations,
                                 fit$padding_flags, fit$bias_offsets,
                                 fit$biases),
                     cases$md5[i], label = sprintf("pinned fit %d", i))
  }
  fit <- minirocket_fit(pin_data(7, 60), num_features = 840, seed = 1)
  features <- minirocket_transform(fit, pin_data(9, 60), n_threads = 2)
  expect_identical(fingerprint(as.vector(features)),
                   "011f1492c3337f18117b869e882987fb")
})

test_that("a seed makes the fit reproducible and leaves the caller's RNG alone", {
  d <- wave_series(8, 30)
  set.seed(99)
  before <- .Random.seed
  a <- minirocket_fit(d$x, num_features = 840, seed = 7)
  expect_identical(.Random.seed, before)
  expect_identical(minirocket_fit(d$x, num_features = 840, seed = 7), a)
  expect_false(identical(minirocket_fit(d$x, num_features = 840, seed = 8)$biases,
                         a$biases))

  rm(".Random.seed", envir = globalenv())
  minirocket_fit(d$x, num_features = 84, seed = 7)
  expect_false(exists(".Random.seed", envir = globalenv(), inherits = FALSE))

  # Without a seed the fit draws from the caller's stream.
  set.seed(5)
  b <- minirocket_fit(d$x, num_features = 840)
  set.seed(5)
  expect_identical(minirocket_fit(d$x, num_features = 840), b)
})

test_that("a data frame fits like the matrix it holds, and keeps its names", {
  d <- wave_series(4, 20)
  df <- as.data.frame(d$x)
  from_df <- minirocket_fit(df, num_features = 84, seed = 2)
  expect_identical(from_df$column_names, names(df))
  from_df$column_names <- NULL
  expect_identical(from_df, minirocket_fit(d$x, num_features = 84, seed = 2))
  # Names that cannot tell columns apart are not kept.
  x <- d$x
  colnames(x) <- rep("t", 20)
  expect_null(minirocket_fit(x, num_features = 84, seed = 2)$column_names)
})

test_that("the fitted object prints a summary", {
  fit <- minirocket_fit(wave_series(3, 50)$x, num_features = 840, seed = 1)
  expect_output(print(fit), "840 features")
})
