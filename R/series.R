# The one layer between the forms users pass and the module's calls. Every
# exported function turns its input into a series set with as_series(), and
# every feature matrix is made by transform_cases() on a series set, so a new
# input form is added here and nowhere else.
#
# The module sees univariate series of one length, the rows of a matrix. A
# multivariate group's features are those of the sum of its channels (the
# convolution is linear), and a set of several lengths is transformed one
# length at a time.

# A series set: the cases as the module will see them, whatever form they
# came in. `x` is a double matrix (cases in rows) for univariate cases of one
# length, a double array [case, channel, time] for multivariate ones, or a
# list of cases (vectors, or channels x time matrices) when lengths may
# differ; `lengths` is NULL for the first two, and `length` NULL for lists.
as_series <- function(x, arg = "x") {
  if (stats::is.ts(x)) {
    x <- ts_cases(x)
  }
  if (is.list(x) && !is.data.frame(x)) {
    return(series_list(x, arg))
  }
  if (is.array(x) && length(dim(x)) == 3L) {
    return(series_array(x, arg))
  }
  if (is.numeric(x) && length(dim(x)) <= 1L) {
    x <- matrix(x, nrow = 1L)
  }
  new_series(as_series_matrix(x, arg), 1L)
}

new_series <- function(x, channels, lengths = NULL) {
  len <- if (is.null(lengths)) dim(x)[length(dim(x))] else NULL
  structure(list(x = x, channels = channels, length = len, lengths = lengths),
            class = "velkor_series")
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

series_array <- function(x, arg) {
  if (!is.numeric(x)) {
    stop_form(arg)
  }
  d <- dim(x)
  check_shape(d[1L], d[3L], arg)
  if (d[2L] < 1L) {
    stop(arg, " debe tener al menos un canal.", call. = FALSE)
  }
  check_values(x, arg)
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
series_list <- function(x, arg) {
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
  check_values(x, arg)
  channels <- rows[1L]
  x[] <- lapply(x, function(case) {
    if (channels == 1L) case <- as.vector(case)
    if (!is.double(case)) storage.mode(case) <- "double"
    case
  })
  new_series(x, channels, lengths)
}

n_cases <- function(s) {
  if (is.null(s$lengths)) dim(s$x)[1L] else length(s$x)
}

case_names <- function(s) {
  if (is.null(s$lengths)) dimnames(s$x)[[1L]] else names(s$x)
}

# Mean number of points of a case, for sizing blocks of rows.
mean_length <- function(s) {
  if (is.null(s$lengths)) s$length else mean(s$lengths)
}

subset_cases <- function(s, rows) {
  if (!is.null(s$lengths)) {
    s$x <- s$x[rows]
    s$lengths <- s$lengths[rows]
  } else if (s$channels == 1L) {
    s$x <- s$x[rows, , drop = FALSE]
  } else {
    s$x <- s$x[rows, , , drop = FALSE]
  }
  s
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

# Features of every case of s, in one pass (no blocks), row names kept.
transform_cases <- function(object, s, n_threads) {
  object <- with_channel_plan(object)
  if (is.null(s$lengths)) {
    out <- transform_length(object, s$x, n_threads)
  } else {
    by_length <- split(seq_along(s$lengths), s$lengths)
    if (length(by_length) == 1L) {
      out <- transform_length(object, stack_cases(s$x, s$channels),
                              n_threads)
    } else {
      out <- zero_features(length(s$x), object$num_features)
      for (rows in by_length) {
        out[rows, ] <- transform_length(object,
                                        stack_cases(s$x[rows], s$channels),
                                        n_threads)
      }
    }
  }
  rownames(out) <- case_names(s)
  out
}

# The channel plan of a multivariate transform, made once for all the blocks
# and lengths of a transform.
with_channel_plan <- function(object) {
  if (!is.null(object$channels) && is.null(object$channel_plan)) {
    object$channel_plan <- channel_plan(object)
  }
  object
}

# Cases of one length as the equal-length form: a matrix, or for several
# channels the list of per-channel matrices that transform_channels() takes.
stack_cases <- function(cases, channels) {
  n <- length(cases)
  values <- unlist(cases, use.names = FALSE)
  len <- length(values) %/% (n * channels)
  if (channels == 1L) {
    return(matrix(values, n, len, byrow = TRUE))
  }
  dim(values) <- c(channels, len, n)
  lapply(seq_len(channels), function(ch) t(matrix(values[ch, , ], len, n)))
}

# Features of equal-length cases: x is a matrix (univariate), a 3-D array or
# a list of per-channel matrices.
transform_length <- function(object, x, n_threads) {
  d <- if (is.list(x)) dim(x[[1L]]) else dim(x)[c(1L, length(dim(x)))]
  n_threads <- call_threads(n_threads, d[1L], d[2L])
  if (is.matrix(x)) {
    return(minirocket_transform_cpp(x, object$kernel_ids, object$dilations,
                                    object$padding_flags, object$bias_offsets,
                                    object$biases, n_threads))
  }
  if (is.array(x)) {
    # One contiguous matrix per channel, made once for all the sums.
    d <- dim(x)
    x <- lapply(seq_len(d[2L]), function(ch) matrix(x[, ch, ], d[1L], d[3L]))
  }
  transform_channels(object, x, n_threads)
}

# Each group of a module call is its own parallel region, whose start and
# join cost more than a small call's work (tens of microseconds when the
# machine is quiet, milliseconds when it is loaded): calls on fewer values
# than this run on the calling thread. The features are the same.
min_parallel_values <- 32768

call_threads <- function(n_threads, rows, len) {
  if (as.double(rows) * len < min_parallel_values) 1L else n_threads
}

# One module call per distinct channel subset, on the sum of its channels,
# from the plan that transform_cases() attached. Subsets come in
# lexicographic order, so a subset reuses the partial sums of the prefix it
# shares with the one before; only those partial sums (at most one per
# channel of a subset) are held at a time.
transform_channels <- function(object, channels, n_threads) {
  out <- zero_features(nrow(channels[[1L]]), object$num_features)
  sums <- list()
  held <- integer()
  for (part in object$channel_plan) {
    ch <- part$channels
    shared <- seq_len(min(length(held), length(ch)))
    keep <- sum(cumprod(held[shared] == ch[shared]))
    sums <- sums[seq_len(keep)]
    for (j in seq_along(ch)[seq_along(ch) > keep]) {
      sums[[j]] <- if (j == 1L) {
        channels[[ch[1L]]]
      } else {
        sums[[j - 1L]] + channels[[ch[j]]]
      }
    }
    held <- ch
    out[, part$columns] <- minirocket_transform_cpp(
      sums[[length(ch)]], part$kernel_ids, part$dilations,
      part$padding_flags, part$bias_offsets, part$biases, n_threads)
  }
  out
}

# An n x f matrix of zeros, made by the module with no groups: the module
# asks for huge pages for its result, where matrix(0, n, f) faults it in
# 4 KB at a time, slowly on a virtual machine.
zero_features <- function(n, f) {
  minirocket_transform_cpp(matrix(0, n, 0L), integer(), integer(), integer(),
                           f, double(), 1L)
}

# The groups of each distinct channel subset, with their feature columns and
# the bias offsets of a transform made of those groups alone.
channel_plan <- function(object) {
  key <- vapply(object$channels, paste, character(1), collapse = " ")
  first <- which(!duplicated(key))
  # Lexicographic order of the subsets, a prefix before its extensions.
  padded <- vapply(object$channels[first], function(ch) {
    c(ch, integer(max_group_channels - length(ch)))
  }, integer(max_group_channels))
  subsets <- key[first][do.call(order, as.data.frame(t(padded)))]
  groups <- split(seq_along(key), factor(key, levels = subsets))
  counts <- diff(object$bias_offsets)
  lapply(unname(groups), function(g) {
    n <- counts[g]
    columns <- rep.int(object$bias_offsets[g], n) + sequence(n)
    list(channels = object$channels[[g[1L]]], columns = columns,
         kernel_ids = object$kernel_ids[g], dilations = object$dilations[g],
         padding_flags = object$padding_flags[g],
         bias_offsets = c(0L, cumsum(n)), biases = object$biases[columns])
  })
}
