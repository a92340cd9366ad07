# Training without holding the features: the count cache, the moments of the
# first pass, the streamed models and the switch to them.

test_that("counts give back the transform's features bit for bit, in every form", {
  set.seed(7)
  cases <- list(
    list(x = matrix(rnorm(50 * 40), 50), width = 1L),
    list(x = matrix(rnorm(12 * 300), 12), width = 2L),
    list(x = matrix(rnorm(20 * 8), 20), width = 1L),  # shorter than a kernel
    list(x = array(rnorm(20 * 3 * 50), c(20, 3, 50)), width = 1L),
    list(x = lapply(c(5, 9, 40, 400, 40, 17), rnorm), width = 2L),
    list(x = matrix(rnorm(3 * 70000), 3), width = 4L, num_features = 84))
  for (i in seq_along(cases)) {
    case <- cases[[i]]
    num_features <- if (is.null(case$num_features)) 840 else case$num_features
    fit <- minirocket_fit(case$x, num_features = num_features, seed = 1)
    want <- unname(minirocket_transform(fit, case$x, n_threads = 2))
    s <- velkor:::as_series(case$x)
    # Shuffled, then a run of consecutive rows and a repeated one.
    rows <- c(sample(nrow(want)), 1:3, 2L)
    places <- list(memory = list(Inf, NULL), disk = list(0, tempdir()),
                   none = list(0, NULL))
    for (place in names(places)) {
      source <- velkor:::stream_source(fit, s, velkor:::call_plan(2),
                                       cache_bytes = places[[place]][[1]],
                                       cache_dir = places[[place]][[2]])
      label <- paste(i, place)
      expect_identical(source$cache, place, label = label)
      expect_identical(source$width, case$width, label = label)
      expect_identical(source$features_of(rows), t(want[rows, ]),
                       label = label)
      # Against the in-memory moments, which add in another order.
      m <- velkor:::feature_moments(want)
      expect_equal(source$moments, m, tolerance = 1e-12, label = label)
      source$close()
    }
  }
})

test_that("the moments do not depend on how the series were cut into blocks", {
  set.seed(2)
  # Series too short for the central part of the longer dilations, whose
  # features are then 0 throughout.
  x <- lapply(sample(c(20, 21, 40), 40, replace = TRUE), rnorm)
  fit <- minirocket_fit(x, num_features = 168, seed = 1,
                        reference_length = 200)
  features <- minirocket_transform(fit, x, n_threads = 1)
  counts <- function(rows) {
    velkor:::count_block(velkor:::subset_cases(velkor:::as_series(x), rows),
                         fit, 1L, 1L, moments = TRUE)$sums
  }
  whole <- counts(1:40)
  parts <- Reduce(velkor:::add_sums, lapply(list(31:40, 1:7, 8:30), counts))
  moments <- velkor:::sums_moments(whole, fit, features[5, ])
  expect_identical(velkor:::sums_moments(parts, fit, features[5, ]), moments)
  # Blocks on forked workers: the same cache and moments as on threads.
  sources <- lapply(c(1L, 3L), function(forks) {
    local_stream_forks(forks)
    source <- velkor:::stream_source(fit, velkor:::as_series(x),
                                     velkor:::call_plan(2))
    list(moments = source$moments, features = source$features_of(1:40))
  })
  expect_identical(sources[[2]], sources[[1]])
  expect_equal(moments, velkor:::feature_moments(features), tolerance = 1e-12)
  # A feature constant over the set gets scale 1, as in memory.
  constant <- apply(features, 2, function(f) all(f == f[1]))
  expect_true(any(constant))
  expect_identical(moments$scale[constant], rep(1, sum(constant)))
})

