# Layer: the count codec of the streamed training. A feature is the number of
# positions of its group above its bias divided by the number of positions
# pooled, which depends only on the group and the series length, so each
# count fits in 1, 2 or 4 bytes and is turned back into the same double,
# bit for bit, by the same division. The sums of the counts give the
# features' moments exactly, in any order.

# Bytes per count: enough for the most positions any feature pools.
count_width <- function(object, s) {
  longest <- if (is.null(s$lengths)) s$length else max(s$lengths)
  most <- max(pooled_positions(object, longest))
  if (most <= 255) 1L else if (most <= 65535) 2L else 4L
}

# Per series length: the number of series, and for each feature the sum of
# the counts and of their squares, from the counts (one series per row).
# The counts are whole numbers below 2^26, so their sums and the sums of
# their squares (below 2^53) are exact in any order: the moments do not
# depend on how the series were cut into blocks, nor on where they ran.
count_sums <- function(counts, lengths) {
  by_length <- split(seq_along(lengths), lengths)
  one <- length(by_length) == 1L
  per_length <- function(power) {
    vapply(by_length, function(cols) {
      h <- if (one) counts else counts[cols, , drop = FALSE]
      colSums(if (power == 1) h else h * h)
    }, numeric(ncol(counts)), USE.NAMES = FALSE)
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
#
# A large result is made a part of its series at a time into a matrix that
# the module allocates with huge pages (zero_features()): decoded whole, it
# would be mapped afresh by the C library, above the size whose memory it
# reuses (bench/results/2026-12-17-stream-pages.md). The parts stay below
# that size, so their memory is reused. The minibatches never decode their
# counts whole (count_parts()).
decode_counts <- function(counts, width, pooled) {
  n <- ncol(counts)
  p <- nrow(counts) %/% width
  per_part <- max(1L, floor(decode_part_bytes / (8 * max(1, p))))
  if (as.double(n) * p * 8 <= decode_whole_bytes || n <= per_part) {
    return(count_integers(counts, width) / pooled)
  }
  out <- zero_features(p, n)
  for (cols in split(seq_len(n), ceiling(seq_len(n) / per_part))) {
    out[, cols] <- count_integers(counts[, cols, drop = FALSE], width) /
      if (is.matrix(pooled)) pooled[, cols, drop = FALSE] else pooled
  }
  out
}

# Features decoded whole up to 4 MB; beyond, in parts of 8 MB.
decode_whole_bytes <- 2^22
decode_part_bytes <- 2^23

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

