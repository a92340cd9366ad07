write_lines_tmp <- function(lines) {
  path <- tempfile(fileext = ".tsv")
  writeLines(lines, path)
  path
}

test_that("ucr_read reads tab, comma and space files with exponents", {
  expected <- list(
    x = matrix(c(0.5, -1.25, 2e-3, 8.8469162e-05, 1.5, -7e+01), 2,
               byrow = TRUE),
    y = factor(c("1", "2"))
  )
  cases <- list(
    tab = c("1\t0.5\t-1.25\t2e-03", "2\t8.8469162e-05\t1.5\t-7E+01"),
    comma = c("1,0.5,-1.25,2e-03", "2,8.8469162e-05,1.5,-7E+01"),
    comma_space = c("1, 0.5, -1.25, 2e-03", "2, 8.8469162e-05, 1.5, -7E+01"),
    spaces_crlf = c("  1  0.5  -1.25  2e-03\r", "  2  8.8469162e-05 1.5 -7E+01",
                    "", ""),
    tab_and_space = c("1\t0.5 -1.25\t2e-03", "2 8.8469162e-05\t1.5\t-7E+01"),
    byte_order_mark = c("\xef\xbb\xbf1\t0.5\t-1.25\t2e-03",
                        "2\t8.8469162e-05\t1.5\t-7E+01"),
    # write.table()'s default quotes around a label, double or single.
    quoted = c("\"1\"\t0.5\t-1.25\t2e-03", "'2'\t8.8469162e-05\t1.5\t-7E+01")
  )
  for (name in names(cases)) {
    path <- write_lines_tmp(cases[[name]])
    expect_identical(ucr_read(path), expected, label = name)
    unlink(path)
  }
})

test_that("ucr_read keeps label text and orders numeric labels by value", {
  path <- write_lines_tmp(c("10,1", "-1,2", "9,3", "10,4", "0,5"))
  on.exit(unlink(path))
  y <- ucr_read(path)$y
  expect_identical(levels(y), c("-1", "0", "9", "10"))
  expect_identical(as.character(y), c("10", "-1", "9", "10", "0"))
  # Quotes count only as a pair around a whole label.
  path <- write_lines_tmp(c("\"a\",1", "\"b',2", "c\",3", "'',4"))
  expect_identical(as.character(ucr_read(path)$y),
                   c("a", "\"b'", "c\"", "''"))
  # A file as write.table() writes it by default.
  write.table(data.frame(y = factor(c("up", "down")), a = 1:2, b = 3:4), path,
              sep = "\t", row.names = FALSE, col.names = FALSE)
  expect_identical(ucr_read(path)$y, factor(c("up", "down")))
})

test_that("ucr_read refuses bad files naming the faulty line", {
  cases <- data.frame(
    text = c("1\t0.5\t1\n2\t0.5\n",
             "1,0.5,1\n2,0.5,1\n1,0.5,x\n",
             "1\t0.5\t1\n2\t0.5\t\t1\n",
             "1,0.5\n\n2,0.5\n",
             "1,2,3\n1,2,3,4,5,6\n",
             "1\n2\n",
             "\n\n",
             "1\t0,1\t0,2\t0,3\n",
             "1 0,1 0,2 0,3\n",
             "1\t0.1\t0.2\n2\t0.3\t0.4\n3\t0,5\t0,6\n",
             "1,0.5,0.5\n2,NaN,NaN\n",
             "# BasicMotions\n@problemName BasicMotions\n@data\n1,2:3,4:a\n",
             "1,0.5,1\n2,0.5,Inf\n",
             "1\t0.5\t1\n2\t1e400\t1\n"),
    message = c("line 2 has 2 fields",
                "non-numeric value on line 3: 'x'",
                "line 2 has 4 fields",
                "line 2 has 0 fields",
                "line 2 has 6 fields",
                "only has the class label",
                "empty file",
                "mixes commas with tabs or spaces on line 1",
                "mixes commas with tabs or spaces on line 1",
                "mixes commas with tabs or spaces on line 3",
                "NaN in every value on line 2",
                "looks like a .ts file (its first line is '# BasicMotions'): read it with ts_read().",
                "infinite or out-of-range value on line 2: 'Inf'",
                "infinite or out-of-range value on line 2: '1e400'"),
    stringsAsFactors = FALSE
  )
  for (i in seq_len(nrow(cases))) {
    path <- tempfile()
    cat(cases$text[i], file = path)
    expect_error(ucr_read(path), cases$message[i], fixed = TRUE,
                 class = "velkor_error_file", label = cases$text[i])
    unlink(path)
  }
  expect_error(ucr_read(file.path(tempdir(), "no-such-file.tsv")),
               "is not an existing file", fixed = TRUE,
               class = "velkor_error_file")
  expect_error(ucr_read(c("a", "b")), "path must be", fixed = TRUE,
               class = "velkor_error_argument")
})

