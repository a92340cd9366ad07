# Layer: the API. The reader of the UCR archive's text files.

#' Read a data set file of the UCR archive
#'
#' Reads one file of the UCR time-series classification archive (2018
#' format): one series per line, the class label first and then the values,
#' with no header. Fields may be separated by tabs, commas or runs of spaces,
#' and values may use exponent notation (`8.8469162e-05`).
#'
#' The file is read with [scan()], so even the largest files of the archive
#' take little more than `scan()` alone: about two seconds for a 56 MB file
#' (measured by `bench/readers.R` in the package's sources). A file that
#' needs a closer look (a fault to report, a mix of separators) is read a
#' second time, line by line, which is slower but names the faulty line.
#'
#' The archive pads the shorter cases of its variable-length data sets with
#' `NaN` at the end. A file with such padding gives a list of numeric
#' vectors, each case without its padding, the input form of univariate
#' variable-length series. A `NaN` (or `NA`) followed by a number on the
#' same line is a missing value, as the archive writes the gaps of its sets
#' with missing values (MelbournePedestrian, the DodgerLoop sets), and is
#' read as `NA`: fit such sets with `missing_values = "interpolate"` (see
#' [minirocket_fit()]) or impute them first. A line with no number at all is
#' refused.
#'
#' A decimal comma (`0,5`) is not a separator: a file that mixes commas with
#' tabs, or whose fields change in number when read with commas rather than
#' spaces as separators, is refused with a message that says how to read it.
#'
#' @param path Path of a `_TRAIN` or `_TEST` file (for example
#'   `"GunPoint/GunPoint_TRAIN.tsv"`).
#' @return A list with
#'   * `x`: a numeric matrix with one series per row, or, for a file padded
#'     with `NaN`, a list of numeric vectors, one per line; missing values
#'     inside a series are `NA`;
#'   * `y`: a factor of class labels, one per case. Labels keep their
#'     text as written in the file (`"-1"`, `"0"`, `"1"`, ...), less a
#'     pair of quotes around a label, as [write.table()] writes them by
#'     default. When every
#'     label is a number the levels are in numeric order (so `"10"` comes
#'     after `"9"`); otherwise in alphabetical order.
#'
#' A file whose lines have different numbers of fields, or with a value that
#' is not a finite number (other than `NaN` and `NA`), is refused with an
#' error naming the first such line. Blank lines at the end of the file are
#' ignored.
#' @seealso [ts_read()] for the `.ts` files of the multivariate archive,
#'   [cbf_data()] for synthetic data with no file at all.
#' @export
#' @examples
#' path <- tempfile(fileext = ".tsv")
#' writeLines(c("1\t0.5\t-1.25\t2e-03", "2\t1.5\t0.75\t-8.8e-05"), path)
#' d <- ucr_read(path)
#' d$x
#' d$y
#' unlink(path)
ucr_read <- function(path) {
  check_path(path)
  d <- ucr_scan(path)
  if (is.null(d)) d <- ucr_lines(path)
  labels <- unquote(d$labels)
  list(x = ucr_cases(d$values),
       y = factor(labels, levels = label_levels(labels)))
}

# write.table() quotes the labels of a character or factor column by
# default ("1"): a pair of quotes around a whole label is taken off.
unquote <- function(labels) {
  sub("^([\"'])(.+)\\1$", "\\2", labels)
}

# The fast read: scan() with the separator of the first line. It gives up
# (NULL) on anything unusual, and ucr_lines() then reads the file again to
# say what is wrong, or to read a layout scan() cannot. A number never holds
# a comma or a blank, so a decimal comma or a second separator anywhere
# makes scan() fail, or leaves a blank or a comma in a label.
ucr_scan <- function(path) {
  first <- trimws(read_text(path, n = 1L))
  if (length(first) != 1L || has_bom(first) ||
      (grepl(",", first, fixed = TRUE) && grepl("\t", first))) {
    return(NULL)
  }
  sep <- if (grepl(",", first, fixed = TRUE)) "," else
    if (grepl("\t", first)) "\t" else ""
  n_col <- length(strsplit(first, if (nzchar(sep)) sep else "[ \t]+")[[1L]])
  if (n_col < 2L) return(NULL)
  # One column more than the first line has: a longer line fills it, a
  # shorter one leaves NA, and flush keeps one record per line, so record i
  # is line i.
  what <- c(list(""), rep(list(0), n_col - 1L), list(""))
  cols <- tryCatch(
    scan(path, what = what, sep = sep, quote = "", comment.char = "",
         fill = TRUE, flush = TRUE, multi.line = FALSE, strip.white = TRUE,
         blank.lines.skip = FALSE, quiet = TRUE),
    error = function(e) NULL, warning = function(w) NULL)
  if (is.null(cols)) return(NULL)
  labels <- cols[[1L]]
  # Bytes that are not text: the careful read names the line.
  if (!all(validUTF8(labels))) return(NULL)
  n <- max(c(0L, which(nzchar(labels) | nzchar(cols[[n_col + 1L]]))))
  rows <- seq_len(n)
  values <- matrix(unlist(cols[seq_len(n_col - 1L) + 1L], use.names = FALSE),
                   ncol = n_col - 1L)
  # Past the last label only blank lines may follow.
  blank_tail <- all(is.na(values[-rows, ]) & !is.nan(values[-rows, ]))
  values <- values[rows, , drop = FALSE]
  labels <- labels[rows]
  if (n == 0L || !blank_tail || any(nzchar(cols[[n_col + 1L]][rows])) ||
      !all(nzchar(labels)) || any(grepl("[ \t,]", labels)) ||
      (anyNA(values) && any(is.na(values) & !is.nan(values))) ||
      any(is.infinite(values))) {
    return(NULL)
  }
  list(values = values, labels = labels)
}

