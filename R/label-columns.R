# Layer: the API, the part both models share on their training series: the
# warnings on a column that holds the labels or a row index rather than a
# point of a series.

# A data frame read from an archive file with read.table() still holds the
# class in its first column, and used as series data the label leaks into
# the features. A column of univariate series of one length that equals y
# (its values, or for classes their codes or the numbers they name) is
# warned about; columns are compared in full only when their first value
# matches. So are a column that recodes the classes (0/1 for two labels)
# and a leading column that counts the rows (an id), which read as a
# series point would rank the series by their place in the data. Returns
# s with the columns warned about in `warned`, which the transform's check
# of the columns' scale then leaves alone: one warning per column.
check_label_column <- function(s, y, arg = "x") {
  if (!is.null(s$lengths) || s$channels != 1L) {
    return(invisible(s))
  }
  x <- s$x
  values <- if (is.factor(y)) {
    list(as.integer(y), suppressWarnings(as.numeric(levels(y)))[y])
  } else {
    list(y)
  }
  for (v in values[!vapply(values, anyNA, logical(1))]) {
    for (j in which(x[1L, ] == v[1L])) {
      if (all(x[, j] == v)) {
        signal_warning(gettextf("Column %d of %s equals y, so the model would learn from the response: if it is the label column (read.table() reads the class of a UCR file as the first column), drop it with %s[, -%d].",
                                j, arg, arg, j, domain = "R-velkor"),
                       "label_column")
        s$warned <- j
        return(invisible(s))
      }
    }
  }
  j <- if (is.factor(y)) recoded_label_column(x, y)
  if (length(j)) {
    signal_warning(gettextf("Column %d of %s takes one value per class of y, a recoding of the labels, so the model would learn from the response: if it is the label column, drop it with %s[, -%d].",
                            j, arg, arg, j,
                            domain = "R-velkor"), "label_column")
    s$warned <- j
  }
  if (index_column(x[, 1L])) {
    signal_warning(gettextf("Column 1 of %s counts up in row order (%s, ...), like a row index or an id rather than a point of a series: if it is one, drop it with %s[, -1].",
                            arg, paste(format(utils::head(x[, 1L], 3L)),
                                 collapse = ", "), arg, domain = "R-velkor"),
                   "id_column")
    s$warned <- c(s$warned, 1L)
  }
  invisible(s)
}

# The first column of x whose values map one to one onto the classes of y
# (one value per class, a different one for each), or none. The rows of
# each class's first series make the map; columns are ruled out on a few
# rows first, so that only a suspect is read in full.
recoded_label_column <- function(x, y) {
  n <- nrow(x)
  if (nlevels(droplevels(y)) >= n) {
    return(integer())
  }
  code <- as.integer(droplevels(y))
  firsts <- match(seq_len(max(code)), code)
  per_class <- x[firsts, , drop = FALSE]
  distinct <- apply(per_class, 2L, anyDuplicated) == 0L
  suspects <- which(distinct)
  for (rows in list(utils::head(seq_len(n), 64L), seq_len(n))) {
    if (!length(suspects)) break
    same <- x[rows, suspects, drop = FALSE] ==
      per_class[code[rows], suspects, drop = FALSE]
    suspects <- suspects[colSums(!same) == 0L]
  }
  utils::head(suspects, 1L)
}

# Whether a leading column reads as a row index: whole numbers that rise
# strictly in row order (1, 2, 3, ..., or ids sorted as the rows are), over
# enough rows that a point of real series would seldom do so by chance.
index_column <- function(v) {
  length(v) >= 5L && all(v == trunc(v)) && all(diff(v) > 0)
}