test_that("the first pass's pool gives the counts made here, over many tasks", {
  skip_on_os("windows")
  # At 9996 features a task has 209 series: 700 make three full tasks and
  # a short one, on fewer workers than tasks, with a disk cache filled in
  # order as the tasks come back.
  set.seed(3)
  x <- matrix(rnorm(700 * 20), 700)
  fit <- minirocket_fit(x, seed = 1)
  expect_gt(700 / velkor:::count_rows(fit$num_features), 3)
  want <- bare(minirocket_transform(fit, x, n_threads = 2))
  s <- velkor:::as_series(x)
  sources <- lapply(c(1L, 3L), function(forks) {
    local_stream_forks(forks)
    source <- velkor:::stream_source(fit, s, velkor:::call_plan(2),
                                     cache_bytes = 0, cache_dir = tempdir())
    on.exit(source$close())
    list(moments = source$moments, features = source$features_of(1:700))
  })
  expect_identical(sources[[2]], sources[[1]])
  expect_identical(sources[[2]]$features, t(want))
})

test_that("parts and scores made from counts a block at a time are those of the features", {
  # 840 features on 700 series (4.7 MB): blocks of 156 series for the
  # scores and of 187 features for the gradient, each pass with a short
  # last block; 50 series are decoded whole.
  set.seed(5)
  cases <- list(
    one_length = list(x = matrix(rnorm(700 * 40), 700), k = 3L),
    width_2 = list(x = matrix(rnorm(700 * 300), 700), k = 1L),
    lengths = list(x = lapply(sample(c(9, 40, 400), 700, TRUE), rnorm),
                   k = 2L),
    whole = list(x = matrix(rnorm(50 * 40), 50), k = 3L))
  for (name in names(cases)) {
    case <- cases[[name]]
    n <- velkor:::n_cases(velkor:::as_series(case$x))
    fit <- minirocket_fit(case$x, num_features = 840, seed = 1)
    source <- velkor:::stream_source(fit, velkor:::as_series(case$x),
                                     velkor:::call_plan(1))
    rows <- sample(n)
    expect_identical(velkor:::decoded_whole(n, 840), name == "whole")
    features_t <- source$features_of(rows)
    counts <- source$counts_of(rows)
    pooled <- source$pooled_of(rows)
    outputs <- paste0("o", seq_len(case$k))
    ws <- lapply(1:2, function(i) {
      list(coef = matrix(rnorm(840 * case$k, sd = 0.01), 840, case$k,
                         dimnames = list(NULL, outputs)),
           offset = stats::setNames(rnorm(case$k), outputs))
    })
    objective <- if (case$k == 1L) velkor:::squared_loss else velkor:::softmax_loss
    target <- if (case$k == 1L) rnorm(n) else sample(case$k, n, TRUE)
    want <- lapply(ws, function(w) {
      velkor:::batch_part(features_t, w, target, objective, 2 * n)
    })
    expect_identical(velkor:::count_parts(counts, source$width, pooled, ws,
                                          target, objective, 2 * n),
                     want, label = name)
    expect_identical(velkor:::count_scores(counts, source$width, pooled,
                                           ws[1]),
                     list(velkor:::folded_scores(ws[[1]], features_t)),
                     label = name)
    source$close()
  }
})

