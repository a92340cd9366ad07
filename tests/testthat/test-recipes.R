# step_minirocket(): the features of the transform, fitted on the training
# rows only, for both layouts of the series; recipes' own conventions.

skip_without("recipes", "tibble", "rlang")

# Two sets of series in both layouts: wide (one column per time point,
# named t1 ...) and a list-column of several lengths or of channel x time
# matrices. `series` is what the transform takes for the same rows.
step_cases <- function() {
  set.seed(11)
  n <- 9L
  x <- matrix(rnorm(n * 40), n, 40, dimnames = list(NULL, paste0("t", 1:40)))
  ragged <- lapply(c(12, 30, 41, 25, 18, 33, 40, 22, 29), rnorm)
  cubes <- lapply(c(20, 26, 31, 24, 20, 35, 28, 22, 27),
                  function(len) matrix(rnorm(2 * len), 2))
  list_frame <- function(s) {
    d <- tibble::tibble(class = factor(rep(c("a", "b", "c"), 3)))
    d$series <- s
    d
  }
  list(
    wide = list(data = tibble::as_tibble(data.frame(
      class = factor(rep(c("a", "b", "c"), 3)), x)), series = x),
    lengths = list(data = list_frame(ragged), series = ragged),
    channels = list(data = list_frame(cubes), series = cubes)
  )
}

feature_block <- function(baked) {
  unname(as.matrix(baked[grepl("^minirocket_", names(baked))]))
}

prep_step <- function(data, ..., training = data) {
  rec <- recipes::recipe(class ~ ., data = data)
  rec <- step_minirocket(rec, recipes::all_predictors(), num_features = 168,
                         seed = 3, n_threads = 2, ...)
  recipes::prep(rec, training = training)
}

test_that("the step's features are the transform's, in training and new rows", {
  for (case in names(step_cases())) {
    d <- step_cases()[[case]]
    train <- 1:6
    new <- 7:9
    rows <- function(i) {
      if (is.matrix(d$series)) d$series[i, , drop = FALSE] else d$series[i]
    }
    prepped <- prep_step(d$data[train, ])
    fit <- minirocket_fit(x = rows(train), num_features = 168, seed = 3)
    # The step selects its columns by name itself: its transform keeps none.
    fit$column_names <- NULL
    expect_identical(prepped$steps[[1]]$transform, fit, info = case)
    expect_identical(
      feature_block(recipes::bake(prepped, new_data = NULL)),
      bare(minirocket_transform(object = fit, x = rows(train),
                                  n_threads = 1)), info = case)
    expect_identical(
      feature_block(recipes::bake(prepped, new_data = d$data[new, ])),
      bare(minirocket_transform(object = fit, x = rows(new),
                                  n_threads = 1)), info = case)
  }
})

test_that("the baked data has the outcome and padded feature names only", {
  d <- step_cases()$wide
  baked <- recipes::bake(prep_step(d$data), new_data = NULL)
  expect_identical(names(baked),
                   c("class", sprintf("minirocket_%03d", 1:168)))
  expect_identical(baked$class, d$data$class)
  kept <- recipes::bake(prep_step(d$data, keep_original_cols = TRUE,
                                  prefix = "mr"), new_data = NULL)
  expect_identical(setdiff(names(kept), "class"),
                   c(paste0("t", 1:40), sprintf("mr%03d", 1:168)))
})

test_that("prep() fits on the training rows only", {
  d <- step_cases()$wide
  rec <- step_minirocket(recipes::recipe(class ~ ., data = d$data),
                         recipes::all_predictors(), num_features = 168,
                         seed = 3)
  prepped <- recipes::prep(rec, training = d$data[1:5, ])
  expect_identical(prepped$steps[[1]]$transform,
                   minirocket_fit(x = unname(d$series[1:5, ]), num_features = 168,
                                  seed = 3))
  # The test is blind unless more rows change the fit.
  expect_false(identical(prepped$steps[[1]]$transform,
                         minirocket_fit(x = d$series, num_features = 168,
                                        seed = 3)))
})

test_that("wide columns are one series in the order they are selected", {
  d <- step_cases()$wide
  # Names that are not numbers: the selection's order is the series'.
  names(d$data)[-1] <- colnames(d$series) <- paste0("p", c(letters, LETTERS)[1:40], "q")
  backwards <- rev(colnames(d$series))
  rec <- do.call(step_minirocket, c(
    list(recipes::recipe(class ~ ., data = d$data)), rlang::syms(backwards),
    list(num_features = 168, seed = 3, n_threads = 2)))
  baked <- recipes::bake(recipes::prep(rec), new_data = NULL)
  fit <- minirocket_fit(x = d$series[, 40:1], num_features = 168, seed = 3)
  expect_identical(feature_block(baked),
                   bare(minirocket_transform(object = fit,
                                               x = d$series[, 40:1],
                                               n_threads = 1)))
})

test_that("missing values are refused, or filled as the transform fills them", {
  d <- step_cases()$wide
  d$data$t1[2] <- NA
  d$data$t17[5] <- NA
  expect_error(prep_step(d$data), "NA|NaN|falta|missing")
  prepped <- prep_step(d$data, missing_values = "interpolate")
  x <- as.matrix(d$data[-1])
  fit <- minirocket_fit(x = x, num_features = 168, seed = 3,
                        missing_values = "interpolate")
  expect_identical(feature_block(recipes::bake(prepped, new_data = d$data)),
                   bare(minirocket_transform(object = fit, x = x,
                                               n_threads = 1)))
})

