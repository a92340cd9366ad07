# Blocks of rows on the workers of a future plan, and progress by blocks.

skip_if_not_installed("future")

# Enough rows for several blocks of 10 (forced with rows_per_block) and a
# last, short one; row names, so that a block's rows can be told apart on a
# worker.
par_series <- function() {
  set.seed(3)
  x <- matrix(rnorm(47 * 50), 47)
  rownames(x) <- sprintf("c%d", seq_len(nrow(x)))
  x
}

test_that("blocks on two workers give the local result, and failures name the block", {
  x <- par_series()
  fit <- minirocket_fit(x, num_features = 168, seed = 1)
  local_features <- minirocket_transform(fit, x, n_threads = 2)
  row_sums <- function(f) unname(rowSums(f))
  y <- factor(rep_len(c("a", "b", "c"), nrow(x)))
  model <- minirocket_classifier(x, y, num_features = 168, seed = 1,
                                 n_threads = 1)
  local_scores <- predict(model, x, type = "decision", n_threads = 1)
  local_sums <- map_with_plan(fit, x, fun = row_sums, n_threads = 1)
  fail_c25 <- function(f) if ("c25" %in% rownames(f)) stop("no data") else f
  die_c35 <- function(f) {
    if ("c35" %in% rownames(f)) tools::pskill(Sys.getpid(), tools::SIGKILL)
    f
  }
  on_plan <- function(strategy, all = FALSE) {
    with(future::plan(strategy, workers = 2), local = TRUE)
    plan_before <- future::plan()
    expect_identical(
      minirocket_transform(fit, x, n_threads = 1, parallel = "future"),
      local_features)
    expect_identical(
      map_with_plan(fit, x, fun = row_sums, n_threads = 1,
                            parallel = "future", rows_per_block = 10),
      local_sums)
    expect_identical(predict(model, x, type = "decision", n_threads = 1,
                             parallel = "future"),
                     local_scores)
    expect_error(
      map_with_plan(fit, x, fun = fail_c25, n_threads = 1,
                            parallel = "future", rows_per_block = 10),
      "^The block of rows 21 to 30 of x failed on a worker: no data\\.$")
    if (!all) {
      return()
    }
    expect_identical(
      without_call(minirocket_classifier(x, y, num_features = 168, seed = 1,
                                         n_threads = 1, parallel = "future")),
      without_call(model))
    # A fun made, as predict's is, in a frame that holds the whole input:
    # the closure a worker receives (work, with fun inside) must not carry it.
    shipped <- local({
      whole <- x[rep(seq_len(nrow(x)), 40), ]
      map_with_plan(fit, whole[1:20, ], n_threads = 1,
                            parallel = "future", rows_per_block = 10,
                            fun = function(f) {
                              work <- sys.function(sys.parent())
                              rep(length(serialize(work, NULL)), nrow(f))
                            })
    })
    expect_lt(max(shipped), length(serialize(x, NULL)))
    expect_error(
      map_with_plan(fit, x, fun = die_c35, n_threads = 1,
                            parallel = "future", rows_per_block = 10),
      "^The worker computing the block of rows 31 to 40 of x stopped",
      class = "velkor_error_worker")
    # The user's plan is left as it was, and its workers still serve.
    expect_identical(future::plan(), plan_before)
    expect_identical(
      map_with_plan(fit, x, fun = row_sums, n_threads = 1,
                            parallel = "future", rows_per_block = 10),
      local_sums)
  }
  before <- future::plan()
  on_plan(future::multisession, all = TRUE)
  on_plan(future::cluster)
  expect_identical(future::plan(), before)
})

