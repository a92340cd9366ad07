# Series as users have them: long data (one row per case and time point)
# made into series, time columns named by numbers in another order, and
# columns that are not time points.

# d's series as long rows, shuffled: case, time, value, class.
long_rows <- function(d, seed = 1) {
  n <- nrow(d$x)
  len <- ncol(d$x)
  rows <- data.frame(case = rep(rownames(d$x), times = len),
                     time = rep(seq_len(len), each = n),
                     value = as.vector(d$x),
                     class = rep(d$y, times = len))
  set.seed(seed)
  rows[sample(nrow(rows)), ]
}

test_that("long rows become each case's series sorted by time, with its label and id", {
  d <- wave_series(6, 12)
  long <- long_rows(d)
  s <- series_from_long(long, "case", "time", "value", label = "class")
  expect_identical(s$x[rownames(d$x), ], d$x)
  expect_identical(unname(s$y[match(rownames(d$x), s$id)]), d$y)
  expect_identical(s$id, unique(long$case))
  expect_identical(s$time, 1:12)
  # Bare names are the same columns as strings.
  expect_identical(series_from_long(long, case, time, value, label = class),
                   s)
  # The same rows in any order give the same series.
  again <- series_from_long(long_rows(d, seed = 2), "case", "time", "value")
  expect_identical(again$x[rownames(d$x), ], d$x)
  # Times that sort otherwise as text: "t10" comes after "t9"; dates.
  named <- transform(long, time = paste0("t", time))
  expect_identical(series_from_long(named, "case", "time", "value")$x[rownames(d$x), ],
                   d$x)
  dated <- transform(long, time = as.Date("2024-01-01") + time)
  expect_identical(series_from_long(dated, "case", "time", "value")$x[rownames(d$x), ],
                   d$x)
})

test_that("gaps, lengths and channels of long data take the models' forms", {
  d <- wave_series(4, 10)
  long <- long_rows(d)
  # A time point missing inside a case is NA, never closed up; the models
  # refuse it or fill it as they are told.
  gap <- long[!(long$case == "s2" & long$time == 5), ]
  s <- series_from_long(gap, "case", "time", "value", label = "class")
  expect_identical(dim(s$x), c(4L, 10L))
  expect_true(is.na(s$x["s2", 5]))
  expect_identical(sum(is.na(s$x)), 1L)
  expect_error(minirocket_fit(s$x, 84), class = "velkor_error_values")
  # A time missing from every case is a gap too, on a grid of one step.
  common <- long[long$time != 4, ]
  expect_true(all(is.na(series_from_long(common, "case", "time",
                                         "value")$x[, 4])))
  # Cases of other spans are series of their own lengths.
  short <- long[!(long$case == "s3" & long$time > 6), ]
  s <- series_from_long(short, "case", "time", "value")
  expect_true(is.list(s$x))
  expect_identical(lengths(s$x)[c("s1", "s3")], c(s1 = 10L, s3 = 6L))
  expect_identical(s$x$s1, unname(d$x["s1", ]))
  # Channels: an array [case, channel, time], channels sorted.
  two <- rbind(transform(long, ch = "b", value = -value),
               transform(long, ch = "a"))
  s <- series_from_long(two, "case", "time", "value", channel = "ch")
  expect_identical(dimnames(s$x)[[2]], c("a", "b"))
  expect_identical(s$x[rownames(d$x), "a", ], d$x)
  expect_identical(s$x[rownames(d$x), "b", ], -d$x)
})

test_that("long data that cannot be series is refused, naming the fault", {
  d <- wave_series(4, 10)
  long <- long_rows(d)
  twice <- rbind(long, long[long$case == "s3" & long$time == 7, ])
  relabelled <- long
  relabelled$class[relabelled$case == "s2"][1] <-
    setdiff(levels(d$y), as.character(d$y[2]))
  cases <- list(
    list(quote(series_from_long(twice, "case", "time", "value")),
         "^data has two rows for case \"s3\" at time 7"),
    list(quote(series_from_long(relabelled, "case", "time", "value",
                                label = "class")),
         "^The column label \\(\"class\"\\) takes two values in case \"s2\""),
    list(quote(series_from_long(transform(long, value = as.character(value)),
                                "case", "time", "value")),
         "^The column value \\(\"value\"\\) must be numeric, not character\\.$"),
    list(quote(series_from_long(long, "case", "when", "value")),
         "^time names \"when\", which is not a column of data"),
    list(quote(series_from_long(long, case, when, value)),
         "^time names \"when\", which is not a column of data"),
    list(quote(series_from_long(transform(long, time = paste0(time, "s", time)),
                                "case", "time", "value")),
         "^The column time \\(\"time\"\\) must hold numbers"))
  for (case in cases) {
    expect_error(eval(case[[1]]), case[[2]], class = "velkor_error",
                 label = deparse(case[[1]]))
  }
})

test_that("a tsibble gives its key and index as the cases and the time", {
  skip_without("tsibble")
  d <- wave_series(4, 10)
  long <- long_rows(d)
  tsb <- tsibble::as_tsibble(long, key = "case", index = "time")
  expect_identical(series_from_long(tsb, value = "value")$x[rownames(d$x), ],
                   d$x)
})

