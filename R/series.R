# Layer: the input forms. Every form a user may pass (matrix, data frame,
# 3-D array, list of vectors or of matrices, vector, ts) becomes a series set
# here, validated once; the layers below read only series sets, so a new
# input form is added here and nowhere else. as_series() takes its own
# output back unchanged, so an exported function that hands a series set to
# another does not validate it twice.

#' Input forms of series
#'
#' The fitting, transform and model functions take the series in any of the
#' forms below, and the readers [ucr_read()] and [ts_read()] return them.
#'
#' @section Input forms:
#' `x` (or `newdata`) may be
#' * a numeric matrix, one series per row, or a data frame of numeric
#'   columns: univariate series of one length;
#' * a numeric 3-D array `x[case, channel, time]`: multivariate series of one
#'   length; a 3-D array with one channel is the same as the matrix it holds;
#' * a list of numeric vectors: univariate series whose lengths may differ;
#' * a list of numeric matrices, channels in rows and time in columns:
#'   multivariate series whose lengths may differ, with the same channels in
#'   every case;
#' * a numeric vector: a single series;
#' * a `ts` object: a single series, or for a multi-series `ts` one series per
#'   column (R keeps the series of a `ts` in its columns).
#'
#' A fit (of the transform, the classifier or the regressor) on cases with
#' more channels than points (than the longest case's points, for a list)
#' draws a warning: such cases are most often a `[case, time, channel]`
#' array, as Keras keeps it (pass `aperm(x, c(1, 3, 2))`), or a list of time
#' x channel matrices (pass `lapply(x, t)`), read as many channels of very
#' short series. A set that really has more channels than points can muffle
#' it, by its class `velkor_warning_layout` (see [velkor-conditions]), with
#' `withCallingHandlers(..., velkor_warning_layout = function(w)
#' invokeRestart("muffleWarning"))`.
#'
#' Missing values (`NA`, `NaN`) are refused unless the fit was asked to fill
#' them (`missing_values = "interpolate"` in [minirocket_fit()] and the
#' models); infinite values are always refused. So are values
#' so large that a convolution could leave the double range: above about
#' `1.5e307` in size for univariate series, and `1.5e307 / min(C, 9)` for
#' `C` channels, since a group sums up to 9 of them. Rescale such series.
#'
#' A transform or a prediction takes the form the model was fitted on, with
#' the same number
#' of channels and, for a model fitted on series of one length, that length;
#' a model fitted on a list takes series of any length. When the training
#' series had named columns (a data frame, a matrix with column names, an
#' array with names of its time points) and the new ones do too, columns are
#' matched by name, as [lm()] matches its terms: the same names in another
#' order are put back in the training order, and other names are refused
#' with the difference; series without names are taken by position.
#'
#' Time columns named by numbers, or by one stem followed by numbers
#' (`"1"`, `"2"`, ...; `"V1"`, `"V2"`, ...; `"t001"`, ...), are read in the
#' order of those numbers by every interface alike: the models,
#' [minirocket_fit()], [minirocket_transform()], [step_minirocket()] and the
#' mlr3 objects ([velkor-mlr3]). When the data holds them in another order,
#' as `tidyr::pivot_wider()` of unsorted long rows does, the fit says so in
#' a message (class `velkor_message_column_order`). Other names are read in
#' the data's order. [series_from_long()] makes series from long data (one
#' row per case and time point), sorted by time.
#'
#' A data frame's columns must all be numeric: a `Date`, factor, text or
#' list column is refused, naming it.
#'
#' The fit of a model also warns of a column that does not look like a
#' point of a series: one equal to `y` or mapping one to one onto its
#' classes (the label column, or the labels recoded), and a leading one that
#' counts up in row order (a row index or an id). The fit of the transform
#' (and so of every model) warns, with class `velkor_warning_column_scale`,
#' of a column of one-length univariate series whose values are far larger
#' (ten times and more) than those of most columns and of its neighbours: a
#' timestamp or a code, not a point of a series.
#' @name velkor-input-forms
NULL