test_that("tidy() gives one row per feature after prep(), selectors before", {
  d <- step_cases()$channels
  rec <- step_minirocket(recipes::recipe(class ~ ., data = d$data),
                         series, num_features = 168, seed = 3, id = "mr")
  before <- recipes::tidy(rec, number = 1)
  expect_identical(before$terms, "series")
  expect_true(is.na(before$kernel) && is.na(before$bias))
  after <- recipes::tidy(recipes::prep(rec), number = 1)
  map <- minirocket_feature_map(object = minirocket_fit(
    x = d$series, num_features = 168, seed = 3))
  expect_identical(after$terms, sprintf("minirocket_%03d", 1:168))
  for (field in c("group", "kernel", "dilation", "pooling", "bias")) {
    expect_identical(after[[field]], map[[field]], info = field)
  }
  expect_identical(after$channels, unclass(map$channels))
  expect_identical(unique(after$id), "mr")
})

test_that("recipes' conventions: methods, empty selections, 0 and 1 rows", {
  expect_message(recipes::recipes_extension_check(pkg = "velkor"),
                 "All steps have all method")
  d <- step_cases()$wide
  step <- recipes::prep(step_minirocket(
    recipes::recipe(class ~ ., data = d$data), num_features = 168))$steps[[1]]
  expect_identical(recipes::bake(step, d$data), d$data)
  expect_identical(nrow(recipes::tidy(step)), 0L)
  expect_match(capture.output(print(step), type = "message"),
               "MiniRocket features from: <none>", all = FALSE)
  prepped <- prep_step(d$data)
  for (rows in list(integer(), 1L)) {
    baked <- recipes::bake(prepped, new_data = d$data[rows, ])
    expect_identical(dim(baked), c(length(rows), 169L))
  }
  expect_identical(recipes::required_pkgs(prepped), c("recipes", "velkor"))
  tun <- recipes::tunable(prepped$steps[[1]])
  expect_identical(tun$name, "num_features")
})

test_that("bad arguments and columns are refused by name", {
  d <- step_cases()$lengths
  d$data$other <- 1:9
  d$data$label <- letters[1:9]
  rec <- recipes::recipe(class ~ ., data = d$data)
  cases <- list(
    list(quote(step_minirocket(rec, series, prefix = 1)), "prefix"),
    list(quote(step_minirocket(rec, series, keep_original_cols = NA)),
         "keep_original_cols"),
    list(quote(recipes::prep(step_minirocket(rec, series, other))),
         "list-column among other columns: series, other"),
    list(quote(recipes::prep(step_minirocket(rec, other, label))),
         "neither: label"),
    list(quote(recipes::prep(step_minirocket(rec, series, prefix = "other",
                                             num_features = 84))),
         "already has \\(other01\\)")
  )
  d$data$other01 <- 0
  rec <- recipes::recipe(class ~ ., data = d$data)
  for (case in cases) {
    expect_error(eval(case[[1]]), case[[2]], info = deparse(case[[1]]))
  }
})

test_that("a workflow with a penalised model classifies GunPoint", {
  skip_without("workflows", "parsnip", "glmnet")
  dir <- ucr_dir()
  skip_if(!nzchar(dir), "the UCR archive is not there")
  read <- function(split) {
    s <- ucr_read(file.path(dir, "GunPoint", paste0("GunPoint_", split,
                                                     ".tsv")))
    data.frame(class = s$y, s$x)
  }
  train <- read("TRAIN")
  test <- read("TEST")
  rec <- step_minirocket(recipes::recipe(class ~ ., data = train),
                         recipes::all_numeric_predictors(), seed = 1,
                         n_threads = 2)
  model <- parsnip::set_engine(
    parsnip::multinom_reg(penalty = 0.01, mixture = 0), "glmnet")
  fitted <- parsnip::fit(workflows::workflow(rec, model), train)
  pred <- predict(fitted, test)$.pred_class
  expect_gte(mean(pred == test$class), 0.95)
})

test_that("the tuned num_features are multiples of 84, fitted as proposed", {
  skip_without("dials")
  d <- step_cases()$wide
  info <- recipes::tunable(prep_step(d$data)$steps[[1]])$call_info[[1]]
  param <- do.call(getExportedValue(info$pkg, info$fun), info[-(1:2)])
  set.seed(1)
  grids <- list(dials::grid_regular(param, levels = 5),
                dials::grid_space_filling(param, size = 7),
                dials::grid_random(param, size = 7))
  for (grid in grids) {
    values <- grid$num_features
    expect_true(all(values %% 84 == 0 & values >= 84 & values <= 19992))
  }
  # A value proposed is the number of features fitted.
  proposed <- grids[[2]]$num_features[1]
  rec <- step_minirocket(recipes::recipe(class ~ ., data = d$data),
                         recipes::all_predictors(), num_features = proposed,
                         seed = 3, n_threads = 2)
  prepped <- recipes::prep(rec)
  expect_identical(prepped$steps[[1]]$transform$num_features,
                   as.integer(proposed))
  expect_identical(range(dials::value_seq(minirocket_num_features(c(840, 1680)), 3)),
                   c(840L, 1680L))
  expect_error(minirocket_num_features(c(10, 20)), "^range must be",
               class = "velkor_error_argument")
})