test_that("a streamed model is the same from the cache, without it, and on two workers", {
  d <- wave_series(300, 40)
  freq <- ifelse(d$y == "slow", 1, 3) + seq(0, 1, length.out = 300)
  fits <- function(...) {
    list(
      classifier = minirocket_classifier(d$x, d$y, num_features = 168,
                                         seed = 1, n_threads = 2,
                                         method = "stream", ...),
      regressor = minirocket_regressor(d$x, freq, num_features = 168,
                                       seed = 1, n_threads = 2,
                                       method = "stream", ...))
  }
  drop_cached <- function(models) {
    lapply(models, function(m) m[!names(m) %in% c("cached", "cache")])
  }
  cached <- fits()
  expect_true(cached$classifier$cached)
  expect_s3_class(cached$regressor, "minirocket_regressor")
  expect_identical(cached$classifier$method, "logistic")
  expect_identical(cached$classifier$training, "stream")
  expect_output(print(cached$classifier), "logistic classifier \\(streamed\\)")
  expect_output(print(summary(cached$regressor)), "held-back RMSE")
  # The fitted values are the model's own predictions.
  expect_identical(fitted(cached$classifier),
                   predict(cached$classifier, d$x, n_threads = 1))
  expect_equal(fitted(cached$regressor),
               predict(cached$regressor, d$x, n_threads = 1),
               tolerance = 1e-12)
  expect_gt(mean(fitted(cached$classifier) == d$y), 0.95)

  # A cache in a file, and none: the same models. The file is gone after
  # the fit.
  folder <- tempfile("cache")
  dir.create(folder)
  op <- options(velkor.cache_memory = 0, velkor.cache_dir = folder)
  on_disk <- fits()
  options(velkor.cache_dir = FALSE)
  recomputed <- fits()
  options(op)
  expect_identical(on_disk$classifier$cache, "disk")
  expect_identical(drop_cached(on_disk), drop_cached(cached))
  expect_identical(list.files(folder), character())
  expect_false(recomputed$classifier$cached)
  expect_identical(drop_cached(recomputed), drop_cached(cached))

  # The first pass, the minibatches' pieces, the held-back losses and the
  # fitted scores on forked workers.
  s <- velkor:::as_series(d$x)
  streamed <- function(forks, batch_size = NULL) {
    local_stream_forks(forks)
    if (!is.null(batch_size)) {
      local_velkor_binding("stream_batch_size", function(n) batch_size)
    }
    velkor:::stream_fit(cached$classifier$transform, s, as.integer(d$y),
                        as.integer(d$y), levels(d$y), velkor:::softmax_loss,
                        seed = 1, plan = velkor:::call_plan(2L, "threads"))
  }
  in_process <- streamed(1L)
  expect_identical(in_process$model$coef, cached$classifier$coef)
  expect_identical(in_process$model$batch_size, 256L)
  expect_identical(streamed(3L), in_process)
  # Forked workers read the file through connections of their own.
  op <- options(velkor.cache_memory = 0, velkor.cache_dir = folder)
  from_file <- streamed(3L)
  options(op)
  expect_identical(from_file$model$cache, "disk")
  expect_identical(from_file$model$coef, in_process$model$coef)
  expect_identical(from_file$scores, in_process$scores)
  expect_identical(list.files(folder), character())
  # Minibatches of another size, the last one short (270 training series).
  other <- streamed(1L, 100L)
  expect_identical(other$model$batch_size, 100L)
  expect_false(identical(other$model$coef, in_process$model$coef))
  expect_identical(streamed(3L, 100L), other)

  skip_if_not_installed("future")
  with(future::plan(future::multisession, workers = 2), local = TRUE)
  expect_identical(lapply(fits(parallel = "future"), without_call),
                   lapply(cached, without_call))
})

test_that("\"auto\" streams when the features would not fit; below that nothing changes", {
  d <- wave_series(40, 30)
  freq <- seq_len(40) / 10
  ridge <- minirocket_classifier(d$x, d$y, num_features = 84, seed = 1,
                                 n_threads = 1, method = "ridge")
  expect_identical(without_call(minirocket_classifier(
    d$x, d$y, num_features = 84, seed = 1, n_threads = 1)),
    without_call(ridge))
  regressor <- minirocket_regressor(d$x, freq, num_features = 84, seed = 1,
                                    n_threads = 1, method = "ridge")
  expect_identical(without_call(minirocket_regressor(
    d$x, freq, num_features = 84, seed = 1, n_threads = 1)),
    without_call(regressor))

  op <- options(velkor.memory = 1e4)
  on.exit(options(op))
  auto <- minirocket_classifier(d$x, d$y, num_features = 84, seed = 1,
                                n_threads = 1)
  expect_identical(auto$training, "stream")
  auto <- minirocket_regressor(d$x, freq, num_features = 84, seed = 1,
                               n_threads = 1)
  expect_identical(auto[c("method", "training")],
                   list(method = "least_squares", training = "stream"))
  refusal <- paste0("^The features of 40 series \\(84 per ",
                    "series\\) need about 76 kB .* at most 5 series\\.$")
  expect_error(minirocket_classifier(d$x, d$y, num_features = 84,
                                     n_threads = 1, method = "logistic"),
               refusal)
  expect_error(minirocket_regressor(d$x, freq, num_features = 84,
                                    n_threads = 1, method = "ridge"),
               refusal)
})