# The series set (see new_series()) of any input form; missing values are
# refused or filled as missing_values says (see handle_missing()).
as_series <- function(x, arg = "x", missing_values = "refuse") {
  if (inherits(x, "velkor_series")) {
    return(x)
  }
  if (stats::is.ts(x)) {
    x <- ts_cases(x)
  }
  if (is.list(x) && !is.data.frame(x)) {
    return(series_list(x, arg, missing_values))
  }
  if (is.array(x) && length(dim(x)) == 3L) {
    return(series_array(x, arg, missing_values))
  }
  if (is.numeric(x) && length(dim(x)) <= 1L) {
    x <- matrix(x, nrow = 1L)
  }
  new_series(as_series_matrix(x, arg, missing_values), 1L)
}

# R keeps the series of a multi-series ts in its columns; each becomes a case.
# A single-series ts is one case.
ts_cases <- function(x) {
  if (!is.matrix(x)) {
    return(as.vector(x))
  }
  out <- t(unclass(x))
  attr(out, "tsp") <- NULL
  out
}

series_array <- function(x, arg, missing_values = "refuse") {
  if (!is.numeric(x)) {
    stop_form(arg)
  }
  d <- dim(x)
  check_shape(d[1L], d[3L], arg)
  if (d[2L] < 1L) {
    signal_error(gettextf("%s must have at least one channel.", arg,
                          domain = "R-velkor"), "input")
  }
  x <- check_values(x, arg, missing_values)
  if (!is.double(x)) {
    storage.mode(x) <- "double"
  }
  if (d[2L] == 1L) {
    # One channel is the univariate case, and takes its path.
    names <- dimnames(x)
    dim(x) <- d[-2L]
    if (!is.null(names)) dimnames(x) <- names[-2L]
    return(new_series(x, 1L))
  }
  new_series(x, d[2L])
}

# A list of cases: numeric vectors (univariate) or numeric matrices with the
# channels in rows, all with the same number of channels.
series_list <- function(x, arg, missing_values = "refuse") {
  if (length(x) < 1L) {
    stop_no_series(arg)
  }
  x[] <- lapply(x, function(case) {
    if (stats::is.ts(case)) as.vector(case) else case
  })
  numeric_case <- vapply(x, function(case) {
    is.numeric(case) && length(dim(case)) <= 2L
  }, logical(1))
  if (!all(numeric_case)) {
    stop_form(arg)
  }
  rows <- vapply(x, function(case) {
    if (is.matrix(case)) nrow(case) else 1L
  }, integer(1))
  if (any(rows != rows[1L])) {
    i <- which(rows != rows[1L])[1L]
    # Time x channel matrices of several lengths have the same number of
    # columns, fewer than their rows.
    cols <- vapply(x, NCOL, integer(1))
    hint <- if (all(cols == cols[1L]) && cols[1L] < min(rows)) {
      paste0(" ", gettextf("If your cases are time x channel matrices, transpose them with lapply(%s, t).",
                           arg, domain = "R-velkor"))
    } else ""
    signal_error(paste0(gettextf("%s must have the same number of channels in every case: case 1 has %d and case %d, %d.",
                                 arg, rows[1L], i, rows[i],
                                 domain = "R-velkor"),
                        hint), "input")
  }
  lengths <- vapply(x, function(case) {
    if (is.matrix(case)) ncol(case) else length(case)
  }, integer(1))
  check_shape(length(x), min(lengths), arg)
  x <- check_values(x, arg, missing_values)
  channels <- rows[1L]
  x[] <- lapply(x, function(case) {
    if (channels == 1L) case <- as.vector(case)
    if (!is.double(case)) storage.mode(case) <- "double"
    case
  })
  new_series(x, channels, lengths)
}

# Refuses a series set that the fitted transform cannot take, naming arg:
# the channels must be those of training, and so must the length unless the
# transform was fitted on series of several lengths.
check_compatible <- function(object, s, arg = "x") {
  channels <- model_channels(object)
  if (s$channels != channels) {
    signal_error(sprintf(ngettext(channels,
                                  "%s must have %d channel per case, as the training series, not %d.",
                                  "%s must have %d channels per case, as the training series, not %d.",
                                  domain = "R-velkor"),
                         arg, channels, s$channels), "input")
  }
  if (!isTRUE(object$variable_length)) {
    lengths <- if (is.null(s$lengths)) s$length else s$lengths
    bad <- lengths[lengths != object$length]
    if (length(bad)) {
      signal_error(gettextf("%s must have series of length %d, that of training, not %d.",
                            arg, object$length, bad[1L], domain = "R-velkor"),
                   "input")
    }
  }
  invisible(s)
}

