test_that("the worked examples come out exactly", {
  cases <- list(
    list(k = 0L, d = 1L, want = c(-15, -15, -12, -6, 3)),
    list(k = 0L, d = 2L, want = c(-9, -6, -9, -6, -6)),
    list(k = 0L, d = -1L, want = c(21, 12, 0, -15, -15)),
    list(k = 83L, d = 1L, want = c(21, 12, 0, -15, -15))
  )
  for (case in cases) {
    expect_same_bits(conv(as.double(1:5), case$k, case$d), case$want)
  }
})

test_that("the bank holds the 84 kernels in lexicographic order", {
  # An impulse at the centre of nine points reads the weights back reversed.
  impulse <- c(rep(0, 4), 1, rep(0, 4))
  bank <- t(vapply(0:83, function(k) rev(conv(impulse, k, 1L)), numeric(9)))
  expect_identical(dim(bank), c(84L, 9L))
  expect_true(all(rowSums(bank == 2) == 3 & rowSums(bank == -1) == 6))
  expect_false(anyDuplicated(bank) > 0)
  triples <- t(apply(bank, 1, function(w) which(w == 2) - 1L))
  expect_identical(triples, t(utils::combn(0:8, 3)))
  expect_identical(triples[1, ], c(0L, 1L, 2L))
  expect_identical(triples[84, ], c(6L, 7L, 8L))
  id <- 83 - (choose(8 - triples[, 1], 3) + choose(8 - triples[, 2], 2) +
                (8 - triples[, 3]))
  expect_identical(id, as.double(0:83))
})

test_that("random series match the plain-R convolution bit for bit", {
  set.seed(20261216)
  specials <- c(NaN, NA, Inf, -Inf, 0, -0, 1e308, -1e308, 5e-324)
  n_max <- .Machine$integer.max
  dilations <- c(0L, 1L, -1L, 2L, -3L, 7L, 2^30, -2^30, n_max, -n_max, NA)
  for (n in c(0L, 1L, 2L, 9L, 17L, 40L)) {
    x <- rnorm(n, sd = 10)
    if (n > 0) {
      hit <- sample(n, min(n, 4))
      x[hit] <- sample(specials, length(hit), replace = TRUE)
    }
    for (d in c(dilations, n, n + 1L, -n)) {
      for (k in c(0L, sample(1:82, 3), 83L)) {
        expect_same_bits(conv(x, k, d), ref_conv(x, k, d))
      }
    }
  }
})

test_that("sums start from +0 and never store -0", {
  for (x in list(c(0, -0, 0, -0, -0), -0, c(1, 1, 1, 1, 1, 1, 1, 1, 1))) {
    for (d in c(0L, 1L, 3L, -2L)) {
      y <- conv(x, 41L, d)
      zero <- y == 0
      expect_same_bits(y[zero], rep(0, sum(zero)))
    }
  }
  # Length 1: the centre tap alone, except at dilation 0 where all nine taps
  # read the one value.
  expect_same_bits(conv(-0, 0L, 5L), 0)
  expect_same_bits(conv(3, 0L, 5L), -3)
  expect_same_bits(conv(3, 0L, 0L), 0)
})

test_that("non-finite values spread exactly as far as the window reaches", {
  expect_true(all(is.nan(vapply(0:83, function(k) conv(Inf, k, 0L), 1))))

  x <- as.double(1:20)
  x[10] <- NA
  y <- conv(x, 7L, 1L)
  expect_identical(which(is.na(y)), 6:14)
  x[10] <- 10
  x[1] <- NaN
  expect_identical(which(is.na(conv(x, 7L, 1L))), 1:5)
  expect_identical(which(is.na(conv(x, 7L, 3L))), c(1L, 4L, 7L, 10L, 13L))
})

test_that("dilations at least as long as the series keep only the centre tap", {
  x <- c(-2.5, 0, 1e300, -0, 7)
  n_max <- .Machine$integer.max
  for (d in c(5L, 6L, -5L, 2^30, -2^30, n_max, -n_max, NA)) {
    for (k in c(0L, 3L, 83L)) {
      expect_same_bits(conv(x, k, d), 0 + kernel_weights(k)[5] * x)
    }
  }
})

test_that("products are rounded before they are added", {
  # 2 * m overflows, but a fused multiply-add of -m + 2 * m would not: kernel
  # 41 (2 at taps 1, 4, 7) at dilation 0 alternates -m and 2 * m, so fused
  # arithmetic ends at 0 where rounded products end at Inf.
  m <- 1.5 * 2^1023
  expect_identical(conv(m, 41L, 0L), Inf)
  expect_identical(conv(rep(m, 3), 41L, 0L), rep(Inf, 3))
})

test_that("kernel ids outside 0..83 are refused", {
  x <- as.double(1:12)
  expect_same_bits(conv(x, 83.9, 2L), conv(x, 83L, 2L))
  expect_same_bits(conv(x, TRUE, 2L), conv(x, 1L, 2L))
  expect_identical(conv(numeric(0), 5L, 1L), numeric(0))
  for (bad in list(-1L, 84L, NA_integer_, NA, -2^31 + 1)) {
    expect_error(conv(x, bad, 1L), module_messages[["kernel_id"]],
                 fixed = TRUE, class = "Rcpp::exception")
  }
  expect_error(conv(numeric(0), 84L, 1L), module_messages[["kernel_id"]],
               fixed = TRUE)
})

test_that("the result is a plain double vector as long as x", {
  x <- c(a = 1, b = 4, c = 9, d = 16)
  y <- conv(x, 10L, 1L)
  expect_null(attributes(y))
  expect_identical(y, conv(unname(x), 10L, 1L))
  m <- matrix(as.double(1:12), 3)
  expect_identical(conv(m, 10L, 2L), conv(as.double(1:12), 10L, 2L))
  expect_identical(conv(1:12, 10L, 2L), conv(as.double(1:12), 10L, 2L))
})

test_that("a series longer than an int can hold is refused", {
  skip_if_not(identical(Sys.getenv("VELKOR_TEST_LONG_VECTORS"), "true"),
              "needs 16 GB; set VELKOR_TEST_LONG_VECTORS=true")
  x <- numeric(2^31)
  expect_error(conv(x, 0L, 1L), module_messages[["long_series"]],
               fixed = TRUE)
})
