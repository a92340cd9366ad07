# Layer: the API. Long data, one row per case and time point, as most series
# arrive from databases and sensors, made into the forms the models take.
# Each case is sorted by its own time: reshaping unsorted rows by hand
# (pivot_wider(), split()) silently reads the points in the rows' order.

#' Series from long data
#'
#' Turns a data frame with one row per case and time point (and channel)
#' into series in the forms the models take: each case's values sorted by
#' time, one label per case, and the cases' ids.
#'
#' Reshaping long data by hand is a common source of silently wrong
#' series: `tidyr::pivot_wider()` orders the new columns by their first
#' appearance in the rows, not by time, and `split(value, id)` keeps the
#' rows' order. `series_from_long()` sorts each case by `time` whatever the
#' order of the rows.
#'
#' @section Time points:
#' The time points of all cases make one grid: the distinct times, and, for
#' numeric, `Date` or date-time times spaced by multiples of one step, the
#' times of that step in between. A time point of the grid that a case
#' lacks between its first and its last time is a missing value (`NA`),
#' never closed up, so that a gap is refused by the models or filled with
#' `missing_values = "interpolate"` (see [minirocket_fit()]). Cases that
#' all span the same times are series of one length; otherwise each case is
#' a series of its own length, from its first to its last time. Times may
#' be numbers, `Date`s, date-times, a factor (in the order of its levels)
#' or strings that are numbers or one stem followed by numbers (`"t1"`,
#' `"t2"`, ..., read in the order of the numbers). Two rows for the same
#' case and time (and channel) are refused, naming one.
#'
#' @param data A data frame (or a tibble, or a `tsibble` from the tsibble
#'   package, whose key gives the cases and whose index gives the time).
#' @param id,time,value,channel,label Columns of `data`, as strings or bare
#'   names: `id` the case of each row, `time` its time point, `value` its
#'   value (numeric), `channel` (optional) its channel, for series of
#'   several channels, and `label` (optional) the class or target of its
#'   case, the same on every row of a case. For a `tsibble`, `id` and `time`
#'   default to its key (several key columns together make the case) and
#'   its index.
#' @return A list with
#'   * `x`: the series, one per case in the order of `id`: a matrix (one
#'     row per case) for one channel and one length, a list of numeric
#'     vectors for several lengths, and with `channel` an array
#'     `[case, channel, time]` or a list of channel x time matrices; rows,
#'     elements and cases are named by the ids, channels by their values;
#'   * `y` (with `label`): the label of each case, of the column's type;
#'   * `id`: the ids, one per case, in order of first appearance;
#'   * `time`: the grid of time points, for series of one length.
#' @seealso [velkor-input-forms] for the forms of `x`.
#' @examples
#' # Two cases of five points, the rows shuffled.
#' long <- data.frame(case = rep(c("a", "b"), each = 5), t = c(1:5, 1:5),
#'                    v = c(1, 2, 3, 2, 1, 5, 4, 3, 4, 5),
#'                    class = rep(c("peak", "dip"), each = 5))
#' long <- long[c(7, 2, 9, 1, 5, 10, 3, 4, 8, 6), ]
#' s <- series_from_long(long, "case", "t", "v", label = "class")
#' s$x
#' s$y
#'
#' # Bare names work as well; a missing time point becomes NA.
#' series_from_long(long[-3, ], case, t, v)$x
#' @export
series_from_long <- function(data, id, time, value, channel = NULL,
                             label = NULL) {
  tsibble_cols <- tsibble_columns(data)
  id <- column_arg(substitute(id), data, "id", parent.frame(),
                   tsibble_cols$id, missing(id))
  time <- column_arg(substitute(time), data, "time", parent.frame(),
                     tsibble_cols$time, missing(time))
  value <- column_arg(substitute(value), data, "value", parent.frame())
  channel <- column_arg(substitute(channel), data, "channel", parent.frame(),
                        optional = TRUE)
  label <- column_arg(substitute(label), data, "label", parent.frame(),
                      optional = TRUE)
  if (length(id) > 1L) {
    # Several key columns of a tsibble: a case is one combination of them,
    # the channel's column left out.
    id <- setdiff(id, channel)
  }
  data <- as.data.frame(data)
  if (nrow(data) < 1L) {
    signal_error(gettext("data must have at least one row.", domain = "R-velkor"),
                 "input")
  }
  values <- data[[value]]
  if (!is.numeric(values)) {
    signal_error(gettextf("The column value (\"%s\") must be numeric, not %s.",
                          value, column_type(values),
                          domain = "R-velkor"), "input")
  }
  ids <- if (length(id) == 1L) data[[id]]
         else do.call(paste, c(unname(as.list(data[id])), sep = " / "))
  case_ids <- unique(ids)
  case <- match(ids, case_ids)
  tc <- time_codes(data[[time]], time)
  slots <- time_slots(tc)
  ch <- if (!is.null(channel)) channel_codes(data[[channel]])
  ch_index <- if (is.null(ch)) rep.int(1L, length(case)) else ch$index
  n_channels <- if (is.null(ch)) 1L else length(ch$levels)
  slot <- slots$slot
  check_duplicates(case, ch_index, slot, case_ids, ch, data[[time]])
  y <- if (!is.null(label)) case_labels(data[[label]], case, case_ids, label)
  # Each case spans its own first to last point of the grid.
  first <- as.integer(tapply(slot, case, min))
  last <- as.integer(tapply(slot, case, max))
  one_length <- all(first == first[1L]) && all(last == last[1L])
  out <- if (one_length) {
    grid_series(values, case, ch_index, slot - first[1L] + 1L,
                length(case_ids), n_channels, last[1L] - first[1L] + 1L)
  } else {
    lapply(seq_along(case_ids), function(k) {
      rows <- which(case == k)
      len <- last[k] - first[k] + 1L
      m <- matrix(NA_real_, n_channels, len)
      m[cbind(ch_index[rows], slot[rows] - first[k] + 1L)] <- values[rows]
      check_channels_present(m, k, case_ids, ch)
      if (n_channels == 1L) as.vector(m)
      else `rownames<-`(m, ch$levels)
    })
  }
  if (one_length) {
    if (n_channels == 1L) {
      dim(out) <- dim(out)[-2L]
      rownames(out) <- as.character(case_ids)
    } else {
      dimnames(out) <- list(as.character(case_ids), ch$levels, NULL)
    }
    for (k in seq_along(case_ids)) {
      check_channels_present(
        if (n_channels == 1L) out[k, , drop = FALSE] else out[k, , ],
        k, case_ids, ch)
    }
  } else {
    names(out) <- as.character(case_ids)
  }
  result <- list(x = out)
  if (!is.null(label)) result$y <- y
  result$id <- case_ids
  if (one_length) {
    result$time <- time_values(data[[time]], tc, slots$grid[first[1L]:last[1L]])
  }
  result
}

