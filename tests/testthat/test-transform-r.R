test_that("every path gives the bits of one module call", {
  d <- wave_series(7, 40)
  fit <- minirocket_fit(d$x, num_features = 840, seed = 1)
  whole <- mr_transform(d$x, fit$kernel_ids, fit$dilations, fit$padding_flags,
                        fit$bias_offsets, fit$biases)
  # The transform names its columns as coef() names its rows.
  dimnames(whole) <- list(rownames(d$x), paste0("feature", seq_len(840)))
  # Blocks of 3 leave a last block of one row; 2 threads split 3 rows unevenly.
  expect_transform_paths(fit, d$x, want = whole, rows_per_block = c(1, 3, 7))
  for (rows in c(1, 3, 7)) {
    # A summary per case (as predict makes) keeps the case names too.
    sums <- velkor:::map_features(fit, d$x, fun = rowSums, n_threads = 2L,
                                  rows_per_block = rows)
    expect_identical(sums, rowSums(whole))
  }
})

test_that("the transform keeps row names and the shape of one row", {
  d <- wave_series(5, 30)
  fit <- minirocket_fit(d$x, num_features = 168, seed = 1)
  got <- minirocket_transform(fit, d$x, n_threads = 1)
  expect_identical(dim(got), c(5L, 168L))
  expect_identical(rownames(got), rownames(d$x))
  one <- minirocket_transform(fit, d$x[2, , drop = FALSE], n_threads = 2)
  expect_identical(one, got[2, , drop = FALSE])
})

test_that("the thread count comes from argument, option, variable, then the cores", {
  # One core by mc.cores, so that the default does not depend on the load.
  local_unset_threads(mc_cores = 1L)
  cases <- list(
    list(arg = 3, opt = 5, env = "6", want = 3L),
    list(arg = NULL, opt = 5, env = "6", want = 5L),
    list(arg = NULL, opt = NULL, env = "6", want = 6L),
    list(arg = NULL, opt = NULL, env = "", want = 1L),
    list(arg = NULL, opt = NULL, env = NA, want = 1L),
    list(arg = 0, opt = 5, env = NA, want = 0L)
  )
  for (case in cases) {
    options(velkor.threads = case$opt)
    if (is.na(case$env)) Sys.unsetenv("VELKOR_NUM_THREADS")
    else Sys.setenv(VELKOR_NUM_THREADS = case$env)
    expect_identical(velkor:::resolve_threads(case$arg), case$want)
  }

  options(velkor.threads = -1)
  expect_error(velkor:::resolve_threads(NULL),
               "^La opci\u00f3n velkor.threads debe ser")
  options(velkor.threads = NULL)
  Sys.setenv(VELKOR_NUM_THREADS = "dos")
  expect_error(velkor:::resolve_threads(NULL),
               "^La variable de entorno VELKOR_NUM_THREADS debe ser")
  expect_identical(velkor:::resolve_threads(2), 2L)
})
