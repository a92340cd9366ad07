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
    sums <- map_with_plan(fit, d$x, fun = rowSums, n_threads = 2L,
                                  rows_per_block = rows)
    expect_identical(sums, rowSums(whole))
  }
})

test_that("forced blocks have rows_per_block rows each, the last one fewer", {
  d <- wave_series(25, 20)
  fit <- minirocket_fit(d$x, num_features = 84, seed = 1)
  sizes <- map_with_plan(fit, d$x, fun = function(f) rep(nrow(f), nrow(f)),
                         n_threads = 1L, rows_per_block = 3)
  expect_identical(unname(sizes), rep(c(3L, 1L), c(24L, 1L)))
})

test_that("the transform keeps row names and the shape of one row", {
  d <- wave_series(5, 30)
  fit <- minirocket_fit(d$x, num_features = 168, seed = 1)
  got <- minirocket_transform(fit, d$x, n_threads = 1)
  expect_identical(dim(got), c(5L, 168L))
  expect_identical(rownames(got), rownames(d$x))
  one <- minirocket_transform(fit, d$x[2, , drop = FALSE], n_threads = 2)
  expect_identical(one, made_by(got[2, , drop = FALSE], fit))
})

test_that("the thread count comes from argument, option, variable, then the cores", {
  local_processors(8L)
  # One core by mc.cores, so that the default does not depend on the load.
  local_unset_threads(mc_cores = 1L)
  cases <- list(
    list(arg = 3, opt = 5, env = "6", want = 3L),
    list(arg = NULL, opt = 5, env = "6", want = 5L),
    list(arg = NULL, opt = NULL, env = "6", want = 6L),
    list(arg = NULL, opt = NULL, env = "", want = 1L),
    list(arg = NULL, opt = NULL, env = NA, want = 1L),
    # 0 is OpenMP's own count, resolved to a number.
    list(arg = 0, opt = 5, env = NA, want = 4L)
  )
  withr::local_envvar(OMP_NUM_THREADS = "4,2")
  for (case in cases) {
    options(velkor.threads = case$opt)
    if (is.na(case$env)) Sys.unsetenv("VELKOR_NUM_THREADS")
    else Sys.setenv(VELKOR_NUM_THREADS = case$env)
    expect_identical(velkor_threads(case$arg), case$want)
  }

  options(velkor.threads = -1)
  expect_error(velkor_threads(NULL),
               "^The option velkor.threads must be")
  options(velkor.threads = NULL)
  Sys.setenv(VELKOR_NUM_THREADS = "dos")
  expect_error(velkor_threads(NULL),
               "^The environment variable VELKOR_NUM_THREADS must be")
  expect_identical(velkor_threads(2), 2L)
})

test_that("an unset count and \"auto\" follow the machine, a count set does not", {
  local_processors(8L)
  local_unset_threads(mc_cores = 1L)
  follows <- function(n_threads) velkor:::call_plan(n_threads)$follows
  expect_true(follows(NULL))
  for (where in c("argument", "option", "variable")) {
    if (where == "option") options(velkor.threads = "auto")
    if (where == "variable") Sys.setenv(VELKOR_NUM_THREADS = "auto")
    arg <- if (where == "argument") "auto"
    expect_null(velkor:::requested_threads(arg), label = where)
    expect_true(follows(arg), label = where)
    expect_identical(velkor_threads(arg), 1L, label = where)
  }
  # A count set anywhere holds for the whole call; "auto" as the argument
  # overrides it.
  options(velkor.threads = 3)
  expect_false(follows(NULL))
  expect_false(follows(2L))
  expect_identical(velkor_threads(), 3L)
  expect_true(follows("auto"))
  expect_error(velkor_threads("Auto"),
               "^n_threads must be .* or \"auto\"\\.$")
})

# The plan is made once, where the call enters: every layer below it gets
# that plan, and an option set elsewhere never overrides the argument.
test_that("\"auto\" holds through a model's fit and prediction under a count set as an option", {
  local_processors(8L)
  local_unset_threads(mc_cores = 1L)
  options(velkor.threads = 4)
  d <- wave_series(30, 40)
  seen <- list()
  ns <- asNamespace("velkor")
  map_blocks <- get("map_blocks", envir = ns)
  local_velkor_binding("map_blocks", function(object, s, plan, ...) {
    seen[[length(seen) + 1L]] <<- plan
    map_blocks(object, s, plan, ...)
  })
  model <- minirocket_classifier(d$x, d$y, num_features = 84, seed = 1,
                                 n_threads = "auto")
  predict(model, d$x, n_threads = "auto")
  features_classifier(minirocket_transform(model$transform, d$x),
                      d$y)
  expect_length(seen, 3L)
  expect_true(seen[[1]]$follows)
  expect_true(seen[[2]]$follows)
  expect_false(seen[[3]]$follows)
  expect_identical(seen[[3]]$threads, 4L)
})

