# Layer: the API, what the recipes step and the mlr3 objects share: series
# from the columns of a data frame, the order of a series' columns, and the
# names of the feature columns. No modelling framework is needed here (tf
# only for its own columns).

# The series in the columns `cols` of a data frame: numeric columns are one
# series per row, in the order of `cols` (the UCR layout, one column per
# time point); a single list-column holds one series per row, a numeric
# vector or a channel x time matrix, of any length. The result is a form
# that minirocket_fit() and minirocket_transform() take.
frame_series <- function(data, cols, caller) {
  if (length(cols) == 1L && inherits(data[[cols]], "tf")) {
    return(functional_series(data[[cols]]))
  }
  values <- lapply(cols, function(col) data[[col]])
  is_list <- vapply(values, is.list, logical(1))
  if (any(is_list)) {
    if (length(cols) != 1L) {
      stopf(gettextf("%s takes either numeric columns or one list-column of series, not a list-column among other columns: %s.",
        caller, paste(cols, collapse = ", "), domain = "R-velkor"), "input")
    }
    # Each element is a case of its own; names or attributes of the column
    # (a tibble's list_of, for one) are not the series' business.
    return(lapply(values[[1L]], function(v) v))
  }
  numeric <- vapply(values, is.numeric, logical(1))
  if (!all(numeric)) {
    stopf(gettextf("%s takes numeric columns, one per time point, or one list-column of series; these columns are neither: %s.",
      caller, paste(cols[!numeric], collapse = ", "), domain = "R-velkor"),
      "input")
  }
  x <- matrix(unlist(values, use.names = FALSE), ncol = length(cols))
  x
}

# A functional-data column (the tf package's, as mlr3fda's tasks hold them):
# its values in the order of their arguments, one series per row. A regular
# column is a matrix, as wide columns are; an irregular one a list of series
# of their own lengths. The arguments' spacing is not used: MiniRocket reads
# the values as equally spaced.
functional_series <- function(f) {
  values <- unname(tf::tf_evaluations(f))
  lengths <- lengths(values)
  if (!inherits(f, "tfd_irreg") && length(values) &&
      all(lengths == lengths[1L])) {
    return(matrix(unlist(values, use.names = FALSE), nrow = length(values),
                  byrow = TRUE))
  }
  values
}

# The columns of a series in the order of its time points. mlr3 lists a
# task's features sorted by name (V1, V10, V100, V2, ...), and a series read
# in that order gives plausible features and a silently worse model. Names
# that all end in distinct numbers after one common stem (V1 to V150) are
# put in the order of those numbers; other names in the data's own order.
series_order <- function(cols, data_order) {
  stem <- sub("[0-9]+$", "", cols)
  digits <- substring(cols, nchar(stem) + 1L)
  if (length(cols) > 1L && all(nzchar(digits)) &&
      length(unique(stem)) == 1L && !anyDuplicated(as.numeric(digits))) {
    return(cols[order(as.numeric(digits))])
  }
  cols[order(match(cols, data_order))]
}

# Feature columns as step_pca() names its components: a prefix and
# zero-padded numbers, so that the names sort in the features' order.
feature_columns <- function(n, prefix) {
  sprintf("%s%0*d", prefix, nchar(as.character(n)), seq_len(n))
}
