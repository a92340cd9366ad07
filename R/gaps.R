# Layer: the input forms, the part that deals with missing values. The
# series forms take them on the user's choice only: refused by default, with
# the first one located, or filled by linear interpolation within their own
# series and channel. A fitted transform remembers the choice, so that new
# data meet the same rule as the training data.

check_missing <- function(missing_values) {
  check_choice(missing_values, c("refuse", "interpolate"), "missing_values")
}

# The choice a fitted transform was made with.
missing_rule <- function(object) {
  if (identical(object$missing_values, "interpolate")) "interpolate"
  else "refuse"
}

# x (a numeric matrix with series in rows, an array [case, channel, time]
# or a list of cases) with its NA and NaN refused or filled. Values are
# touched only in the series that have a gap, so that data without one come
# back as they were, bit for bit.
handle_missing <- function(x, arg, missing_values) {
  at <- first_missing(x)
  if (missing_values == "refuse") {
    signal_error(gettextf("%s cannot contain NA values: the first is in %s, position %d. To fill each gap by linear interpolation within its series, fit with missing_values = \"interpolate\".",
                          arg, where_text(at), at$position,
                          domain = "R-velkor"),
                 "values")
  }
  if (is.list(x)) {
    for (i in seq_along(x)) {
      if (anyNA(x[[i]])) {
        x[[i]] <- fill_rows(x[[i]], arg, case = i)
      }
    }
    return(x)
  }
  if (length(dim(x)) == 3L) {
    for (i in which(rowSums(is.na(x)) > 0)) {
      x[i, , ] <- fill_rows(matrix(x[i, , ], dim(x)[2L]), arg, case = i,
                            channels = TRUE)
    }
    return(x)
  }
  rows <- which(rowSums(is.na(x)) > 0)
  x[rows, ] <- fill_rows(x[rows, , drop = FALSE], arg, case = rows,
                         channels = FALSE)
  x
}

# Fills the gaps of every row of m, a series each (a vector is one series):
# linear interpolation between the nearest observed points, the value of
# the nearest one at either end. `case` gives the case of each row (or of
# all rows), for the refusal of a series with nothing observed.
fill_rows <- function(m, arg, case, channels = is.matrix(m) && nrow(m) > 1L) {
  vector <- !is.matrix(m)
  if (vector) m <- matrix(m, 1L)
  for (r in seq_len(nrow(m))) {
    v <- m[r, ]
    gap <- is.na(v)
    if (!any(gap)) next
    seen <- which(!gap)
    if (!length(seen)) {
      at <- list(case = case[min(r, length(case))],
                 channel = if (channels) r)
      signal_error(gettextf("%s has no observed value in %s: there is nothing to interpolate between.",
                            arg, where_text(at), domain = "R-velkor"), "values")
    }
    v[gap] <- if (length(seen) == 1L) v[seen]
              else stats::approx(seen, v[seen], xout = which(gap),
                                 rule = 2)$y
    m[r, ] <- v
  }
  if (vector) drop(m) else m
}

# The first missing value of x (or the first value for which bad() is
# TRUE): its case, channel (NULL when x is univariate) and position, cases
# first, then channels, then time.
first_missing <- function(x, bad = is.na) {
  if (is.list(x)) {
    i <- which(vapply(x, function(case) any(bad(case)), logical(1)))[1L]
    at <- first_missing(if (is.matrix(x[[i]])) {
      array(x[[i]], c(1L, dim(x[[i]])))
    } else {
      matrix(x[[i]], 1L)
    }, bad)
    at$case <- i
    return(at)
  }
  if (length(dim(x)) == 3L) {
    i <- which(rowSums(bad(x)) > 0)[1L]
    gaps <- bad(matrix(x[i, , ], dim(x)[2L]))
    channel <- which(rowSums(gaps) > 0)[1L]
    return(list(case = i, channel = channel,
                position = which(gaps[channel, ])[1L]))
  }
  i <- which(rowSums(bad(x)) > 0)[1L]
  list(case = i, channel = NULL, position = which(bad(x[i, ]))[1L])
}

where_text <- function(at) {
  if (is.null(at$channel)) gettextf("case %d", at$case, domain = "R-velkor")
  else gettextf("case %d (channel %d)", at$case, at$channel,
                domain = "R-velkor")
}