test_that("both readers refuse binary and non-UTF-8 files, naming them", {
  skip_if_not(isTRUE(l10n_info()[["UTF-8"]]), "the session is not UTF-8")
  # Latin-1 in a label, in a value, and after a first line that is fine;
  # then a binary file.
  latin1 <- list(ucr = c("1\t0.5\t1\n\xe9\t0.5\t1\n", "1\t0.5\t1\n2\t0.\xe9\t1\n",
                         "\xe9t\xe9\t0.5\t1\n"),
                 ts = c("@data\n1,2:a\n1,2:\xe9\n"))
  read <- list(ucr = ucr_read, ts = ts_read)
  for (kind in names(latin1)) {
    for (i in seq_along(latin1[[kind]])) {
      path <- tempfile()
      writeBin(charToRaw(latin1[[kind]][i]), path)
      expect_error(read[[kind]](path),
                   paste0("path is not UTF-8 text ('", path, "'): line "),
                   fixed = TRUE, class = "velkor_error_file",
                   label = paste(kind, i))
      unlink(path)
    }
    path <- tempfile()
    writeBin(as.raw(c(0x31, 0x09, 0x00, 0x41, 0x0a, 0x32, 0x09, 0x31, 0x0a)),
             path)
    expect_error(read[[kind]](path), "it holds NUL bytes", fixed = TRUE,
                 class = "velkor_error_file", label = kind)
    unlink(path)
  }
})

test_that("ucr_read reads a NaN-padded file as variable-length cases", {
  expected <- list(x = list(0.5, c(0.1, 0.2, 0.3), c(1, 2)),
                   y = factor(c("1", "2", "1")))
  cases <- list(
    comma = c("1,0.5,NaN,NaN", "2,0.1,0.2,0.3", "1,1,2,NaN"),
    tab_and_space = c("1\t0.5 NaN\tNaN", "2\t0.1\t0.2\t0.3", "1 1 2 NaN")
  )
  for (name in names(cases)) {
    path <- write_lines_tmp(cases[[name]])
    expect_identical(ucr_read(path), expected, label = name)
    unlink(path)
  }
})

test_that("ucr_read reads NaN and NA inside a series as NA, and NaN at the end as padding", {
  cases <- list(
    list(lines = c("1\t0.5\tNaN\t2", "2\tNA\t0.1\t0.2"),
         x = rbind(c(0.5, NA, 2), c(NA, 0.1, 0.2))),
    list(lines = c("1,0.5,NaN,2,NaN", "2,NA,0.1,0.2,0.3", "1,1,NaN,NaN,NaN"),
         x = list(c(0.5, NA, 2), c(NA, 0.1, 0.2, 0.3), 1))
  )
  for (case in cases) {
    path <- write_lines_tmp(case$lines)
    d <- ucr_read(path)
    unlink(path)
    # NA, not NaN, as ts_read() gives for the gaps of a .ts file.
    expect_identical(d$x, case$x, label = case$lines[1])
  }
})

test_that("ucr_read reads a real UCR file", {
  dir <- ucr_dir()
  skip_if_not(nzchar(dir), "UCR data not available")
  path <- file.path(dir, "GunPoint", "GunPoint_TRAIN.tsv")
  d <- ucr_read(path)
  expect_identical(dim(d$x), c(50L, 150L))
  expect_identical(levels(d$y), c("1", "2"))
  expect_true(is.double(d$x) && all(is.finite(d$x)))
})

