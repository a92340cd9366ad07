# Layer: blocks of rows, for training sets whose features do not fit in
# memory. The training features are made block by block, where blocks go
# (threads or future workers), and come back as counts: a feature is the
# number of positions of its group above its bias divided by the number of
# positions pooled, which depends only on the group and the series length,
# so each count fits in 1, 2 or 4 bytes and is turned back into the same
# double, bit for bit, by the same division. The first pass gathers the
# features' means and variances and, when the budget allows, keeps the
# counts in a cache (one series per column); later passes read the cache, or
# make the features again.

# A source of the features of the series set s: a list with
#   * moments: the mean and standard deviation of each feature over all the
#     series, as feature_moments() gives them (to rounding);
#   * features_of(rows): the features of the cases rows, one per column;
#   * cached: whether the counts are held (else features_of() transforms);
#   * width: bytes per count.
# The first pass reads every case once; its blocks report progress.
# cache_bytes is the most the cache may take.
stream_source <- function(object, s, n_threads = NULL, parallel = NULL,
                          cache_bytes = Inf) {
  object <- with_channel_plan(object)
  parallel <- resolve_parallel(parallel)
  n_threads <- handed_threads(n_threads, parallel == "future")
  n <- n_cases(s)
  p <- object$num_features
  width <- count_width(object, s)
  cached <- as.double(n) * p * width <= cache_bytes
  cache <- if (cached) matrix(raw(0), p * width, n)
  # The moments are taken about the first series' features, so that the
  # sums of squares do not lose a feature's small spread to its mean.
  reference <- module_features(object, subset_cases(s, 1L),
                               resolve_threads(n_threads))[1L, ]
  sums <- NULL
  # Assigned into the closure's own variable, the cache is filled in place.
  store <- function(rows, value) {
    if (cached) {
      cache[, rows] <<- value$counts
    }
    sums <<- add_sums(sums, value$sums)
  }
  run_counts(object, s, seq_len(n), n_threads, parallel, width,
             store = store, moments = TRUE)
  moments <- sums_moments(sums, object, reference)
  features_of <- function(rows) {
    if (cached) {
      return(decode_counts(cache[, rows, drop = FALSE], width,
                           pooled_denominators(object, s, rows)))
    }
    out <- matrix(raw(0), p * width, length(rows))
    run_counts(object, s, rows, n_threads, parallel, width,
               store = function(r, value) out[, r] <<- value$counts,
               progress = FALSE)
    decode_counts(out, width, pooled_denominators(object, s, rows))
  }
  list(moments = moments[c("center", "scale")], features_of = features_of,
       cached = cached, width = width)
}

# Bytes per count: enough for the most positions any feature pools.
count_width <- function(object, s) {
  longest <- if (is.null(s$lengths)) s$length else max(s$lengths)
  most <- max(pooled_positions(object, longest))
  if (most <= 255) 1L else if (most <= 65535) 2L else 4L
}

# The counts of the cases rows of s, in blocks sized as map_blocks() sizes
# them but with at most stream_block_bytes of features, since a block's
# features are copied a few times over on their way to counts; handed to
# store(positions in rows, list(counts, moments)) in order.
run_counts <- function(object, s, rows, n_threads, parallel, width, store,
                       moments = FALSE, progress = TRUE) {
  per_block <- min(size_blocks(parallel, length(rows), mean_length(s),
                               object$num_features, n_threads),
                   max(block_min_rows, floor(stream_block_bytes /
                                               (8 * object$num_features))))
  blocks <- unname(split(seq_along(rows),
                         ceiling(seq_along(rows) / per_block)))
  work_args <- list(object = object, n_threads = n_threads, width = width,
                    moments = moments)
  run_blocks(blocks, take = function(b) subset_cases(s, rows[b]),
             work = count_block, work_args = work_args, store = store,
             parallel = parallel, progress = progress)
}

# The work of one block: its features as counts, one series per column of
# raw bytes (width bytes per count), and when asked the sums of
# count_sums(). The features are turned into counts a slice of rows at a
# time, so that the copies on the way stay small beside the block's
# features.
count_block <- function(part, object, n_threads, width, moments = FALSE) {
  features <- module_features(object, part, resolve_threads(n_threads))
  n <- nrow(features)
  lengths <- if (is.null(part$lengths)) rep(part$length, n) else part$lengths
  bytes <- matrix(raw(0), ncol(features) * width, n)
  sums <- NULL
  slice <- max(1L, floor(2^24 / ncol(features)))
  for (rows in split(seq_len(n), ceiling(seq_len(n) / slice))) {
    f <- features[rows, , drop = FALSE]
    pooled <- pooled_denominators(object, subset_cases(part, rows))
    counts <- round(transpose_rows(f) * pooled)
    bytes[, rows] <- if (width == 1L) {
      as.raw(counts)
    } else {
      writeBin(as.integer(counts), raw(), size = width)
    }
    if (moments) {
      sums <- add_sums(sums, count_sums(f, lengths[rows], object))
    }
  }
  list(counts = bytes, sums = sums)
}

