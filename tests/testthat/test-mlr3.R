# po("minirocket") and the learners "classif.minirocket" and
# "regr.minirocket": the transform's features and velkor's models, with
# each series read in the order of its time points, never in the task's
# sorted order of feature names.

skip_without("mlr3", "mlr3pipelines", "paradox", "R6")

# 150 time points in columns V1 to V150, which a task lists as V1, V10,
# V100, V101, ...; `x` is the series in their true order.
v150 <- function(n_per_class = 6, seed = 1) {
  d <- cbf_data(n_per_class = n_per_class, n_timepoints = 150, seed = seed)
  x <- unname(d$x)
  list(x = x, y = d$y, data = data.frame(class = d$y, as.data.frame(x)))
}

# mlr3 logs each resampling iteration; the tests need none of it.
quiet <- function(expr) {
  logger <- utils::getFromNamespace("lg", "mlr3")
  old <- logger$threshold
  logger$set_threshold("warn")
  on.exit(logger$set_threshold(old))
  expr
}

test_that("a task's columns are read in the order of the time points", {
  # The names in the data's order, the order expected, and whether the
  # order differs from the data's (and is said).
  v <- paste0("V", 1:150)
  odd <- paste0(rev(letters)[1 + (1:150 %% 26)], 1:150 %/% 26, "x")
  cases <- list(
    numbered = list(names = v, expected = v, said = FALSE),
    shuffled = list(names = v[c(2, 1, 3:150)], expected = v, said = TRUE),
    padded = list(names = sprintf("t%03d", 1:150),
                  expected = sprintf("t%03d", 1:150), said = FALSE),
    decimal = list(names = c("0.5", "1", "0.25"),
                   expected = c("0.25", "0.5", "1"), said = TRUE),
    unnumbered = list(names = odd, expected = odd, said = FALSE),
    two_stems = list(names = c("b2", "a1", "a3"),
                     expected = c("b2", "a1", "a3"), said = FALSE)
  )
  for (case in names(cases)) {
    names <- cases[[case]]$names
    said <- FALSE
    got <- withCallingHandlers(
      velkor:::series_columns(velkor:::data_order(sort(names), names), "t"),
      velkor_message_column_order = function(m) {
        said <<- TRUE
        invokeRestart("muffleMessage")
      })
    expect_identical(got, cases[[case]]$expected, info = case)
    expect_identical(said, cases[[case]]$said, info = case)
  }
})

test_that("po(\"minirocket\") gives the transform's features of V1 to V150", {
  train <- v150(seed = 1)
  new <- v150(n_per_class = 2, seed = 2)
  task <- mlr3::as_task_classif(train$data, target = "class")
  expect_identical(task$feature_names[1:3], c("V1", "V10", "V100"))
  op <- mlr3pipelines::po("minirocket", num_features = 168, seed = 4,
                          n_threads = 2)
  out <- op$train(list(task))[[1]]
  fit <- minirocket_fit(x = train$x, num_features = 168, seed = 4)
  expect_identical(op$state$transform, fit)
  features <- function(t) unname(as.matrix(t$data(cols = t$feature_names)))
  expect_identical(out$feature_names, sprintf("minirocket_%03d", 1:168))
  expect_identical(features(out),
                   bare(minirocket_transform(object = fit, x = train$x,
                                               n_threads = 1)))
  new_task <- mlr3::as_task_classif(new$data, target = "class")
  expect_identical(features(op$predict(list(new_task))[[1]]),
                   bare(minirocket_transform(object = fit, x = new$x,
                                               n_threads = 1)))
  # The order matters: the task's sorted columns give another fit.
  expect_false(identical(fit, minirocket_fit(
    x = train$x[, order(as.character(1:150))], num_features = 168,
    seed = 4)))
})

test_that("the learners are velkor's models on the series in order", {
  train <- v150(seed = 1)
  new <- v150(n_per_class = 3, seed = 2)
  task <- mlr3::as_task_classif(train$data, target = "class")
  new_task <- mlr3::as_task_classif(new$data, target = "class")
  learner <- mlr3::lrn("classif.minirocket", num_features = 168, seed = 4,
                       n_threads = 2)
  quiet(learner$train(task))
  model <- minirocket_classifier(x = train$x, y = train$y, num_features = 168,
                                 seed = 4, n_threads = 1)
  expect_identical(learner$model$model$transform, model$transform)
  expect_identical(
    as.character(learner$predict(new_task)$response),
    as.character(predict(model, newdata = new$x, n_threads = 1)))

  freq <- seq(1, 4, length.out = nrow(train$x))
  reg_data <- data.frame(freq = freq, as.data.frame(train$x))
  reg <- mlr3::lrn("regr.minirocket", num_features = 168, seed = 4,
                   n_threads = 2)
  quiet(reg$train(mlr3::as_task_regr(reg_data, target = "freq")))
  expected <- minirocket_regressor(x = train$x, y = freq, num_features = 168,
                                   seed = 4, n_threads = 1)
  expect_identical(
    reg$predict_newdata(as.data.frame(new$x))$response,
    unname(predict(expected, newdata = new$x, n_threads = 1)))
})