test_that("cbf_data has the documented shape, levels and events", {
  d <- cbf_data(n_per_class = 4, n_timepoints = 64, seed = 3)
  expect_identical(dim(d$x), c(12L, 64L))
  expect_identical(levels(d$y), c("cylinder", "bell", "funnel"))
  expect_identical(as.vector(table(d$y)), c(4L, 4L, 4L))

  d <- cbf_data(n_per_class = 100, seed = 1)
  # No event starts before t = 16, so the first 15 points are pure N(0, 1).
  noise <- d$x[, 1:15]
  expect_lt(abs(mean(noise)), 0.1)
  expect_lt(abs(sd(noise) - 1), 0.1)
  # Every event covers t = 32..48 (a <= 32, b >= 48): there the cylinder is
  # flat at about 6, the bell rises and the funnel falls.
  mid <- vapply(levels(d$y), function(k) {
    colMeans(d$x[d$y == k, c(32, 48)])
  }, numeric(2))
  expect_true(all(abs(mid[, "cylinder"] - 6) < 0.5))
  expect_gt(mid[2, "bell"] - mid[1, "bell"], 0.5)
  expect_lt(mid[2, "funnel"] - mid[1, "funnel"], -0.5)
})

test_that("cbf_data with a seed is reproducible and leaves the RNG alone", {
  set.seed(42)
  before <- .Random.seed
  a <- cbf_data(2, seed = 7)
  expect_identical(.Random.seed, before)
  expect_identical(cbf_data(2, seed = 7), a)
  expect_false(identical(cbf_data(2, seed = 8), a))

  rm(".Random.seed", envir = globalenv())
  cbf_data(2, seed = 7)
  expect_false(exists(".Random.seed", envir = globalenv(), inherits = FALSE))
})

test_that("cbf_data validates its arguments", {
  cases <- list(
    list(args = list(n_per_class = 0), message = "n_per_class must"),
    list(args = list(n_per_class = 1.5), message = "n_per_class must"),
    list(args = list(n_per_class = NA), message = "n_per_class must"),
    list(args = list(n_per_class = c(1, 2)), message = "n_per_class must"),
    list(args = list(n_timepoints = 8), message = "n_timepoints must"),
    list(args = list(n_timepoints = "128"), message = "n_timepoints must"),
    list(args = list(seed = "a"), message = "seed must"),
    list(args = list(seed = 1.5), message = "seed must")
  )
  for (case in cases) {
    expect_error(do.call(cbf_data, case$args), case$message, fixed = TRUE,
                 class = "velkor_error_argument", label = deparse(case$args))
  }
})

test_that("the readers are quiet in a C locale, byte order mark or not", {
  dir <- tempfile()
  dir.create(dir)
  on.exit(unlink(dir, recursive = TRUE))
  files <- file.path(dir, c("plain.tsv", "bom.tsv", "plain.ts", "bom.ts"))
  tsv <- c("1\t0.5\t-1.25\t2e-03", "2\t8.8469162e-05\t1.5\t-7E+01")
  ts <- c("@problemName u", "@univariate true", "@equalLength true",
          "@classLabel true 1 2", "@data", "1,2,3:2", "4,5,6:1")
  writeLines(tsv, files[1])
  writeLines(c(paste0("\xef\xbb\xbf", tsv[1]), tsv[-1]), files[2],
             useBytes = TRUE)
  writeLines(ts, files[3])
  writeLines(c(paste0("\xef\xbb\xbf", ts[1]), ts[-1]), files[4],
             useBytes = TRUE)
  out <- run_in_child(function(files) {
    warned <- character()
    read <- withCallingHandlers(
      list(velkor::ucr_read(files[1]), velkor::ucr_read(files[2]),
           velkor::ts_read(files[3]), velkor::ts_read(files[4])),
      warning = function(w) {
        warned <<- c(warned, conditionMessage(w))
        invokeRestart("muffleWarning")
      })
    list(read = read, warned = warned, locale = Sys.getlocale("LC_CTYPE"))
  }, list(files = files), env = c(LC_ALL = "C", LANG = "C"))
  expect_identical(out$locale, "C")
  expect_identical(out$warned, character())
  expect_identical(out$read[[1]], out$read[[2]])
  expect_identical(out$read[[3]], out$read[[4]])
  expect_identical(out$read[[1]], ucr_read(files[1]))
})