test_that("time columns named by numbers are read in number order by every interface, said once", {
  d <- wave_series(8, 30)
  y_num <- rowMeans(d$x)
  sorted <- d$x
  colnames(sorted) <- as.character(1:30)
  set.seed(2)
  shuffled <- sorted[, sample(30)]
  frame <- function(x) data.frame(class = d$y, x, check.names = FALSE)
  # Each interface's transform fitted on the columns as given.
  interfaces <- list(
    fit = function(x) minirocket_fit(x, 84, seed = 1),
    classifier = function(x) {
      minirocket_classifier(x, d$y, num_features = 84, seed = 1,
                            n_threads = 1)$transform
    },
    regressor = function(x) {
      minirocket_regressor(x, y_num, num_features = 84, seed = 1,
                           n_threads = 1)$transform
    },
    recipe = function(x) {
      skip_without("recipes")
      rec <- recipes::recipe(class ~ ., data = frame(x))
      rec <- step_minirocket(rec, recipes::all_numeric_predictors(),
                             num_features = 84, seed = 1, n_threads = 1)
      recipes::prep(rec)$steps[[1]]$transform
    },
    learner = function(x) {
      skip_without("mlr3", "paradox", "R6")
      task <- mlr3::as_task_classif(frame(x), target = "class")
      learner <- mlr3::lrn("classif.minirocket", num_features = 84, seed = 1,
                           n_threads = 1)
      learner$train(task)
      learner$model$model$transform
    },
    pipeop = function(x) {
      skip_without("mlr3", "mlr3pipelines", "paradox", "R6")
      task <- mlr3::as_task_classif(frame(x), target = "class")
      op <- mlr3pipelines::po("minirocket", num_features = 84, seed = 1,
                              n_threads = 1)
      op$train(list(task))
      op$state$transform
    })
  expected <- minirocket_fit(unname(sorted), 84, seed = 1)
  strip <- function(fit) {
    fit$column_names <- NULL
    fit
  }
  for (name in names(interfaces)) {
    notes <- 0L
    got <- withCallingHandlers(
      interfaces[[name]](shuffled),
      velkor_message_column_order = function(m) {
        notes <<- notes + 1L
        invokeRestart("muffleMessage")
      })
    expect_identical(strip(got), expected, info = name)
    expect_identical(notes, 1L, info = name)
    expect_no_message(interfaces[[name]](sorted),
                      class = "velkor_message_column_order")
  }
  # A transform fitted on unnamed series reads new numbered columns the
  # same way, and one fitted on names matches them by name, silently.
  features <- minirocket_transform(expected, unname(sorted), n_threads = 1)
  expect_message(got <- minirocket_transform(expected, shuffled, n_threads = 1),
                 class = "velkor_message_column_order")
  expect_identical(unname(got), unname(features))
  named <- suppressMessages(minirocket_fit(shuffled, 84, seed = 1))
  expect_no_message(got <- minirocket_transform(named, shuffled, n_threads = 1))
  expect_identical(unname(got), unname(features))
  # Names that are not numbers keep the data's order.
  odd <- sorted
  colnames(odd) <- paste0(letters[(1:30 %% 26) + 1], 1:30 %/% 26, "x")
  expect_no_message(fit <- minirocket_fit(odd[, 30:1], 84, seed = 1))
  expect_identical(fit$column_names, colnames(odd)[30:1])
})

test_that("columns that are not time points are named: refused, or flagged by their scale", {
  d <- wave_series(8, 30)
  df <- as.data.frame(d$x)
  add <- function(name, value) {
    out <- df
    out[[name]] <- value
    out
  }
  refused <- list(
    list(add("when", as.Date("2024-01-01") + 1:8), "when \\(Date\\)"),
    list(add("kind", factor(rep(c("a", "b"), 4))), "kind \\(factor\\)"),
    list(add("note", letters[1:8]), "note \\(character\\)"),
    list(add("trace", I(lapply(1:8, rnorm))), "trace \\(list\\)"))
  for (case in refused) {
    expect_error(minirocket_fit(case[[1]], 84),
                 paste0("^x must hold numeric columns only.*: ", case[[2]],
                        "\\. Drop it"),
                 class = "velkor_error_input")
  }
  # An extra column in new data is named, not counted.
  model <- minirocket_classifier(df, d$y, num_features = 84, seed = 1,
                                 n_threads = 1)
  expect_error(predict(model, data.frame(id = 1:8, df), n_threads = 1),
               "not among them id\\.", class = "velkor_error_input")
  # Timestamps and codes among the time points: named by their place and
  # name; normal columns of any scale are not.
  stamps <- 1.7e9 + sample(8) * 3600
  flagged <- list(
    list(add("stamp", stamps)[, c(1:10, 31, 11:30)], "^Column 11 \\(stamp\\) of x"),
    list(cbind(d$x[, 1:5], stamps, stamps + 60, d$x[, 6:30]),
         "^Columns 6, 7 of x"),
    list(cbind(90000 + sample(8), d$x), "^Column 1 of x"))
  for (case in flagged) {
    expect_warning(minirocket_fit(case[[1]], 84, seed = 1), case[[2]],
                   class = "velkor_warning_column_scale")
  }
  quiet <- list(d$x * 1e6, d$x + 1e9, cbind(d$x, d$x * 3), abs(d$x) * 1:30)
  for (x in quiet) {
    expect_no_warning(minirocket_fit(x, 84, seed = 1))
  }
})

test_that("no column of the archive's training sets is flagged by its scale", {
  dir <- ucr_dir()
  skip_if(!nzchar(dir), "the UCR archive is not here")
  files <- c(list.files(dir, "_TRAIN\\.tsv$", recursive = TRUE,
                        full.names = TRUE),
             list.files(file.path(dirname(dir), "ucr-archive"),
                        "_TRAIN\\.ts$", recursive = TRUE, full.names = TRUE))
  flagged <- Filter(function(f) {
    x <- (if (grepl("tsv$", f)) ucr_read(f) else ts_read(f))$x
    is.matrix(x) && inherits(tryCatch(
      velkor:::check_column_scale(
        velkor:::as_series(x, missing_values = "interpolate")),
      warning = identity), "warning")
  }, files)
  expect_gt(length(files), 10)
  expect_identical(basename(flagged), character())
})