test_that("resample() runs both learners; probabilities sum to 1", {
  d <- v150(n_per_class = 8, seed = 3)
  task <- mlr3::as_task_classif(d$data, target = "class")
  learner <- mlr3::lrn("classif.minirocket", num_features = 168, seed = 1,
                       n_threads = 2, predict_type = "prob")
  rr <- quiet(mlr3::resample(task, learner, mlr3::rsmp("cv", folds = 3),
                             store_models = TRUE))
  pred <- rr$prediction()
  expect_identical(length(pred$row_ids), nrow(d$data))
  expect_equal(unname(rowSums(pred$prob)), rep(1, nrow(d$data)))
  expect_identical(colnames(pred$prob), levels(d$y))
  # The model of the learner's method (the ridge, by default, below 2000
  # series), whose most probable class is the class it predicts.
  expect_identical(vapply(rr$learners, function(l) l$model$model$method, ""),
                   rep("ridge", 3))
  expect_identical(as.character(pred$response),
                   colnames(pred$prob)[max.col(pred$prob, "first")])

  reg_task <- mlr3::as_task_regr(
    data.frame(target = rowMeans(d$x), as.data.frame(d$x)), target = "target")
  rr <- quiet(mlr3::resample(reg_task,
                             mlr3::lrn("regr.minirocket", num_features = 168,
                                       seed = 1, n_threads = 2),
                             mlr3::rsmp("cv", folds = 3)))
  expect_true(is.finite(rr$aggregate(mlr3::msr("regr.rmse"))))
})

test_that("the objects join mlr3's dictionaries whenever mlr3 loads", {
  keys <- run_in_child(function() {
    loadNamespace("velkor")
    before <- c(isNamespaceLoaded("mlr3"), isNamespaceLoaded("R6"))
    loadNamespace("mlr3pipelines")
    list(before = before,
         learners = intersect(c("classif.minirocket", "regr.minirocket"),
                              mlr3::mlr_learners$keys()),
         pipeops = intersect("minirocket", mlr3pipelines::mlr_pipeops$keys()))
  })
  expect_identical(keys$before, c(FALSE, FALSE))
  expect_identical(keys$learners, c("classif.minirocket", "regr.minirocket"))
  expect_identical(keys$pipeops, "minirocket")
})

test_that("resample() of classif.minirocket classifies GunPoint", {
  dir <- ucr_dir()
  skip_if(!nzchar(dir), "the UCR archive is not there")
  s <- ucr_read(file.path(dir, "GunPoint", "GunPoint_TRAIN.tsv"))
  task <- mlr3::as_task_classif(data.frame(class = s$y, s$x),
                                target = "class")
  rr <- quiet(mlr3::resample(task, mlr3::lrn("classif.minirocket", seed = 1,
                                             n_threads = 2),
                             mlr3::rsmp("cv", folds = 3)))
  expect_gte(rr$aggregate(mlr3::msr("classif.acc")), 0.9)
})

test_that("po(\"minirocket\") reads a functional column as its series", {
  skip_without("mlr3fda", "tf", "tibble")
  suppressWarnings(loadNamespace("mlr3fda"))
  train <- v150(seed = 1)
  lengths <- rep(c(40, 55, 61, 48), length.out = nrow(train$x))
  ragged <- lapply(seq_along(lengths),
                   function(i) train$x[i, seq_len(lengths[i])])
  cases <- list(
    regular = list(column = tf::tfd(train$x), series = train$x),
    irregular = list(column = tf::tfd(ragged, arg = lapply(ragged, seq_along)),
                     series = ragged))
  for (case in names(cases)) {
    data <- tibble::tibble(class = train$y, other = 1,
                           curve = cases[[case]]$column)
    task <- mlr3::as_task_classif(data, target = "class")
    op <- mlr3pipelines::po("minirocket", num_features = 84, seed = 4,
                            n_threads = 2)
    out <- op$train(list(task))[[1]]
    fit <- minirocket_fit(x = cases[[case]]$series, num_features = 84,
                          seed = 4)
    expect_identical(op$state$transform, fit, info = case)
    expect_identical(
      unname(as.matrix(out$data(cols = sprintf("minirocket_%02d", 1:84)))),
      bare(minirocket_transform(object = fit, x = cases[[case]]$series,
                                  n_threads = 1)), info = case)
    expect_true("other" %in% out$feature_names, info = case)
  }
})

test_that("the learners say they take missing values only when they fill them", {
  d <- v150(seed = 1)
  d$data$V7[3] <- NA
  task <- mlr3::as_task_classif(d$data, target = "class")
  for (type in c("classif", "regr")) {
    learner <- mlr3::lrn(paste0(type, ".minirocket"))
    expect_false("missings" %in% learner$properties, info = type)
    learner$param_set$values$missing_values <- "interpolate"
    expect_true("missings" %in% learner$properties, info = type)
  }
  refusing <- mlr3::lrn("classif.minirocket", num_features = 84, seed = 1,
                        n_threads = 1)
  expect_error(quiet(refusing$train(task)), "missing values")
  filling <- mlr3::lrn("classif.minirocket", num_features = 84, seed = 1,
                       n_threads = 1, missing_values = "interpolate")
  quiet(filling$train(task))
  expect_s3_class(filling$model$model, "minirocket_classifier")
})
