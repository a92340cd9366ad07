# Layer: the module. Everything that shapes a call to the compiled routines
# lives here, and only here are they called (through RcppExports.R): the
# channel plans and prefix sums of multivariate transforms, one call per
# length, the central-part rule, and the convolutions the fit draws its
# biases from. The fit and the transform both go through channel_sums() and
# has_central(), so the two add channels in one order and pool the same
# positions, which is what makes the fit's biases and the transform's
# features comparable bit for bit.
#
# The module sees univariate series of one length, the rows of a matrix. A
# multivariate group's features are those of the sum of its channels (the
# convolution is linear), and a set of several lengths is transformed one
# length at a time.

# Each group of a module call is its own parallel region, whose start and
# join cost more than a small call's work (tens of microseconds when the
# machine is quiet, milliseconds when it is loaded): calls on fewer series
# points than min_parallel_values run on the calling thread, and others on
# at most one thread per rows_per_thread rows, since a thread with fewer
# rows than that is still waited for in every region. At 16,384 points
# every count was 1.3 to 2.1 times as fast as one thread; at 5,000 (10
# rows), eight threads were slower than one
# (bench/results/2026-12-17-breakeven.md). The features are the same.
min_parallel_values <- 16384
rows_per_thread <- 4L

# A series set: the cases as the module will see them, whatever form they
# came in. `x` is a double matrix (cases in rows) for univariate cases of one
# length, a double array [case, channel, time] for multivariate ones, or a
# list of cases (vectors, or channels x time matrices) when lengths may
# differ; `lengths` is NULL for the first two, and `length` NULL for lists.
# Every layer above reads and cuts series sets through these functions.
new_series <- function(x, channels, lengths = NULL) {
  len <- if (is.null(lengths)) dim(x)[length(dim(x))] else NULL
  structure(list(x = x, channels = channels, length = len, lengths = lengths),
            class = "velkor_series")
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

# Most channels a group sums.
max_group_channels <- 9L

# A kernel spans 8 * d + 1 points at dilation d, its centre tap 4 * d from
# either end. A central group pools the positions where every tap lies inside
# the series, 4 * d .. len - 4 * d - 1, which exist when len > 8 * d.
has_central <- function(len, dilation) {
  as.double(len) > 8 * as.double(dilation)
}

central_margin <- function(dilation) 4 * dilation

# The number of positions each feature of object pools in a series of len
# points: its feature is a count of those positions divided by this number,
# as the module divides it. A central group pools len - 8 * d positions, a
# padded one all len; a group with no central part pools none (its features
# stay 0, and 1 stands in so that a count of 0 divides to 0).
pooled_positions <- function(object, len) {
  central <- object$padding_flags == 1L
  pooled <- rep(as.double(len), length(central))
  margin <- central_margin(as.double(object$dilations[central]))
  pooled[central] <- len - 2 * margin
  pooled[pooled <= 0] <- 1
  rep.int(pooled, diff(object$bias_offsets))
}

# The largest dilation whose kernel still has a central part in len points.
max_central_dilation <- function(len) (len - 1L) %/% 8L

# Prefix sums of a group's channels: the j-th adds the j-th part to the
# (j-1)-th, left to right in increasing order of channel. This fixes every
# value's order of additions for the fit and the transform alike. The first
# `keep` sums of `sums`, made for the same leading parts, are reused.
channel_sums <- function(parts, sums = list(), keep = 0L) {
  sums <- sums[seq_len(keep)]
  for (j in seq_along(parts)[seq_along(parts) > keep]) {
    sums[[j]] <- if (j == 1L) parts[[1L]] else sums[[j - 1L]] + parts[[j]]
  }
  sums
}

# The convolution values a group pools for case i of the series set s: the
# convolution of the case (or of the sum of the group's channels of it),
# cut to its central part when central is TRUE.
group_convolution <- function(s, i, channels, kernel_id, dilation, central) {
  conv <- minirocket_get_convolutions_cpp(group_series(s, i, channels),
                                          kernel_id, dilation)
  if (central) {
    margin <- central_margin(dilation)
    conv[(margin + 1):(length(conv) - margin)]
  } else {
    conv
  }
}

# For each kernel of kernel_ids at one dilation, the convolution of the
# series series[[which[i]]] reduced at each position to the number of
# biases[[i]] (sorted) it exceeds: a time x kernel integer matrix, for a
# caller that pools the convolutions itself (the explanation of a score).
# The comparisons are the module's, strict, on the same values.
exceeded_biases <- function(series, which, kernel_ids, dilation, biases) {
  n <- length(series[[1L]])
  out <- vapply(seq_along(kernel_ids), function(i) {
    findInterval(minirocket_get_convolutions_cpp(series[[which[i]]],
                                                 kernel_ids[i], dilation),
                 biases[[i]], left.open = TRUE)
  }, integer(n))
  dim(out) <- c(n, length(kernel_ids))
  out
}

group_series <- function(s, i, channels) {
  if (is.null(channels)) {
    return(if (is.null(s$lengths)) s$x[i, ] else s$x[[i]])
  }
  parts <- if (is.null(s$lengths)) {
    lapply(channels, function(ch) s$x[i, ch, ])
  } else {
    lapply(channels, function(ch) s$x[[i]][ch, ])
  }
  sums <- channel_sums(parts)
  sums[[length(sums)]]
}

# Features of every case of the series set s, in one pass, without row
# names.
module_features <- function(object, s, n_threads) {
  object <- with_channel_plan(object)
  if (is.null(s$lengths)) {
    return(transform_length(object, s$x, n_threads))
  }
  by_length <- split(seq_along(s$lengths), s$lengths)
  if (length(by_length) == 1L) {
    return(transform_length(object, stack_cases(s$x, s$channels), n_threads))
  }
  out <- zero_features(length(s$x), object$num_features)
  for (rows in by_length) {
    out[rows, ] <- transform_length(object,
                                    stack_cases(s$x[rows], s$channels),
                                    n_threads)
  }
  out
}

# The channel plan of a multivariate transform, made once for all the blocks
# and lengths of a transform, and kept for the session's next calls on the
# same transform (see cached_channel_plan()).
with_channel_plan <- function(object) {
  if (!is.null(object$channels) && is.null(object$channel_plan)) {
    object$channel_plan <- cached_channel_plan(object)
  }
  object
}

# The plans of the last few transforms, with the group parameters each was
# made from: making one takes about 4 ms at 9,996 features, a quarter of
# transforming one series of three channels. A plan is reused only for
# parameters identical() to its own, so an edited transform gets its own.
.channel_plans <- new.env(parent = emptyenv())
kept_channel_plans <- 4L

cached_channel_plan <- function(object) {
  key <- object[c("kernel_ids", "dilations", "padding_flags", "bias_offsets",
                  "biases", "channels")]
  for (entry in .channel_plans$entries) {
    if (identical(entry$key, key)) {
      return(entry$plan)
    }
  }
  plan <- channel_plan(object)
  .channel_plans$entries <- c(list(list(key = key, plan = plan)),
                              utils::head(.channel_plans$entries,
                                          kept_channel_plans - 1L))
  plan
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

# One module call per distinct channel subset, on the sum of its channels,
# from the plan that with_channel_plan() attached. Subsets come in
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
    sums <- channel_sums(channels[ch], sums, keep)
    held <- ch
    out[, part$columns] <- minirocket_transform_cpp(
      sums[[length(ch)]], part$kernel_ids, part$dilations,
      part$padding_flags, part$bias_offsets, part$biases, n_threads)
  }
  out
}

# The transform restricted to the consecutive groups `groups`, as
# list(object, columns): columns are where its features sit among the whole
# transform's. A group's features depend only on its own kernel, dilation,
# channels and biases, so a slice gives the same bits as the whole.
group_slice <- function(object, groups) {
  last <- groups[length(groups)] + 1L
  first <- object$bias_offsets[groups[1L]]
  columns <- seq.int(first + 1L, object$bias_offsets[last])
  slice <- object
  slice$kernel_ids <- object$kernel_ids[groups]
  slice$dilations <- object$dilations[groups]
  slice$padding_flags <- object$padding_flags[groups]
  slice$bias_offsets <- object$bias_offsets[c(groups, last)] - first
  slice$biases <- object$biases[columns]
  slice$num_features <- length(columns)
  if (!is.null(object$channels)) {
    slice$channels <- object$channels[groups]
    # Made here rather than kept: slices would push the whole transforms'
    # plans out of the session's cache.
    slice$channel_plan <- channel_plan(slice)
  }
  list(object = slice, columns = columns)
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

call_threads <- function(n_threads, rows, len) {
  if (as.double(rows) * len < min_parallel_values) {
    return(1L)
  }
  as.integer(max(1L, min(n_threads, rows %/% rows_per_thread)))
}
