# Layer: the API. The reader of the archive's .ts files.

#' Read a file of the time-series archive's `.ts` format
#'
#' Reads one `.ts` file, the format of the UEA multivariate archive (and of
#' the univariate archive's `.ts` copies): header lines starting with `@`,
#' then `@data` and one case per line. A case's channels are separated by
#' `:`, each channel's values by `,`, and the label, when the file has one,
#' comes last.
#'
#' The header lines understood are `@problemName`, `@timeStamps`, `@missing`,
#' `@univariate`, `@dimensions`, `@equalLength`, `@seriesLength`,
#' `@classLabel` and `@targetLabel`; other `@` lines are ignored. Lines
#' starting with `#` are comments, wherever they are; blank lines are
#' skipped.
#'
#' * `@classLabel true a b c` declares the class labels, separated by spaces;
#'   a label with spaces is written in double quotes
#'   (`@classLabel true "walking slowly" running`). On a data line the label
#'   is the text after the last `:`, with surrounding blanks and double
#'   quotes removed. A label that is not declared is refused. Labels stay
#'   text: `1.0` is not `1`.
#' * `@targetLabel true` makes the last field a number (a regression target).
#' * With neither, the lines hold only channels and `y` is `NULL`.
#' * A missing value is written `?` or `NaN` and read as `NA` (velkor's models
#'   refuse `NA` unless `missing_values = "interpolate"`).
#' * `@timeStamps true` (values given as `(time, value)` pairs) is refused.
#'
#' Every case must have the declared number of channels (or, without
#' `@dimensions`, as many as the first case), and all channels of a case the
#' same length. With `@equalLength true` every case has the same length
#' (`@seriesLength` when given). A line that breaks a rule, or holds a value
#' that is not a number, is refused with an error naming its line number in
#' the file.
#'
#' @param path Path of a `.ts` file (for example
#'   `"BasicMotions/BasicMotions_TRAIN.ts"`).
#' @return A list with
#'   * `x`, in the input form of the data:
#'     - univariate, equal length: a numeric matrix, one series per row;
#'     - multivariate, equal length: a numeric array `x[case, channel, time]`;
#'     - univariate, variable length: a list of numeric vectors;
#'     - multivariate, variable length: a list of numeric matrices, channels
#'       in rows and time in columns.
#'
#'     A file with `@equalLength false` gives a list even if its cases happen
#'     to have one length; without `@equalLength` the form follows the data.
#'   * `y`: a factor of class labels, its levels in the order the header
#'     declares them (or, when the header lists none, as [ucr_read()] orders
#'     them); a numeric vector with `@targetLabel true`; `NULL` when the
#'     file has no labels.
#' @seealso [ucr_read()] for the UCR archive's tab-separated files.
#' @export
#' @examples
#' path <- tempfile(fileext = ".ts")
#' writeLines(c("@problemName Toy", "@univariate false", "@dimensions 2",
#'              "@equalLength true", "@seriesLength 3",
#'              "@classLabel true up down", "@data",
#'              "1,2,3:0,0,1:up", "3,2,1:1,0,0:down"), path)
#' d <- ts_read(path)
#' dim(d$x)   # 2 cases, 2 channels, 3 points
#' d$y
#' unlink(path)
ts_read <- function(path) {
  check_path(path)
  lines <- trimws(drop_bom(read_text(path)))
  at <- which(startsWith(lines, "@"))
  at_data <- at[tolower(lines[at]) == "@data"]
  if (length(at_data) == 0L) {
    signal_error(gettext("path is not a .ts file: it has no @data line.",
                         domain = "R-velkor"), "file")
  }
  at_data <- at_data[1L]
  header <- ts_header(lines[seq_len(at_data - 1L)])
  number <- seq_along(lines)
  keep <- number > at_data & nzchar(lines) & !startsWith(lines, "#")
  if (!any(keep)) {
    signal_error(gettext("path has no cases after @data.", domain = "R-velkor"),
                 "file")
  }
  ts_parse_cases(lines[keep], number[keep], header)
}

