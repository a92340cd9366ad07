test_that("blocks of rows give the bits of one module call", {
  d <- wave_series(7, 40)
  fit <- minirocket_fit(d$x, num_features = 840, seed = 1)
  whole <- module_transform(fit, d$x, 1L)
  # Blocks of 3 leave a last block of one row; 2 threads split 3 rows unevenly.
  for (size in c(1, 3, 7)) {
    got <- velkor:::map_features(fit, d$x, n_threads = 2L, rows_per_block = size)
    expect_identical(unname(got), whole, label = sprintf("blocks of %d", size))
    expect_identical(rownames(got), rownames(d$x))
    # A summary per case (as predict makes) keeps the case names too.
    sums <- velkor:::map_features(fit, d$x, fun = rowSums, n_threads = 2L,
                                  rows_per_block = size)
    expect_identical(sums, rowSums(got))
  }
  expect_identical(unname(minirocket_transform(fit, d$x, n_threads = 2)), whole)
})

test_that("the transform keeps row names and takes a data frame", {
  d <- wave_series(5, 30)
  fit <- minirocket_fit(d$x, num_features = 168, seed = 1)
  got <- minirocket_transform(fit, d$x, n_threads = 1)
  expect_identical(dim(got), c(5L, 168L))
  expect_identical(rownames(got), rownames(d$x))
  expect_identical(minirocket_transform(fit, as.data.frame(d$x), n_threads = 2),
                   got)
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

test_that("forked children use one thread and agree with the parent", {
  skip_on_os("windows")
  skip_if_not_installed("callr")
  # GNU OpenMP hangs a forked child that opens a parallel region after its
  # parent ran one with several threads; the timeout turns a hang into a
  # failure instead of a stuck suite.
  res <- callr::r(function() {
    library(velkor)
    set.seed(1)
    x <- matrix(rnorm(12 * 60), 12)
    fit <- minirocket_fit(x, num_features = 840, seed = 1)
    parent <- minirocket_transform(fit, x, n_threads = 4)
    children <- parallel::mclapply(1:3, function(i) {
      list(threads = velkor:::resolve_threads(4),
           features = minirocket_transform(fit, x, n_threads = 4))
    }, mc.cores = 2)
    list(parent = parent, children = children,
         parent_threads = velkor:::resolve_threads(4))
  }, timeout = 60)
  expect_identical(res$parent_threads, 4L)
  for (child in res$children) {
    expect_identical(child$threads, 1L)
    expect_identical(child$features, res$parent)
  }
})
