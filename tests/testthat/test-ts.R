ts_file <- function(header, data) {
  path <- tempfile(fileext = ".ts")
  writeLines(c(header, "@data", data), path)
  path
}

test_that("ts_read gives each shape of data its input form", {
  cases <- list(
    univariate_equal = list(
      header = c("\xef\xbb\xbf# a comment", "@problemName u", "@univariate true",
                 "@equalLength true", "@seriesLength 3",
                 "@classLabel true 1.0 2.0"),
      data = c("1,2,3:2.0", "# a comment among the cases", "",
               "4, 5 ,6e-1:1.0"),
      x = matrix(c(1, 2, 3, 4, 5, 0.6), 2, byrow = TRUE),
      y = factor(c("2.0", "1.0"), levels = c("1.0", "2.0"))),
    multivariate_equal = list(
      header = c("@univariate false", "@dimensions 2", "@equalLength true",
                 "@classLabel true b a"),
      data = c("1,2,3:4,5,6:a", "7,8,9:10,11,12:b"),
      x = aperm(array(c(1:6, 7:12), c(3, 2, 2)), 3:1) + 0,
      y = factor(c("a", "b"), levels = c("b", "a"))),
    univariate_variable = list(
      header = c("@univariate true", "@equalLength false",
                 "@classLabel true x y"),
      data = c("1,2,3:x", "4:y", "5,6:x"),
      x = list(c(1, 2, 3), 4, c(5, 6)),
      y = factor(c("x", "y", "x"), levels = c("x", "y"))),
    # A variable-length file stays a list even when its cases agree.
    variable_but_equal = list(
      header = c("@equalLength false", "@classLabel false"),
      data = c("1,2", "3,4"),
      x = list(c(1, 2), c(3, 4)),
      y = NULL),
    multivariate_variable = list(
      header = c("@dimensions 2", "@equalLength false",
                 "@classLabel true \"walking slowly\" run"),
      data = c("1,2,3:4,5,6:walking slowly", "7:8: \"run\" "),
      x = list(matrix(c(1, 2, 3, 4, 5, 6), 2, byrow = TRUE),
               matrix(c(7, 8), 2)),
      y = factor(c("walking slowly", "run"),
                 levels = c("walking slowly", "run"))),
    missing_values = list(
      header = c("@missing true", "@dimensions 2", "@classLabel true 1 2"),
      data = c("1,?,3:NaN,5,6:1", "7,8,9: ?,11,12:2"),
      x = aperm(array(c(1, NA, 3, NA, 5, 6, 7, 8, 9, NA, 11, 12),
                      c(3, 2, 2)), 3:1),
      y = factor(c("1", "2"))),
    target = list(
      header = c("@timeStamps false", "@univariate true",
                 "@classLabel false", "@targetLabel true"),
      data = c("1,2:0.25", "3,4:-1e3"),
      x = matrix(c(1, 2, 3, 4), 2, byrow = TRUE),
      y = c(0.25, -1000)),
    # Without declared labels numeric ones sort by value, as in ucr_read().
    undeclared_labels = list(
      header = "@classLabel true",
      data = c("1:10", "2:9", "3:10"),
      x = matrix(c(1, 2, 3), 3),
      y = factor(c("10", "9", "10"), levels = c("9", "10")))
  )
  for (name in names(cases)) {
    case <- cases[[name]]
    path <- ts_file(case$header, case$data)
    expect_identical(ts_read(path), list(x = case$x, y = case$y),
                     label = name)
    unlink(path)
  }
})

test_that("ts_read refuses malformed files naming the line", {
  header <- c("# comment", "@dimensions 2", "@equalLength true",
              "@seriesLength 2", "@classLabel true a b")  # @data is line 6, the case lines 8 and 9
  cases <- data.frame(
    data = c("1,2:3,4:a\n1,2:b",
             "1,2:3,4:a\n1,2:3,4:5,6:b",
             "1,2:3,4:a\n1,2:3:b",
             "1,2:3,4:a\n1,2:3,x:b",
             "1,2:3,4:a\n1,2:3,Inf:b",
             "1,2:3,4:a\n1,2:3,-1e400:b",
             "1,2:3,4:a\n1,2:3,4:c",
             "1,2:3,4:a\n1,2,3:4,5,6:b",
             "1,2:3,4:a\n1,2:3,4:"),
    message = c("line 9 2 fields separated by ':' where 3 are expected",
                "line 9 4 fields",
                "line 9 channels of different lengths",
                "line 9 a non-numeric value: 'x'",
                "line 9 an infinite or out-of-range value: 'Inf'",
                "line 9 an infinite or out-of-range value: '-1e400'",
                "line 9 a label not declared in @classLabel: 'c'",
                "length 2, but line 9 has 3",
                "line 9 an empty label"),
    stringsAsFactors = FALSE
  )
  for (i in seq_len(nrow(cases))) {
    path <- ts_file(header, c("# comment after the header",
                              strsplit(cases$data[i], "\n")[[1]]))
    expect_error(ts_read(path), cases$message[i], fixed = TRUE,
                 class = "velkor_error_file", label = cases$data[i])
    unlink(path)
  }

  files <- list(
    list(c("@timeStamps true", "@data", "(0,1),(1,2):a"), "@timeStamps true"),
    list(c("@problemName p", "1,2:a"), "it has no @data line"),
    list(c("@classLabel true a", "@data", "# none"), "has no cases"),
    list(c("@dimensions two", "@data", "1:a"),
         "@dimensions that is not a positive whole number: 'two'"),
    list(c("@equalLength yes", "@data", "1:a"),
         "line 1 a value of @equalLength that is neither true nor false"),
    list(c("@targetLabel true", "@data", "1,2:high"),
         "line 3 a non-numeric target: 'high'"),
    list(c("stray text", "@data", "1"), "line 1 a text")
  )
  for (f in files) {
    path <- tempfile(fileext = ".ts")
    writeLines(f[[1]], path)
    expect_error(ts_read(path), f[[2]], fixed = TRUE,
                 class = "velkor_error_file", label = f[[2]])
    unlink(path)
  }
  expect_error(ts_read(tempdir()), "path is not an existing file",
               fixed = TRUE)
})

test_that("ts_read reads the archive's multivariate files", {
  dir <- file.path(dirname(ucr_dir()), "uea")
  skip_if_not(nzchar(ucr_dir()) && dir.exists(dir), "UEA data not available")
  d <- ts_read(file.path(dir, "BasicMotions", "BasicMotions_TRAIN.ts"))
  expect_identical(dim(d$x), c(40L, 6L, 100L))
  expect_identical(levels(d$y), c("Standing", "Running", "Walking",
                                  "Badminton"))
  d <- ts_read(file.path(dir, "JapaneseVowels", "JapaneseVowels_TRAIN.ts"))
  expect_length(d$x, 270L)
  expect_true(all(vapply(d$x, nrow, 1L) == 12L))
  expect_identical(range(vapply(d$x, ncol, 1L)), c(7L, 26L))
})