# The header as a list of settings; refuses what it cannot read.
ts_header <- function(lines) {
  out <- list(labels = NULL, target = FALSE, has_labels = FALSE,
              dimensions = NA_integer_, univariate = NA, equal = NA,
              length = NA_integer_)
  for (i in seq_along(lines)) {
    line <- lines[i]
    if (!nzchar(line) || startsWith(line, "#")) next
    if (!startsWith(line, "@")) {
      signal_error(gettextf("path has on line %d a text that is neither a header (@...) nor a comment (#) before @data: '%s'.",
                            i, line, domain = "R-velkor"), "file")
    }
    # Tags are matched in any case but named in messages as written.
    tag <- sub("^@([^[:space:]]*).*$", "\\1", line)
    value <- trimws(sub("^@[^[:space:]]*", "", line))
    flag <- function() ts_flag(value, tag, i)
    switch(tolower(tag),
      timestamps = if (flag()) {
        signal_error(gettext("path uses time stamps (@timeStamps true), which ts_read does not take: write each channel as evenly spaced values separated by commas, and @timeStamps false.",
                             domain = "R-velkor"), "file")
      },
      univariate = out$univariate <- flag(),
      equallength = out$equal <- flag(),
      dimensions = out$dimensions <- ts_count(value, tag, i),
      serieslength = out$length <- ts_count(value, tag, i),
      classlabel = {
        words <- ts_words(value, i)
        out$has_labels <- ts_flag(words[1L], tag, i)
        if (out$has_labels && length(words) > 1L) {
          out$labels <- unique(words[-1L])
        }
      },
      targetlabel = out$target <- flag()
    )
  }
  if (out$target && out$has_labels) {
    signal_error(gettext("path declares both @classLabel true and @targetLabel true: a file has classes or a numeric target, not both.",
                         domain = "R-velkor"), "file")
  }
  if (isTRUE(out$univariate) && isTRUE(out$dimensions > 1L)) {
    signal_error(gettextf("path declares @univariate true and @dimensions %d: a univariate series has one channel.",
                          out$dimensions, domain = "R-velkor"), "file")
  }
  if (isTRUE(out$univariate)) out$dimensions <- 1L
  out
}

ts_flag <- function(value, tag, line) {
  value <- tolower(value)
  if (!value %in% c("true", "false")) {
    signal_error(gettextf("path has on line %d a value of @%s that is neither true nor false: '%s'.",
                          line, tag, value, domain = "R-velkor"), "file")
  }
  value == "true"
}

ts_count <- function(value, tag, line) {
  n <- suppressWarnings(as.numeric(value))
  if (is.na(n) || n < 1 || n != round(n) || n > .Machine$integer.max) {
    signal_error(gettextf("path has on line %d a value of @%s that is not a positive whole number: '%s'.",
                          line, tag, value, domain = "R-velkor"), "file")
  }
  as.integer(n)
}

# Words separated by blanks; double quotes keep a label with spaces whole.
ts_words <- function(value, line) {
  words <- tryCatch(
    scan(text = value, what = "", quote = "\"", quiet = TRUE),
    error = function(e) NULL, warning = function(w) NULL)
  if (length(words) == 0L) {
    signal_error(gettextf("path has on line %d a @classLabel with neither true nor false.",
                          line, domain = "R-velkor"), "file")
  }
  words
}

