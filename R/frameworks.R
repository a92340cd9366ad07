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
      signal_error(gettextf("%s takes either numeric columns or one list-column of series, not a list-column among other columns: %s.",
        caller, paste(cols, collapse = ", "), domain = "R-velkor"), "input")
    }
    # Each element is a case of its own; names or attributes of the column
    # (a tibble's list_of, for one) are not the series' business.
    return(lapply(values[[1L]], function(v) v))
  }
  numeric <- vapply(values, is.numeric, logical(1))
  if (!all(numeric)) {
    signal_error(gettextf("%s takes numeric columns, one per time point, or one list-column of series; these columns are neither: %s.",
      caller, paste(cols[!numeric], collapse = ", "), domain = "R-velkor"),
      "input")
  }
  matrix(unlist(values, use.names = FALSE), ncol = length(cols))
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

# The columns in the data's own order: mlr3 lists a task's features sorted
# by name (V1, V10, V100, V2, ...), which says nothing of time.
data_order <- function(cols, data_cols) {
  cols[order(match(cols, data_cols))]
}

# The training columns of a series in the order of its time points, by the
# rule the models apply to named columns (numbered names in number order,
# said once when the data holds them otherwise). The frameworks keep the
# order found here and select new data's columns by name in it.
series_columns <- function(cols, caller) {
  idx <- numbered_order(cols)
  if (is.null(idx)) {
    return(cols)
  }
  note_column_order(cols, idx, caller)
  cols[idx]
}

# Feature columns as step_pca() names its components: a prefix and
# zero-padded numbers, so that the names sort in the features' order.
feature_columns <- function(n, prefix) {
  sprintf("%s%0*d", prefix, nchar(as.character(n)), seq_len(n))
}