# The names of the time points of series of one length (a matrix's
# columns, an array's last dimension), as given; NULL for a list.
time_names <- function(s) {
  if (!is.null(s$lengths)) NULL else dimnames(s$x)[[length(dim(s$x))]]
}

# The series' time points put in the order of the names the transform was
# fitted on (its column_names), when both have names: a data frame whose
# columns were reordered or subset would otherwise be read by position.
align_time_names <- function(object, s, arg = "x") {
  idx <- match_names(object$column_names, time_names(s), arg)
  if (is.null(idx)) {
    return(s)
  }
  s$x <- if (length(dim(s$x)) == 3L) s$x[, , idx, drop = FALSE]
         else s$x[, idx, drop = FALSE]
  s
}

model_channels <- function(object) {
  if (is.null(object$n_channels)) 1L else object$n_channels
}

# A numeric matrix (one series per row) or a data frame of numeric columns,
# returned as a double matrix with its row names.
as_series_matrix <- function(x, arg = "x", missing_values = "refuse") {
  if (is.data.frame(x)) {
    check_numeric_columns(x, arg)
    x <- as.matrix(x)
  }
  if (!is.matrix(x) || !is.numeric(x)) {
    stop_form(arg)
  }
  check_shape(nrow(x), ncol(x), arg)
  x <- check_values(x, arg, missing_values)
  if (!is.double(x)) {
    storage.mode(x) <- "double"
  }
  x
}

# A data frame's columns that are not numbers (a Date, a factor, text, a
# list) are refused by name and type: the generic refusal of the form would
# leave the user to find them among hundreds of columns.
check_numeric_columns <- function(x, arg) {
  numeric <- vapply(x, function(v) is.numeric(v) && is.null(dim(v)),
                    logical(1))
  if (all(numeric)) {
    return(invisible(x))
  }
  bad <- which(!numeric)
  shown <- sprintf("%s (%s)", names(x)[bad],
                   vapply(x[bad], column_class, character(1)))
  signal_error(sprintf(ngettext(length(bad),
                                "%s must hold numeric columns only, one per time point; this column is not numeric: %s. Drop it, or convert it with as.numeric() if it holds the series' values.",
                                "%s must hold numeric columns only, one per time point; these columns are not numeric: %s. Drop them, or convert them with as.numeric() if they hold the series' values.",
                                domain = "R-velkor"),
                       arg, list_some(shown)), "input")
}

# The kind of a column as users know it: "factor", "Date", "character",
# "list", ...
column_class <- function(v) {
  if (is.factor(v)) "factor" else if (is.list(v)) "list" else class(v)[1L]
}

stop_form <- function(arg) {
  signal_error(gettextf("%s must be a numeric matrix or a data frame of numeric columns (one series per row), a numeric array [case, channel, time], a list of numeric vectors or matrices (channels in rows), or a numeric vector.",
                        arg, domain = "R-velkor"), "input")
}

stop_no_series <- function(arg) {
  signal_error(gettextf("%s must contain at least one series.", arg,
                        domain = "R-velkor"), "input")
}

# At least one case, and at least one point in the shortest.
check_shape <- function(n, shortest, arg) {
  if (n < 1L) {
    stop_no_series(arg)
  }
  if (shortest < 1L) {
    signal_error(gettextf("%s must have at least one point per series.", arg,
                          domain = "R-velkor"), "input")
  }
}