# A column named by an argument: a string, or a bare name of a column of
# data, or (tsibble) the default when the argument is missing. Optional
# arguments may be NULL. A name that is not a column of data is refused
# with the columns data has.
column_arg <- function(expr, data, arg, env, default = NULL,
                       missing = FALSE, optional = FALSE) {
  if (missing && !is.null(default)) {
    return(default)
  }
  if (missing) {
    signal_error(gettextf("%s must name a column of data.", arg,
                          domain = "R-velkor"), "argument")
  }
  name <- if (is.symbol(expr) && as.character(expr) %in% names(data)) {
    as.character(expr)
  } else {
    # A bare name that is no column, nor a variable holding one, is taken
    # as the column meant, and refused below with the columns there are.
    tryCatch(eval(expr, env), error = function(e) {
      if (is.symbol(expr)) as.character(expr) else stop(e)
    })
  }
  if (optional && is.null(name)) {
    return(NULL)
  }
  if (!is.character(name) || length(name) != 1L || is.na(name)) {
    signal_error(gettextf("%s must name a column of data, as a string or a bare name.",
                          arg, domain = "R-velkor"), "argument")
  }
  if (!name %in% names(data)) {
    signal_error(gettextf("%s names \"%s\", which is not a column of data (its columns: %s).",
                          arg, name, list_some(names(data)),
                          domain = "R-velkor"),
                 "argument")
  }
  name
}

# The key and index of a tsibble, the defaults of id and time; none for
# other data.
tsibble_columns <- function(data) {
  if (!inherits(data, "tbl_ts") ||
      !requireNamespace("tsibble", quietly = TRUE)) {
    return(list())
  }
  list(id = tsibble::key_vars(data), time = tsibble::index_var(data))
}

# The type of a column as a user knows it, for messages.
column_type <- function(v) {
  if (is.factor(v)) "factor" else class(v)[1L]
}

