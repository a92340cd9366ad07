# A small mixed parameter set: padding 0 and 1, dilations from 0 to past the
# series, an empty and a reversed range, a NaN bias and an invalid kernel id in
# a group that is skipped.
mixed_case <- function(nrow = 7L, ncol = 23L, seed = 1L) {
  set.seed(seed)
  X <- matrix(rnorm(nrow * ncol), nrow)
  X[min(2L, nrow), 5] <- NA
  X[min(4L, nrow), 1] <- Inf
  kernel_ids <- c(0L, 41L, 83L, 7L, 99L, 12L, 55L, 30L)
  dilations <- c(1L, 2L, 0L, 3L, 6L, 50L, -2L, 2L)
  padding_flags <- c(0L, 1L, 1L, 0L, 1L, 0L, 0L, 1L)
  counts <- c(3L, 2L, 4L, 0L, 2L, 1L, 2L, 2L)
  bias_offsets <- c(0L, cumsum(counts))
  bias_offsets[5] <- bias_offsets[5] + 1L # group 4 reversed, group 5 one column
  biases <- rnorm(bias_offsets[9])
  biases[3] <- NaN
  list(X = X, kernel_ids = kernel_ids, dilations = dilations,
       padding_flags = padding_flags, bias_offsets = bias_offsets,
       biases = biases)
}

test_that("every path gives the same features as the plain-R reference", {
  case <- mixed_case()
  out <- do.call(expect_module_paths, case)
  expect_identical(typeof(attr(out, "dim")), "integer")
  expect_same_bits(do.call(ref_transform, case), out)
  # The skipped group (padding 1, kernel 99, too short at dilation 6) and the
  # NaN bias give 0, never NaN.
  expect_identical(out[, 3], rep(0, 7))
  expect_false(anyNA(out))
  for (n_threads in c(0L, 16L)) {
    expect_identical(do.call(mr_transform, c(case, n_threads = n_threads)), out)
  }
})

test_that("series counts that do not divide by the thread count are covered", {
  for (nrow in c(1L, 2L, 5L, 10L)) {
    case <- mixed_case(nrow = nrow, ncol = 40L, seed = nrow)
    out <- do.call(expect_module_paths, case)
    expect_identical(nrow(out), nrow)
  }
})

test_that("edge shapes give zeros, 0/1 values or NaN exactly where they should", {
  X <- matrix(rnorm(3 * 17), 3)
  # No groups: bias_offsets[1] columns of zeros, and no region runs.
  expect_identical(mr_transform(X, integer(0), integer(0), integer(0), 4L,
                                numeric(0)), matrix(0, 3, 4))
  # No series.
  expect_identical(mr_transform(X[0, , drop = FALSE], 5L, 1L, 0L, c(0L, 2L),
                                c(0, 1)), matrix(0, 0, 2))
  # ncol = 8 * d + 1: a central part of one value.
  one <- expect_module_paths(X, 5L, 2L, 1L, c(0L, 3L), c(-1, 0, 1))
  expect_true(all(one %in% c(0, 1)))
  # ncol = 8 * d: skipped with padding 1, processed with padding 0.
  X16 <- X[, 1:16]
  expect_identical(mr_transform(X16, 5L, 2L, 1L, c(0L, 2L), c(-1, 1)),
                   matrix(0, 3, 2))
  whole <- expect_module_paths(X16, 5L, 2L, 0L, c(0L, 2L), c(-1, 1))
  expect_true(all(whole > 0 & whole < 1))
  # Columns below bias_offsets[1] stay zero.
  low <- expect_module_paths(X, 5L, 1L, 0L, c(2L, 4L), c(9, 9, -1, 1))
  expect_identical(low[, 1:2], matrix(0, 3, 2))
  # No time points: 0 / 0 for padding 0.
  X0 <- matrix(numeric(0), 3, 0)
  expect_identical(mr_transform(X0, 5L, 1L, 0L, c(0L, 2L), c(0, 1)),
                   matrix(NaN, 3, 2))
})

test_that("a value equal to the bias does not count", {
  X <- matrix(0, 2, 12)
  expect_identical(mr_transform(X, 3L, 1L, 0L, c(0L, 2L), c(0, -0.5)),
                   matrix(c(0, 0, 1, 1), 2))
})