# Values of a numeric array, or of every case of a list, returned with
# their missing values filled when that is the choice.
check_values <- function(x, arg, missing_values = "refuse") {
  if (anyNA(x, recursive = TRUE)) {
    x <- handle_missing(x, arg, missing_values)
  }
  # Free of NA by now, values are all finite when their least and largest
  # are: min() and max() read a set of a million series in place, where
  # is.finite() would make a logical copy of it.
  finite <- function(v) is.finite(min(v)) && is.finite(max(v))
  finite <- if (is.list(x)) all(vapply(x, finite, logical(1))) else finite(x)
  # Infinite values turn whole convolutions into NaN, which pools to 0.
  if (!finite) {
    at <- first_missing(x, is.infinite)
    signal_error(gettextf("%s can only contain finite values: the first infinite one is in %s, position %d.",
                          arg, where_text(at), at$position,
                          domain = "R-velkor"),
                 "values")
  }
  check_magnitude(x, arg)
  x
}

# A convolution adds nine products of weights -1 and 2, so its values reach
# 12 times the largest value in size, and 12 * k times for a group that sums
# k channels (at most max_group_channels). Values beyond the double range
# turn into Inf or NaN there, and so do the biases and the features made
# from them: values that can get there are refused. The bound keeps a
# margin for the rounding of the nine partial sums; values within it keep
# their bits.
check_magnitude <- function(x, arg) {
  channels <- if (length(dim(x)) == 3L) dim(x)[2L]
              else if (is.list(x) && is.matrix(x[[1L]])) nrow(x[[1L]])
              else 1L
  limit <- largest_value(min(channels, max_group_channels))
  top <- if (is.list(x)) max(vapply(x, largest_abs, numeric(1)))
         else largest_abs(x)
  if (top > limit) {
    signal_error(gettextf("%s has values too large (%.3g in absolute value, and at most %.3g is taken): their convolutions would leave the range of double-precision numbers. Rescale the series, for example by dividing them by a power of 10.",
                          arg, top, limit, domain = "R-velkor"), "values")
  }
}

largest_value <- function(channels) {
  .Machine$double.xmax / (12 * channels) / (1 + 64 * .Machine$double.eps)
}

# The largest value in size of finite values, read in place (range()
# would copy them).
largest_abs <- function(v) max(abs(min(v)), abs(max(v)))

# More channels than points is most often a [case, time, channel] array, the
# layout of Keras and of much Python code, or a list of time x channel
# matrices, read the wrong way round: many channels of very short series.
# Some real sets do have more channels than points (FaceDetection, PEMS-SF),
# so this warns and goes on. A list is judged by its longest case, so that
# a set of many lengths whose short cases have fewer points than channels
# (JapaneseVowels: 12 channels, 7 to 29 points) does not warn.
check_layout <- function(s, arg = "x") {
  points <- if (is.null(s$lengths)) s$length else max(s$lengths)
  if (s$channels < 2L || s$channels <= points) {
    return(invisible(s))
  }
  fix <- if (is.null(s$lengths)) {
    gettextf("velkor reads an array as [case, channel, time]: if yours is [case, time, channel], use aperm(%s, c(1, 3, 2)).",
             arg, domain = "R-velkor")
  } else {
    gettextf("velkor reads each matrix of the list with the channels in rows and time in columns: if yours are time x channel, transpose each case with lapply(%s, t).",
             arg, domain = "R-velkor")
  }
  signal_warning(paste(gettextf("%s has more channels (%d) than points per series (%d).",
                                arg, s$channels, points, domain = "R-velkor"),
                       fix), "layout")
  invisible(s)
}

# The numbers that names are, or that end them after one common stem ("1",
# "25", "100"; "V1", "V10"; "t001"; "0.5"), or NULL when the names are not
# all of that kind.
name_numbers <- function(names) {
  stem <- sub("[0-9]+([.][0-9]+)?$", "", names)
  digits <- substring(names, nchar(stem) + 1L)
  if (!length(names) || !all(nzchar(digits)) || length(unique(stem)) != 1L) {
    return(NULL)
  }
  as.numeric(digits)
}