# The data lines as list(x, y). Every step works on all lines or all values
# at once; only the final split into cases of a variable-length file is per
# case.
ts_parse_cases <- function(lines, number, header) {
  has_label <- header$has_labels || header$target
  if (any(startsWith(lines, "("))) {
    i <- which(startsWith(lines, "("))[1L]
    signal_error(gettextf("path has on line %d values with a time stamp '(t, v)', which ts_read does not take.",
                          number[i], domain = "R-velkor"), "file")
  }
  # The blank keeps an empty last field, which strsplit() would drop.
  parts <- strsplit(paste0(lines, " "), ":", fixed = TRUE)
  n_parts <- lengths(parts)
  n_chan <- header$dimensions
  if (is.na(n_chan)) n_chan <- n_parts[1L] - has_label
  width <- n_chan + has_label
  bad <- which(n_parts != width)
  if (length(bad) || n_chan < 1L) {
    i <- if (length(bad)) bad[1L] else 1L
    signal_error(if (has_label) {
      gettextf("path has on line %d %d fields separated by ':' where %d are expected (%d channels and the label).",
               number[i], n_parts[i], width, n_chan, domain = "R-velkor")
    } else {
      gettextf("path has on line %d %d fields separated by ':' where %d are expected (%d channels).",
               number[i], n_parts[i], width, n_chan, domain = "R-velkor")
    }, "file")
  }
  cells <- matrix(unlist(parts, use.names = FALSE), nrow = width)
  y <- if (has_label) ts_labels(cells[width, ], number, header) else NULL

  channels <- strsplit(cells[seq_len(n_chan), , drop = FALSE], ",",
                       fixed = TRUE)
  len <- matrix(lengths(channels), nrow = n_chan)
  ragged <- which(colSums(len != rep(len[1L, ], each = n_chan)) > 0L |
                    len[1L, ] == 0L)
  if (length(ragged)) {
    i <- ragged[1L]
    signal_error(gettextf("path has on line %d channels of different lengths, or empty ones: %s.",
                          number[i], paste(len[, i], collapse = ", "),
                          domain = "R-velkor"), "file")
  }
  len <- len[1L, ]
  ts_check_lengths(len, number, header)

  text <- unlist(channels, use.names = FALSE)
  # as.numeric() skips blanks around a number; only its failures (and NaN)
  # need a second look, to tell a missing value from a fault.
  values <- suppressWarnings(as.numeric(text))
  odd <- which(is.na(values))
  missing <- trimws(text[odd]) %in% c("?", "NaN")
  values[odd[missing]] <- NA_real_
  bad <- c(odd[!missing], which(is.infinite(values)))
  if (length(bad)) {
    k <- min(bad)
    case <- findInterval(k - 1L, cumsum(c(0, len * n_chan)))
    # "Inf" or "1e400" are numbers, only not finite ones.
    signal_error(if (is.infinite(values[k])) {
      gettextf("path has on line %d an infinite or out-of-range value: '%s'.",
               number[case], trimws(text[k]), domain = "R-velkor")
    } else {
      gettextf("path has on line %d a non-numeric value: '%s'.",
               number[case], trimws(text[k]), domain = "R-velkor")
    }, "file")
  }
  list(x = ts_shape(values, len, n_chan, equal = !identical(header$equal,
                                                              FALSE)),
       y = y)
}

ts_labels <- function(labels, number, header) {
  labels <- gsub("^\"|\"$", "", trimws(labels))
  if (header$target) {
    y <- suppressWarnings(as.numeric(labels))
    bad <- which(!is.finite(y))
    what <- gettext("a non-numeric target", domain = "R-velkor")
  } else {
    lev <- header$labels
    if (is.null(lev)) lev <- label_levels(labels)
    y <- factor(labels, levels = lev)
    bad <- which(is.na(y))
    what <- gettext("a label not declared in @classLabel",
                    domain = "R-velkor")
  }
  empty <- which(!nzchar(labels))
  if (length(empty) && (!length(bad) || empty[1L] <= bad[1L])) {
    signal_error(gettextf("path has on line %d an empty label.", number[empty[1L]],
                          domain = "R-velkor"), "file")
  }
  if (length(bad)) {
    i <- bad[1L]
    signal_error(gettextf("path has on line %d %s: '%s'.", number[i], what,
                          labels[i], domain = "R-velkor"), "file")
  }
  y
}

ts_check_lengths <- function(len, number, header) {
  expected <- header$length
  if (is.na(expected) && isTRUE(header$equal)) expected <- len[1L]
  if (is.na(expected)) return(invisible())
  bad <- which(len != expected)
  if (length(bad)) {
    i <- bad[1L]
    signal_error(gettextf("path declares series of length %d, but line %d has %d values per channel.",
                          expected, number[i], len[i],
                          domain = "R-velkor"), "file")
  }
}

# values holds case 1 channel 1, case 1 channel 2, ..., each channel's points
# in time order.
ts_shape <- function(values, len, n_chan, equal) {
  n <- length(len)
  if (equal && all(len == len[1L])) {
    if (n_chan == 1L) return(matrix(values, nrow = n, byrow = TRUE))
    return(aperm(array(values, c(len[1L], n_chan, n)), c(3L, 2L, 1L)))
  }
  cases <- unname(split(values, rep.int(seq_len(n), len * n_chan)))
  if (n_chan == 1L) return(cases)
  lapply(cases, matrix, nrow = n_chan, byrow = TRUE)
}