# Times as numbers that sort as the times do: numbers, dates and
# date-times as they are, a factor by its levels, strings that are numbers
# or one stem followed by numbers by those numbers.
time_codes <- function(v, col) {
  if (anyNA(v)) {
    signal_error(gettextf("The column time (\"%s\") has missing values: every row needs its time point.",
                          col, domain = "R-velkor"), "values")
  }
  if (is.factor(v)) {
    return(as.double(as.integer(v)))
  }
  if (is.numeric(v) || inherits(v, "Date")) {
    return(as.double(unclass(v)))
  }
  if (inherits(v, "POSIXt")) {
    return(as.double(as.POSIXct(v)))
  }
  if (inherits(v, "difftime")) {
    return(as.double(v, units = "secs"))
  }
  if (is.character(v)) {
    numbers <- name_numbers(unique(v))
    if (!is.null(numbers)) {
      return(numbers[match(v, unique(v))])
    }
  }
  signal_error(gettextf("The column time (\"%s\") must hold numbers, dates, date-times, a factor or strings that end in numbers (\"t1\", \"t2\", ...), not %s.",
                        col, column_type(v), domain = "R-velkor"), "input")
}

# The grid of time points and the place of each time on it: the distinct
# times, with the times in between when they are all spaced by multiples of
# one step (and filling them does not more than double the grid). Places
# on a stepped grid are counted in steps, so that times such as 0.1, 0.2,
# 0.3 find their place whatever their rounding.
time_slots <- function(codes) {
  grid <- sort(unique(codes))
  slot <- match(codes, grid)
  if (length(grid) < 3L) {
    return(list(grid = grid, slot = slot))
  }
  d <- diff(grid)
  step <- min(d)
  k <- d / step
  if (all(abs(k - round(k)) < 1e-8 * k) &&
      sum(round(k)) + 1 <= 2 * length(grid)) {
    slot <- c(1, 1 + cumsum(round(k)))[slot]
    grid <- grid[1L] + step * seq(0, sum(round(k)))
  }
  list(grid = grid, slot = as.integer(slot))
}

# The grid's times in the type of the time column.
time_values <- function(v, codes, grid) {
  if (is.character(v) || is.factor(v)) {
    return(v[match(grid, codes)])
  }
  if (inherits(v, "Date")) return(as.Date(grid, origin = "1970-01-01"))
  if (inherits(v, "POSIXt")) {
    return(as.POSIXct(grid, origin = "1970-01-01", tz = attr(v, "tzone")))
  }
  if (inherits(v, "difftime")) return(as.difftime(grid, units = "secs"))
  if (is.integer(v) && all(grid == round(grid))) as.integer(grid) else grid
}

# Channels sorted (a factor's in the order of its levels), so that the
# training and new data give their channels in the same order.
channel_codes <- function(v) {
  levels <- if (is.factor(v)) levels(droplevels(v)) else sort(unique(v))
  levels <- as.character(levels)
  list(index = match(as.character(v), levels), levels = levels)
}

# Two rows for one case, time and channel: one is named.
check_duplicates <- function(case, ch_index, slot, case_ids, ch, times) {
  key <- paste(case, ch_index, slot)
  dup <- anyDuplicated(key)
  if (dup == 0L) {
    return(invisible())
  }
  at <- if (is.null(ch)) {
    gettextf("case \"%s\" at time %s", case_ids[case[dup]],
             format(times[dup]), domain = "R-velkor")
  } else {
    gettextf("case \"%s\", channel \"%s\" at time %s", case_ids[case[dup]],
             ch$levels[ch_index[dup]], format(times[dup]),
             domain = "R-velkor")
  }
  signal_error(gettextf("data has two rows for %s: each case has one value per time point (and channel).",
                        at, domain = "R-velkor"), "input")
}

# A channel with no value at all in a case: the case is not a series of
# every channel.
check_channels_present <- function(m, k, case_ids, ch) {
  if (is.null(ch)) {
    return(invisible())
  }
  empty <- which(rowSums(!is.na(m)) == 0L)
  if (length(empty)) {
    signal_error(gettextf("Case \"%s\" has no values for channel \"%s\": every case needs every channel.",
                          case_ids[k], ch$levels[empty[1L]],
                          domain = "R-velkor"),
                 "input")
  }
}

# Series of one grid: an array [case, channel, time] with NA where a case
# lacks a point.
grid_series <- function(values, case, ch_index, pos, n, channels, len) {
  out <- array(NA_real_, c(n, channels, len))
  out[cbind(case, ch_index, pos)] <- as.double(values)
  out
}

# One label per case: a case whose rows disagree is refused, naming it.
case_labels <- function(labels, case, case_ids, col) {
  first <- match(seq_along(case_ids), case)
  y <- labels[first]
  differ <- which(as.character(labels) != as.character(y[case]) |
                    is.na(labels) != is.na(y[case]))
  if (length(differ)) {
    i <- differ[1L]
    signal_error(gettextf("The column label (\"%s\") takes two values in case \"%s\" (\"%s\" and \"%s\"): each case has one label.",
                          col, case_ids[case[i]], format(y[case[i]]),
                          format(labels[i]), domain = "R-velkor"), "values")
  }
  y
}
