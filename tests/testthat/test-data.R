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
             "# BasicMotions\n@problemName BasicMotions\n@data\n1,2:3,4:a\n"),
    message = c("l\u00ednea 2 tiene 2 campos",
                "no num\u00e9rico en la l\u00ednea 3: 'x'",
                "l\u00ednea 2 tiene 4 campos",
                "l\u00ednea 2 tiene 0 campos",
                "l\u00ednea 2 tiene 6 campos",
                "solo tiene la etiqueta",
                "vac\u00edo",
                "mezcla comas con tabuladores o espacios en la l\u00ednea 1",
                "mezcla comas con tabuladores o espacios en la l\u00ednea 1",
                "mezcla comas con tabuladores o espacios en la l\u00ednea 3",
                "l\u00ednea 2 un NaN en cada valor",
                "parece un archivo .ts (su primera l\u00ednea es '# BasicMotions'): l\u00e9alo con ts_read()."),
    stringsAsFactors = FALSE
  )
  for (i in seq_len(nrow(cases))) {
    path <- tempfile()
    cat(cases$text[i], file = path)
    expect_error(ucr_read(path), cases$message[i], fixed = TRUE,
                 label = cases$text[i])
    unlink(path)
  }
  expect_error(ucr_read(file.path(tempdir(), "no-such-file.tsv")),
               "no es un archivo existente", fixed = TRUE)
  expect_error(ucr_read(c("a", "b")), "path debe ser", fixed = TRUE)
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
    list(args = list(n_per_class = 0), message = "n_per_class debe"),
    list(args = list(n_per_class = 1.5), message = "n_per_class debe"),
    list(args = list(n_per_class = NA), message = "n_per_class debe"),
    list(args = list(n_per_class = c(1, 2)), message = "n_per_class debe"),
    list(args = list(n_timepoints = 8), message = "n_timepoints debe"),
    list(args = list(n_timepoints = "128"), message = "n_timepoints debe"),
    list(args = list(seed = "a"), message = "seed debe"),
    list(args = list(seed = 1.5), message = "seed debe")
  )
  for (case in cases) {
    expect_error(do.call(cbf_data, case$args), case$message, fixed = TRUE,
                 label = deparse(case$args))
  }
})