test_that("velkor_threads(verbose = TRUE) names every source in order", {
  local_processors(8L)
  # One core by mc.cores, fewer than any machine has.
  local_unset_threads(mc_cores = 1L)
  options(velkor.threads = 5)
  # The session's language, then Spanish through the catalogue.
  starts <- list(
    en = c("Argument n_threads: not set\\.",
           "Option velkor.threads: 5\\.",
           "Environment variable VELKOR_NUM_THREADS: not set\\.",
           "Cores .*: 1, by \"mc.cores\"\\.",
           "Tasks running in other processes",
           "velkor was built with OpenMP: ",
           "OpenMP's wait policy \\(OMP_WAIT_POLICY\\): ",
           "Result: 5 threads, fixed for the whole call \\(from the option"),
    es = c("Argumento n_threads: sin fijar\\.",
           "Opci\u00f3n velkor.threads: 5\\.",
           "Variable de entorno VELKOR_NUM_THREADS: sin fijar\\.",
           "N\u00facleos .*: 1, por \"mc.cores\"\\.",
           "Tareas en ejecuci\u00f3n en otros procesos",
           "velkor se compil\u00f3 con OpenMP: ",
           "Pol\u00edtica de espera de OpenMP \\(OMP_WAIT_POLICY\\): ",
           "Resultado: 5 hilos, fijos durante toda la llamada \\(de la opci"))
  for (lang in names(starts)) {
    lines <- withr::with_language(lang, capture.output(
      n <- velkor_threads(verbose = TRUE)))
    expect_identical(n, 5L)
    expect_length(lines, length(starts[[lang]]))
    for (i in seq_along(starts[[lang]])) {
      expect_match(lines[i], paste0("^", starts[[lang]][i]),
                   label = starts[[lang]][i])
    }
    expect_true(all(grepl("\\.$", lines)))
  }
})

# The pilot's rules, with the machine's free cores and the blocks' times
# given: a block slower per point than one thread lowers the cap to what
# the block was worth, good blocks double it, and at one thread two are
# tried again after a wait that doubles with every failed try.
# Slices cover every group once, in order, after a probe slice of a few
# groups; calls too small to dodge load in are not sliced at all.
test_that("work slices cover the groups in order, and only for large calls", {
  fit <- minirocket_fit(wave_series(6, 50)$x, num_features = 840, seed = 1)
  n_groups <- length(fit$kernel_ids)
  expect_null(velkor:::work_slices(fit, 6, 50))
  slices <- velkor:::work_slices(fit, 1e9, 50)
  sizes <- vapply(slices, function(sl) length(sl$object$kernel_ids), 1L)
  expect_identical(sizes[1L], velkor:::probe_groups)
  expect_true(all(sizes[-1L] <= velkor:::slice_groups))
  expect_identical(sum(sizes), n_groups)
  expect_identical(unlist(lapply(slices, `[[`, "columns")),
                   seq_len(fit$num_features))
  expect_identical(unlist(lapply(slices, function(sl) sl$object$biases)),
                   fit$biases)
})

test_that("the thread pilot backs off when slower than one thread and climbs back", {
  local_processors(8L)
  local_unset_threads(mc_cores = 8L)
  key <- "pilot test"
  rates <- velkor:::.velkor_state$pilot_rates
  rates[[key]] <- NULL
  # Six cores free whenever the pilot looks.
  local_velkor_binding("default_threads", function(...) 6L)
  plan <- velkor:::call_plan()
  pilot <- velkor:::new_thread_pilot(key, plan)
  # No time for this key yet: the first slice is the probe, on one thread.
  expect_identical(pilot$count(), 1L)
  steps <- list(
    # threads, seconds for 100 points, the count that follows
    list(1L, 1, 6L),    # the probe: one thread, 0.01 s per point
    list(6L, 0.25, 6L), # 4 times one thread: the cap doubles, 6 are free
    list(6L, 2, 3L),    # half as fast as one thread: worth 3 threads
    list(3L, 1.5, 2L),  # still slower than one thread: worth 2, fewer than 3
    list(2L, 1.5, 1L),  # two slower than one: one thread, a wait of 2 blocks
    list(1L, 1, 1L),
    list(1L, 1, 2L),    # the wait is over: two threads again
    list(2L, 0.6, 4L),  # faster than one thread: the cap doubles
    list(4L, 0.3, 6L)
  )
  for (i in seq_along(steps)) {
    st <- steps[[i]]
    pilot$record(st[[1]], 100, st[[2]])
    expect_identical(pilot$count(), st[[3]], label = paste("step", i))
  }
  expect_identical(rates[[key]], 1 / 100)
  # A later call starts from the session's time for the same key: no probe.
  expect_identical(velkor:::new_thread_pilot(key, plan)$count(), 6L)
  rates[[key]] <- NULL
})

test_that("a function of each block's features sees at most 512 MB of them", {
  set.seed(3)
  x <- matrix(rnorm(6800 * 9), 6800)
  fit <- minirocket_fit(x[1:50, ], seed = 1)
  s <- velkor:::as_series(x)
  block_rows <- velkor:::map_blocks(fit, s, velkor:::call_plan(2),
                                    fun = function(f) rep(nrow(f), nrow(f)))
  expect_length(block_rows, 6800)
  expect_lte(max(block_rows), floor(2^29 / (8 * fit$num_features)))
  # Scored in those blocks, the scores are those of the whole matrix.
  y <- factor(rep(c("a", "b"), 25))
  model <- minirocket_classifier(x[1:50, ], y, seed = 1, n_threads = 2)
  features <- minirocket_transform(model$transform, x, n_threads = 2)
  expect_identical(
    unname(predict(model, x, type = "decision", n_threads = 2)),
    unname(velkor:::score_block(features, velkor:::scoring_model(model))))
})