# Time columns named by numbers are read in the order of the numbers, and
# when the data holds them in another order (pivot_wider() of unsorted long
# rows orders its new columns by first appearance: "101", "25", "100"), the
# call says so once. Every interface (the models, the transform, the recipe
# step, the mlr3 objects) passes its named columns through here, so that
# all read them alike.
order_time_columns <- function(s, arg = "x") {
  names <- usable_names(time_names(s))
  idx <- numbered_order(names)
  if (is.null(idx)) {
    return(s)
  }
  s$x <- if (length(dim(s$x)) == 3L) s$x[, , idx, drop = FALSE]
         else s$x[, idx, drop = FALSE]
  note_column_order(names, idx, arg)
  s
}

# The order of names that are distinct numbers (after one common stem)
# when they are not in it; NULL when they are, or are not numbers.
numbered_order <- function(names) {
  numbers <- if (length(names) > 1L && !anyDuplicated(names)) {
    name_numbers(names)
  }
  if (is.null(numbers) || anyDuplicated(numbers) || !is.unsorted(numbers)) {
    return(NULL)
  }
  order(numbers)
}

note_column_order <- function(names, idx, arg) {
  signal_message(gettextf("%s: the time columns are named by numbers out of order (%s, ...); velkor reads them in the order of those numbers, from %s to %s.",
                          arg, paste(utils::head(names, 3L), collapse = ", "),
                          names[idx[1L]], names[idx[length(idx)]],
                          domain = "R-velkor"), "column_order")
}

# How much larger than the others a column must be to be flagged as no
# point of a series. Over the univariate sets of the archive the column
# that comes nearest is 1.04 times the larger bound (Wine), so 10 leaves a
# margin of ten.
scale_ratio <- 10

# Rows the scale of the columns is read on: a timestamp or a code is far
# in every row, so a sample shows it.
scale_rows <- 256L

# A column of one-length univariate series whose values are far larger
# than those of the other columns (a timestamp, a code, an amount among
# normalised values) would be read as a point of every series. Flagged when
# its median size exceeds scale_ratio times the largest size of most
# columns and of its nearest neighbours that are not flagged themselves: a
# real series changes gradually, so its columns are never that far from
# their neighbours. Read on at most scale_rows rows spread over the set;
# medians are taken only of columns whose mean size could reach the bound
# (a median is at most twice the mean of sizes), so that a set of long
# series costs little more than one pass over those rows.
check_column_scale <- function(s, arg = "x") {
  if (!is.null(s$lengths) || s$channels != 1L || s$length < 3L) {
    return(invisible(s))
  }
  x <- s$x
  n <- nrow(x)
  rows <- if (n > scale_rows) unique(round(seq(1, n, length.out = scale_rows)))
          else seq_len(n)
  a <- abs(x[rows, , drop = FALSE])
  top <- apply(a, 2L, max)
  typical <- stats::median(top[top > 0])
  med <- numeric(ncol(a))
  maybe <- which(colMeans(a) > scale_ratio / 2 * typical)
  med[maybe] <- apply(a[, maybe, drop = FALSE], 2L, stats::median)
  far <- which(is.finite(typical) & med > scale_ratio * typical)
  near <- setdiff(seq_along(med), far)
  flagged <- far[vapply(far, function(j) {
    sides <- c(utils::tail(near[near < j], 1L), utils::head(near[near > j], 1L))
    length(sides) > 0L && med[j] > scale_ratio * max(top[sides])
  }, logical(1))]
  if (!length(flagged)) {
    return(invisible(s))
  }
  # A column the model's fit has warned about already (the labels, an id).
  flagged <- setdiff(flagged, s$warned)
  if (!length(flagged)) {
    return(invisible(s))
  }
  names <- usable_names(time_names(s))
  shown <- if (is.null(names)) flagged
           else sprintf("%d (%s)", flagged, names[flagged])
  signal_warning(sprintf(ngettext(length(flagged),
    "Column %s of %s takes values far larger than the other columns (median size %s, against at most %s in most columns), as a timestamp or a code would, not a point of a series: if it is not one, drop it.",
    "Columns %s of %s take values far larger than the other columns (median size %s, against at most %s in most columns), as timestamps or codes would, not points of a series: if they are not, drop them.",
    domain = "R-velkor"),
    list_some(shown), arg, format(med[flagged[1L]], digits = 3),
    format(typical, digits = 3)), "column_scale")
  invisible(s)
}