# A future worker is a process of its own: the count the caller set goes
# with each block, and with none set the worker takes its own default,
# decided there once per block. On a sequential plan the worker is this
# session, so the default and the module's calls can be watched.
test_that("a block on a future worker runs at the count set, else at the worker's default", {
  local_processors(8L)
  local_unset_threads(mc_cores = 8L)
  with(future::plan(future::sequential), local = TRUE)
  x <- par_series()
  fit <- minirocket_fit(x, num_features = 84, seed = 1)
  module_features <- velkor:::module_features
  seen <- integer()
  local_velkor_binding("module_features", function(object, s, n_threads) {
    seen <<- c(seen, n_threads)
    module_features(object, s, n_threads)
  })
  defaults <- 0L
  local_velkor_binding("default_threads", function(...) {
    defaults <<- defaults + 1L
    5L
  })
  # With none set, the default is read once as the call starts (the plan's
  # own) and once per block of five, by the worker as the block starts.
  for (case in list(list(set = 3L, want = 3L, defaults = 0L),
                    list(set = NULL, want = 5L, defaults = 6L))) {
    seen <- integer()
    defaults <- 0L
    map_with_plan(fit, x, n_threads = case$set, parallel = "future",
                  rows_per_block = 10)
    label <- paste("set", deparse(case$set))
    expect_identical(seen, rep(case$want, 5L), label = label)
    expect_identical(defaults, case$defaults, label = label)
  }
})

test_that("progress moves once per block, here and from workers", {
  x <- par_series()
  fit <- minirocket_fit(x, num_features = 84, seed = 1)
  updates <- function(...) {
    n <- 0L
    withCallingHandlers(
      map_with_plan(fit, x, n_threads = 1, ...),
      progression = function(p) if (p$type == "update") n <<- n + 1L)
    n
  }
  op <- options(progressr.enable = TRUE)
  on.exit(options(op))
  expect_identical(updates(rows_per_block = 10), 5L)
  # One block says when it starts and when it ends.
  expect_identical(updates(), 2L)
  with(future::plan(future::sequential), local = TRUE)
  expect_identical(updates(rows_per_block = 10, parallel = "future"), 5L)
})

test_that("every path's progress stays within its steps under a handler", {
  # with_progress() warns of an update its progressor no longer listens to,
  # as when a progressor finishes before its last step.
  quiet <- function(...) {
    progressr::make_progression_handler("quiet", list(), ...)
  }
  listened <- function(expr) {
    expect_no_warning(progressr::with_progress(expr, handlers = quiet,
                                               enable = TRUE))
  }
  x <- par_series()
  y <- factor(rep_len(c("a", "b"), nrow(x)))
  fit <- minirocket_fit(x, num_features = 84, seed = 1)
  listened(minirocket_transform(fit, x, n_threads = 1))
  listened(map_with_plan(fit, x, n_threads = 1, rows_per_block = 10))
  ridge <- listened(minirocket_classifier(x, y, num_features = 84, seed = 1,
                                          n_threads = 1))
  listened(predict(ridge, x, n_threads = 1))
  listened(minirocket_classifier(x, y, num_features = 84, seed = 1,
                                 n_threads = 1, method = "logistic"))
  listened(minirocket_regressor(x, rowMeans(x), num_features = 84,
                                n_threads = 1))
  listened(minirocket_classifier(x, y, num_features = 84, seed = 1,
                                 n_threads = 1, method = "stream"))
  with(future::plan(future::sequential), local = TRUE)
  listened(minirocket_transform(fit, x, n_threads = 1, parallel = "future"))
})

test_that("parallel is checked, from the argument or the option", {
  x <- par_series()
  fit <- minirocket_fit(x, num_features = 84, seed = 1)
  cases <- list(
    list(arg = "fork", opt = NULL, msg = "^parallel must be"),
    list(arg = c("threads", "future"), opt = NULL, msg = "^parallel must be"),
    list(arg = NULL, opt = 2, msg = "^The option velkor.parallel must be"))
  for (case in cases) {
    op <- options(velkor.parallel = case$opt)
    expect_error(minirocket_transform(fit, x, n_threads = 1,
                                      parallel = case$arg),
                 case$msg)
    options(op)
  }
  op <- options(velkor.parallel = "future")
  on.exit(options(op))
  with(future::plan(future::sequential), local = TRUE)
  expect_identical(minirocket_transform(fit, x, n_threads = 1),
                   minirocket_transform(fit, x, n_threads = 1,
                                        parallel = "threads"))
})
