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
#' Missing values (`NA`, `NaN`) are refused unless the fit was asked to fill
#' them (`missing_values = "interpolate"` in [minirocket_fit()] and the
#' models); infinite values are always refused. A transform or
#' a prediction takes the form the model was fitted on, with the same number
#' of channels and, for a model fitted on series of one length, that length;
#' a model fitted on a list takes series of any length.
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
    stop(arg, " debe tener al menos un canal.", call. = FALSE)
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
    stop(arg, " debe contener al menos una serie.", call. = FALSE)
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
    stop(sprintf(paste0("%s debe tener el mismo n\u00famero de canales en ",
                        "cada caso: el caso 1 tiene %d y el caso %d, %d."),
                 arg, rows[1L], i, rows[i]), call. = FALSE)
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
    stop(sprintf(paste0("%s debe tener %d canal(es) por caso, como las ",
                        "series de entrenamiento, no %d."),
                 arg, channels, s$channels),
         call. = FALSE)
  }
  if (!isTRUE(object$variable_length)) {
    lengths <- if (is.null(s$lengths)) s$length else s$lengths
    bad <- lengths[lengths != object$length]
    if (length(bad)) {
      stop(sprintf(paste0("%s debe tener series de longitud %d, la de ",
                          "entrenamiento, no %d."), arg, object$length,
                   bad[1L]),
           call. = FALSE)
    }
  }
  invisible(s)
}

model_channels <- function(object) {
  if (is.null(object$n_channels)) 1L else object$n_channels
}

# A numeric matrix (one series per row) or a data frame of numeric columns,
# returned as a double matrix with its row names.
as_series_matrix <- function(x, arg = "x", missing_values = "refuse") {
  # A data frame with a non-numeric column stays a data frame, and is refused
  # below with the same message as any other non-numeric input.
  if (is.data.frame(x) && all(vapply(x, is.numeric, logical(1)))) {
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

stop_form <- function(arg) {
  stop(arg, " debe ser una matriz num\u00e9rica o un data frame de columnas ",
       "num\u00e9ricas (una serie por fila), un array num\u00e9rico ",
       "[caso, canal, tiempo], una lista de vectores o de matrices ",
       "num\u00e9ricas (canales en filas), o un vector num\u00e9rico.",
       call. = FALSE)
}

# At least one case, and at least one point in the shortest.
check_shape <- function(n, shortest, arg) {
  if (n < 1L) {
    stop(arg, " debe contener al menos una serie.", call. = FALSE)
  }
  if (shortest < 1L) {
    stop(arg, " debe tener al menos un punto por serie.", call. = FALSE)
  }
}

# Values of a numeric array, or of every case of a list, returned with
# their missing values filled when that is the choice.
check_values <- function(x, arg, missing_values = "refuse") {
  if (anyNA(x, recursive = TRUE)) {
    x <- handle_missing(x, arg, missing_values)
  }
  finite <- if (is.list(x)) {
    all(vapply(x, function(case) all(is.finite(case)), logical(1)))
  } else {
    all(is.finite(x))
  }
  # Infinite values turn whole convolutions into NaN, which pools to 0.
  if (!finite) {
    stop(arg, " solo puede contener valores finitos.", call. = FALSE)
  }
  x
}