# Per series length: the number of series, and for each feature the sum of
# the counts and of their squares, from the features (one series per row):
# a feature times the positions it pools is its count, and the sums of
# either, added in long double by colSums(), are within far less than 1/2
# of a whole number, which round() then gives exactly (counts below 2^26,
# their sums below 2^53). Whole numbers add exactly in any order, so the
# moments do not depend on how the series were cut into blocks, nor on
# where they ran.
count_sums <- function(features, lengths, object) {
  by_length <- split(seq_along(lengths), lengths)
  one <- length(by_length) == 1L
  per_length <- function(power) {
    vapply(names(by_length), function(len) {
      f <- if (one) features else features[by_length[[len]], , drop = FALSE]
      d <- pooled_positions(object, as.integer(len))
      round(colSums(if (power == 1) f else f^power) * d^power)
    }, numeric(ncol(features)), USE.NAMES = FALSE)
  }
  list(lengths = as.integer(names(by_length)),
       n = lengths(by_length, use.names = FALSE),
       s1 = per_length(1), s2 = per_length(2))
}

# Two count_sums() added, length by length.
add_sums <- function(a, b) {
  if (is.null(a)) {
    return(b)
  }
  lengths <- sort(union(a$lengths, b$lengths))
  pad <- function(x, field) {
    out <- matrix(0, nrow(a$s1), length(lengths))
    out[, match(x$lengths, lengths)] <- x[[field]]
    out
  }
  count <- function(x) {
    out <- numeric(length(lengths))
    out[match(x$lengths, lengths)] <- x$n
    out
  }
  list(lengths = lengths, n = count(a) + count(b),
       s1 = pad(a, "s1") + pad(b, "s1"), s2 = pad(a, "s2") + pad(b, "s2"))
}

# The mean and standard deviation of every feature from count_sums() of all
# the series. At each length the counts are over d pooled positions; taken
# as differences from the reference series' count c there, their sums are
# s1 - n c and s2 - 2 c s1 + n c^2, still exact, so the length's mean is
# (c + s1' / n) / d and its sum of squared deviations (s2' - s1'^2 / n) / d^2
# with no large sums cancelling; the lengths are then combined in increasing
# order (Chan, Golub and LeVeque's update). A constant feature gets scale 1,
# as feature_moments() gives it: told exactly, since at each length every
# count equals c (s2' is 0) and these counts give one value at every length.
sums_moments <- function(sums, object, reference) {
  reference <- unname(reference)
  p <- nrow(sums$s1)
  n <- 0
  center <- numeric(p)
  m2 <- numeric(p)
  constant <- rep(TRUE, p)
  value <- NULL
  for (j in seq_along(sums$lengths)) {
    d <- pooled_positions(object, sums$lengths[j])
    shift <- round(reference * d)
    n_j <- sums$n[j]
    s1 <- sums$s1[, j] - n_j * shift
    s2 <- sums$s2[, j] - 2 * shift * sums$s1[, j] + n_j * shift^2
    center_j <- (shift + s1 / n_j) / d
    m2_j <- pmax(0, s2 - s1^2 / n_j) / d^2
    total <- n + n_j
    delta <- center_j - center
    center <- center + delta * (n_j / total)
    m2 <- m2 + m2_j + delta^2 * (n * n_j / total)
    n <- total
    if (is.null(value)) value <- shift / d
    constant <- constant & s2 == 0 & shift / d == value
  }
  scale <- sqrt(m2 / max(1, n - 1))
  scale[constant | scale == 0] <- 1
  list(center = center, scale = scale)
}

# Features from counts (one series per column of raw bytes, width bytes
# each): the count divided by the positions pooled (pooled_denominators()),
# as the module divides, so the same double.
decode_counts <- function(counts, width, pooled) {
  h <- if (width == 1L) {
    as.integer(counts)
  } else {
    readBin(as.vector(counts), "integer", n = length(counts) %/% width,
            size = width, signed = width > 2L)
  }
  dim(h) <- c(nrow(counts) %/% width, ncol(counts))
  h / pooled
}

# The positions pooled by each feature of the cases rows of s (all by
# default): a vector when they share one length, else a matrix with one case
# per column.
pooled_denominators <- function(object, s, rows = NULL) {
  if (is.null(s$lengths)) {
    return(pooled_positions(object, s$length))
  }
  lengths <- if (is.null(rows)) s$lengths else s$lengths[rows]
  distinct <- sort(unique(lengths))
  by_length <- vapply(distinct, function(len) pooled_positions(object, len),
                      numeric(object$num_features))
  by_length[, match(lengths, distinct), drop = FALSE]
}

# Features of one block of counts, at most: 512 MB, which a block holds about
# three times on its way to counts. Smaller blocks were slower on a loaded
# machine (bench/models.R), each group's parallel region waiting on threads
# that the others' work had preempted.
stream_block_bytes <- 2^29