# The careful read: line by line, naming the first faulty line.
ucr_lines <- function(path) {
  lines <- drop_bom(read_text(path))
  # Tolerate CRLF endings and stray blanks around a line.
  lines <- trimws(lines)
  # Trailing blank lines are harmless; any other blank line is a fault below.
  filled <- which(nzchar(lines))
  if (length(filled) == 0L) {
    signal_error(gettextf("path points to an empty file: '%s'.", path,
                          domain = "R-velkor"), "file")
  }
  lines <- lines[seq_len(max(filled))]
  check_ts_file(lines[filled[1L]])
  check_decimal_comma(lines)

  fields <- split_fields(lines)
  n_fields <- lengths(fields)
  ragged <- which(n_fields != n_fields[1L])
  if (length(ragged)) {
    i <- ragged[1L]
    signal_error(gettextf("path has lines of different lengths: line %d has %d fields and line 1 has %d.",
                          i, n_fields[i], n_fields[1L],
                          domain = "R-velkor"), "file")
  }
  n_col <- n_fields[1L]
  if (n_col < 2L) {
    signal_error(gettext("path has no values: line 1 only has the class label.",
                         domain = "R-velkor"), "file")
  }

  # Every line has n_col fields, so the flat vector is an n_col x n matrix.
  cells <- matrix(unlist(fields, use.names = FALSE), nrow = n_col)
  labels <- cells[1L, ]
  values <- suppressWarnings(as.numeric(cells[-1L, , drop = FALSE]))
  # A written NA is a gap, as a NaN is.
  written_na <- cells[-1L, ] == "NA"
  values[written_na] <- NaN
  bad <- which((is.na(values) & !is.nan(values)) | is.infinite(values))
  if (length(bad)) {
    k <- bad[1L]
    i <- (k - 1L) %/% (n_col - 1L) + 1L
    text <- cells[-1L, ][k]
    # "Inf" or "1e400" are numbers, only not finite ones.
    signal_error(if (is.infinite(values[k])) {
      gettextf("path has an infinite or out-of-range value on line %d: '%s'.",
               i, text, domain = "R-velkor")
    } else {
      gettextf("path has a non-numeric value on line %d: '%s'.", i, text,
               domain = "R-velkor")
    }, "file")
  }
  if (!all(nzchar(labels))) {
    i <- which(!nzchar(labels))[1L]
    signal_error(gettextf("path has an empty label on line %d.", i,
                          domain = "R-velkor"), "file")
  }
  list(values = matrix(values, nrow = length(labels), byrow = TRUE),
       labels = labels)
}

# A .ts file of the time-series archive opens with # comments or @ header
# lines, which read as values would be taken for decimal commas or ragged
# lines.
check_ts_file <- function(first) {
  if (grepl("^[@#]", first)) {
    signal_error(gettextf("path looks like a .ts file (its first line is '%s'): read it with ts_read().",
                          strtrim(first, 40L), domain = "R-velkor"), "file")
  }
}

# Files written with a decimal comma (a Spanish or German locale) look like
# "1\t0,1\t0,2": splitting at every comma would silently double the values.
# A comma beside a tab, or beside a blank that itself separates two fields,
# is taken for a decimal comma.
check_decimal_comma <- function(lines) {
  comma <- grepl(",", lines, fixed = TRUE)
  mixed <- comma & (grepl("\t", lines) | grepl("[^ ,] +[^ ,]", lines))
  if (any(mixed)) {
    i <- which(mixed)[1L]
    signal_error(gettextf("path mixes commas with tabs or spaces on line %d ('%s'), so its commas look decimal (0,5 for 0.5). If they are, change them to points, or read the file with read.table(path, dec = \",\"), whose first column is the label.",
                          i, strtrim(lines[i], 40L),
                          domain = "R-velkor"), "file")
  }
}

# The archive pads short cases with NaN at the end: such a file is a set of
# variable-length series, each line's values up to its last number. A NaN
# before a line's last number is a gap in the series, and becomes NA.
ucr_cases <- function(values) {
  real <- !is.nan(values)
  if (all(real)) return(values)
  len <- max.col(real, ties.method = "last") * (rowSums(real) > 0)
  if (any(len == 0L)) {
    signal_error(gettextf("path has a NaN in every value on line %d: the line has no series.",
                          which(len == 0L)[1L], domain = "R-velkor"), "file")
  }
  values[!real] <- NA_real_
  if (all(len == ncol(values))) return(values)
  lapply(seq_len(nrow(values)), function(i) values[i, seq_len(len[i])])
}

# One tab or one comma (with optional spaces around it) or a run of spaces
# separates two fields, so a doubled tab or comma leaves an empty field that
# is then refused. Pure tab or pure comma files, the usual case, take the much
# faster fixed split.
split_fields <- function(lines) {
  for (sep in c("\t", ",")) {
    others <- setdiff(c(" ", "\t", ","), sep)
    if (!any(grepl(paste0("[", paste(others, collapse = ""), "]"), lines,
                   perl = TRUE))) {
      return(strsplit(lines, sep, fixed = TRUE))
    }
  }
  strsplit(lines, " *[,\t] *| +", perl = TRUE)
}