test_that("every call shows one bar, labelled by phase, that ends full", {
  skip_if_not_installed("progressr")
  d <- wave_series(60, 30)
  fit <- minirocket_fit(d$x, num_features = 84, seed = 1)
  ridge <- minirocket_classifier(d$x, d$y, num_features = 84, seed = 1,
                                 n_threads = 1)
  op <- options(progressr.enable = TRUE)
  on.exit(options(op))
  # Each call, and the labels its bar shows, in order (a regular expression
  # for each phase).
  calls <- list(
    list(quote(minirocket_classifier(d$x, d$y, num_features = 84, seed = 1,
                                     n_threads = 1, method = "stream")),
         c("^first pass", "^training: epoch 1, held-back loss",
           "^training scores")),
    list(quote(minirocket_classifier(d$x, d$y, num_features = 84, seed = 1,
                                     n_threads = 1, method = "logistic")),
         c("^transform: a block of 60 series", "^training: epoch 1,")),
    list(quote(minirocket_regressor(d$x, rowMeans(d$x), num_features = 84,
                                    n_threads = 1)),
         c("^transform", "^ridge: penalties")),
    list(quote(minirocket_transform(fit, d$x, n_threads = 1,
                                    parallel = "threads")),
         "^transform"),
    list(quote(predict(ridge, d$x, n_threads = 1)), "^transform"))
  for (case in calls) {
    seen <- list()
    withCallingHandlers(eval(case[[1]]), progression = function(p) {
      seen[[length(seen) + 1L]] <<- list(
        bar = p$progressor_uuid, type = p$type,
        steps = if (is.null(p$steps)) NA else p$steps,
        amount = if (p$type == "update") p$amount else 0,
        message = paste(p$message, collapse = ""))
    })
    label <- deparse(case[[1]])[1]
    bars <- unique(vapply(seen, `[[`, "", "bar"))
    expect_length(bars, 1L)
    types <- vapply(seen, `[[`, "", "type")
    expect_identical(types[c(1, length(types))], c("initiate", "finish"),
                     label = label)
    amounts <- vapply(seen, `[[`, 0, "amount")
    expect_true(all(amounts >= 0), label = label)
    expect_equal(sum(amounts), seen[[1]]$steps, label = label)
    messages <- vapply(seen, `[[`, "", "message")[types == "update"]
    at <- vapply(case[[2]], function(m) which(grepl(m, messages))[1], 1L)
    expect_false(anyNA(at), label = label)
    expect_false(is.unsorted(at), label = label)
  }
})

test_that("a failed forked block stops the call and names its rows", {
  skip_on_os("windows")
  stored <- integer()
  store <- function(rows, value) stored <<- c(stored, value)
  expect_error(
    velkor:::run_blocks(list(1:2, 3:4, 5:6), take = identity,
                        work = function(rows) if (3 %in% rows) stop("roto")
                                              else rows,
                        work_args = list(), store = store, progress = FALSE,
                        forks = 2L),
    "^The worker process for the block of rows 3 to 4 failed: .*roto\\.$",
    class = "velkor_error_worker")
  expect_identical(stored, 1:2)
})