test_that("a value that doubles past the largest double counts as its products", {
  # Kernel 41 at dilation 0 alternates -m and 2 * m: rounded products give
  # Inf (2 * m overflows), a fused sum a finite value, and a bias of xmax
  # tells the two apart. A call holding such a value takes other loops than
  # a call without one; the other series' features must not change.
  m <- 1.5 * 2^1023
  set.seed(3)
  normal <- matrix(rnorm(2 * 20), 2)
  args <- list(kernel_ids = c(41L, 0L, 83L), dilations = c(0L, 1L, 2L),
               padding_flags = c(0L, 1L, 0L), bias_offsets = c(0L, 2L, 4L, 6L),
               biases = c(.Machine$double.xmax, 0, -1, 1, 0.5, -0.5))
  X <- rbind(normal, rep(m, 20))
  out <- do.call(expect_module_paths, c(list(X), args))
  expect_same_bits(do.call(ref_transform, c(list(X), args)), out)
  expect_identical(out[3, 1], 1)
  expect_identical(do.call(mr_transform, c(list(normal), args)), out[1:2, ])
})

test_that("X and biases are read in place and left unchanged", {
  case <- mixed_case()
  keep <- lapply(case, function(v) v + 0L)
  do.call(mr_transform, c(case, n_threads = 2L))
  expect_identical(case, keep)
})

test_that("bad parameter sets are refused with their message", {
  dims <- module_messages[["dimensions"]]
  bias <- module_messages[["biases"]]
  flags <- module_messages[["padding_flags"]]
  negd <- module_messages[["dilations"]]
  kern <- module_messages[["kernel_ids"]]
  thr <- module_messages[["n_threads"]]
  imax <- .Machine$integer.max
  good <- list(kernel_ids = c(3L, 4L), dilations = c(1L, 2L),
               padding_flags = c(0L, 1L), bias_offsets = c(0L, 2L, 3L),
               biases = c(-1, 0, 1), n_threads = 2L)
  cases <- list(
    list(list(bias_offsets = c(0L, 2L)), dims),
    list(list(bias_offsets = c(0L, 2L, 3L, 3L)), dims),
    list(list(dilations = 1L), dims),
    list(list(padding_flags = c(0L, 1L, 1L)), dims),
    list(list(n_threads = -1L), thr),
    list(list(n_threads = NA_integer_), thr),
    list(list(bias_offsets = c(0L, 2L, -1L)), bias),
    list(list(bias_offsets = c(-1L, 2L, 3L)), bias),
    list(list(bias_offsets = c(0L, 4L, 3L)), bias),
    list(list(bias_offsets = c(0L, 2L, 4L)), bias),
    list(list(bias_offsets = c(NA, 2L, 3L)), bias),
    list(list(bias_offsets = c(-imax, imax, imax)), bias),
    list(list(padding_flags = c(0L, 2L)), flags),
    list(list(padding_flags = c(-1L, 1L)), flags),
    list(list(padding_flags = c(0L, NA)), flags),
    list(list(dilations = c(1L, -1L)), negd),
    list(list(dilations = c(1L, NA)), negd),
    list(list(kernel_ids = c(84L, 4L)), kern),
    list(list(kernel_ids = c(3L, -1L)), kern),
    list(list(kernel_ids = c(NA, 4L)), kern)
  )
  messages <- run_in_child(function(good, cases) {
    X <- matrix(as.double(1:60), 3)
    vapply(cases, function(case) {
      args <- utils::modifyList(good, case[[1]])
      tryCatch({
        do.call(velkor:::minirocket_transform_cpp, c(list(X), args))
        "no error"
      }, error = conditionMessage)
    }, character(1))
  }, list(good = good, cases = cases))
  expect_identical(messages, vapply(cases, `[[`, character(1), 2))
})

test_that("groups that never run are not checked", {
  X <- matrix(rnorm(2 * 15), 2)
  # An empty range, a reversed one, and a padding-1 group on series too short:
  # none of them runs, so their kernel ids and dilations do not matter.
  out <- mr_transform(X, c(99L, -5L, 99L), c(-3L, 0L, 2L), c(0L, 0L, 1L),
                      c(0L, 0L, -1L, 1L), 0)
  expect_identical(out, matrix(0, 2, 1))
})