test_that("a cache's file that cannot be made or filled stops the fit with one message", {
  folder <- velkor:::cache_folder(tempdir())
  cache <- velkor:::disk_cache(3L, 4L, 1L, folder)
  # Readable by this user alone.
  expect_identical(format(file.info(c(folder, file.path(folder, "counts.bin")))$mode),
                   c("700", "600"))
  cache$store(1:2, matrix(as.raw(1:8), 4))
  expect_error(cache$done(),
               "^The features could not be saved .*\\(the file was left incomplete\\)\\.")
  cache$close()
  expect_false(dir.exists(folder))
  if (file.exists("/dev/full")) {
    # A full disk: the message once, not nested in itself.
    folder <- velkor:::cache_folder(tempdir())
    file.symlink("/dev/full", file.path(folder, "counts.bin"))
    cache <- velkor:::disk_cache(300L, 1000L, 1L, folder)
    full <- tryCatch({
      cache$store(1:300, matrix(as.raw(1), 1000, 300))
      cache$done()
    }, error = identity)
    cache$close()
    expect_s3_class(full, "velkor_error_file")
    expect_match(conditionMessage(full),
                 "^The features could not be saved in [^(]*\\([^(]*\\)\\. Free some space")
  }

  d <- wave_series(30, 20)
  stream <- function() {
    minirocket_classifier(d$x, d$y, num_features = 84, n_threads = 1,
                          method = "stream")
  }
  op <- options(velkor.cache_memory = 0,
                velkor.cache_dir = file.path(tempdir(), "no-such-folder"))
  on.exit(options(op))
  expect_error(stream(),
               "^The option velkor.cache_dir must be a folder that exists")
  # A folder where nothing can be made: one this user may not write to, or,
  # for a user who may write anywhere, Linux's /proc.
  locked <- tempfile("locked")
  dir.create(locked, mode = "0500")
  on.exit(unlink(locked, recursive = TRUE), add = TRUE)
  if (file.access(locked, 2L) != 0L) {
    options(velkor.cache_dir = locked)
  } else {
    skip_if_not(dir.exists("/proc/self"), "no folder that refuses a file")
    options(velkor.cache_dir = "/proc")
  }
  expect_error(stream(),
               "^The file of the streamed fit's cache could not be made in .*\\(.+\\)\\. Choose a folder",
               class = "velkor_error_file")
})

test_that("the memory budget keeps within the address-space limit", {
  skip_on_os("windows")
  skip_if_not(file.exists("/proc/self/limits"), "no /proc")
  # AddressSanitizer reserves terabytes of address space for its shadow
  # memory: under a limit of a few gigabytes R cannot start at all.
  skip_if(grepl("libasan", Sys.getenv("LD_PRELOAD"), fixed = TRUE),
          "AddressSanitizer needs more address space than the limit")
  # Some 2.4 GB: a gigabyte or two beyond what a session maps once velkor
  # is loaded, far less than most machines have free.
  code <- sprintf(
    "library(velkor, lib.loc = %s); cat(velkor:::available_memory(), velkor:::address_space_left())",
    paste(deparse(.libPaths()), collapse = ""))
  command <- paste("ulimit -v 2500000 &&",
                   shQuote(file.path(R.home("bin"), "Rscript")), "-e",
                   shQuote(code))
  out <- system2("sh", c("-c", shQuote(command)), stdout = TRUE,
                 stderr = FALSE)
  budget <- as.double(strsplit(out[length(out)], " ")[[1]])
  expect_length(budget, 2L)
  expect_lt(budget[2], 2500000 * 1024)
  expect_gt(budget[2], 0)
  expect_identical(budget[1], budget[2])
})

# The minibatches' workers talk with the session through pipes of their own
# (no network), and one that dies names its task.
test_that("a pool of forked workers serves its tasks, and a lost worker names its task", {
  skip_on_os("windows")
  pool <- velkor:::fork_pool(2L, function(data, task, common) {
    if (is.null(common)) rep(data, task) else common * task
  }, 10, "for the test")
  on.exit(pool$stop())
  expect_identical(pool$run(as.list(1:5)), lapply(1:5, rep, x = 10))
  # What all the tasks share, and values large enough to matter, come and
  # go through files; streamed tasks come back in order.
  big <- runif(2e5)
  expect_identical(pool$run(as.list(1:3), common = big),
                   lapply(1:3, function(i) big * i))
  sizes <- c(1, 1e5, 3, 2e5, 5, 6, 1e5)
  got <- list()
  pool$run(as.list(sizes), store = function(i, value) got[[i]] <<- value,
           ahead = 2L)
  expect_identical(got, lapply(sizes, rep, x = 10))
  pool$stop()
  # A common value and values too large for a pipe's buffer, yet sent
  # through the pipes (below the size of the files), with more tasks than
  # workers: none of the pipes may fill while its reader waits on another.
  # In a child, so that a hang fails the test.
  exchanged <- run_in_child(function() {
    pool <- velkor:::fork_pool(2L, function(data, task, common) {
      common[seq_len(12000)] * task
    }, NULL, "for the test")
    on.exit(pool$stop())
    common <- seq_len(25000) / 7
    identical(pool$run(as.list(1:6), common = common),
              lapply(1:6, function(i) common[seq_len(12000)] * i))
  }, timeout = 60)
  expect_true(exchanged)
  failing <- velkor:::fork_pool(2L, function(data, task, common) {
    stop("broken")
  }, 0, "for the test")
  expect_error(failing$run(list(1, 2)),
               "^The worker process for the test failed: broken\\.$",
               class = "velkor_error_worker")
  # A first-pass worker killed in the middle of the pass, while the session
  # still has tasks to send it.
  dying <- velkor:::fork_pool(2L, function(data, task, common) {
    if (task[1] == 5L) tools::pskill(Sys.getpid(), tools::SIGKILL)
    task
  }, 0, "for the test")
  tasks <- split(1:40, rep(1:20, each = 2))
  expect_error(dying$run(unname(tasks), store = function(i, value) NULL,
                         name = velkor:::block_name, ahead = 2L),
               "^The worker process for the block of rows 5 to 6 failed: it ended without a result\\.$",
               class = "velkor_error_worker")
  # Reading ahead that fails is not hidden: the worker's next reply says so.
  ahead <- velkor:::fork_pool(2L, function(data, task, common) task, 0,
                              "for the test",
                              prepare = function(data, tasks) stop("no input"))
  expect_identical(ahead$run(list(1, 2), upcoming = list(3, 4)), list(1, 2))
  expect_error(ahead$run(list(3, 4)),
               "^The worker process for the test failed: no input\\.$",
               class = "velkor_error_worker")
})

test_that("a pool that cannot start says so once, and the fit is the same without it", {
  skip_on_os("windows")
  local_mocked_bindings(private_folder = function(...) {
    simpleError("Read-only file system")
  })
  expect_message(pool <- velkor:::fork_pool(2L, function(...) 1, 0,
                                            "for the test"),
                 "^The forked workers for the test could not start \\(Read-only file system\\): the session does their work itself\\.",
                 class = "velkor_message_pool")
  expect_null(pool)
  d <- wave_series(120, 30)
  fit <- minirocket_fit(d$x, num_features = 168, seed = 1)
  streamed <- function(forks) {
    local_stream_forks(forks)
    velkor:::stream_fit(fit, velkor:::as_series(d$x), as.integer(d$y),
                        as.integer(d$y), levels(d$y), velkor:::softmax_loss,
                        seed = 1, plan = velkor:::call_plan(2L, "threads"))
  }
  said <- 0L
  without <- withCallingHandlers(streamed(2L), velkor_message_pool = function(m) {
    said <<- said + 1L
    invokeRestart("muffleMessage")
  })
  expect_identical(said, 1L)
  expect_identical(without, streamed(1L))
})
