# Layer: the count codec of the streamed training. A feature is the number of
# positions of its group above its bias divided by the number of positions
# pooled, which depends only on the group and the series length, so each
# count fits in 1, 2 or 4 bytes and is turned back into the same double,
# bit for bit, by the same division. The sums of the counts give the
# features' moments exactly, in any order.
#
# The streamed data's line: the first pass (first-pass.R) makes each
# block's features and encodes them here (count_scale(), count_bytes()),
# with their sums (count_sums()); the cache (cache.R) keeps the bytes; the
# epochs (stream-fit.R) read them back and decode them here, whole
# (decode_counts()) or a block at a time inside the minibatches' products
# (count_scores(), count_parts()). Every encode and decode is in this file.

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

# The counts of raw bytes (width bytes each, one series per column) as an
# integer matrix: the first step of decode_counts(), the only way back from
# bytes.
count_integers <- function(counts, width) {
  h <- if (width == 1L) {
    as.integer(counts)
  } else {
    readBin(as.vector(counts), "integer", n = length(counts) %/% width,
            size = width, signed = width > 2L)
  }
  dim(h) <- c(nrow(counts) %/% width, ncol(counts))
  h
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

# Encoding, in the first pass (count_block()): a feature times its
# positions pooled (count_scale()), rounded, is its count; the counts become
# bytes (count_bytes()).

# What the features of the series set s (one series per row) are multiplied
# by to give their counts: the positions each pools, kept in scales for a
# set of one length, whose multipliers depend only on its size and length.
count_scale <- function(object, s, scales) {
  n <- n_cases(s)
  pooled <- pooled_denominators(object, s)
  if (is.matrix(pooled)) {
    return(t(pooled))
  }
  key <- paste(n, s$length)
  if (!identical(scales$key, key)) {
    scales$key <- NULL
    scales$value <- rep(pooled, each = n)
    scales$key <- key
  }
  scales$value
}

# Counts (whole numbers, one series per row) as raw bytes with one series
# per column, width bytes per count.
count_bytes <- function(counts, width) {
  n <- nrow(counts)
  if (width == 1L) {
    return(t(matrix(as.raw(counts), n)))
  }
  # Each step copies once, into a size no larger than the integers, so that
  # a task's garbage stays below the free memory the C library keeps (see
  # count_rows_bytes): at two bytes a count, the copies of as.integer(),
  # matrix() and as.vector() would pass it, and each task's pages would be
  # faulted in afresh.
  storage.mode(counts) <- "integer"
  h <- t(counts)
  dim(h) <- NULL
  out <- writeBin(h, raw(), size = width)
  dim(out) <- c(ncol(counts) * width, n)
  out
}

# Decoding in blocks, for the minibatches and the scores of the streamed
# training.

# Features decoded at a time by count_scores() and count_parts(): 1 MB, a
# block that stays in the cache while each product reads it, large enough
# that its memory is reused and R's overhead per block small (256 KB and
# 512 KB took 1.2 and 1.1 times as long; bench/results/2026-12-18-stream-
# epochs.md). Decoded whole, a piece's features would be read from memory
# once per output by each product, and made afresh at every read (46 MB a
# piece at 300,000 series, eight workers at once).
count_block_bytes <- 2^20

# The scores at each of the folded weights ws of the series whose counts
# are given (one series per column of raw bytes, width bytes per count, to
# be divided by pooled as decode_counts() divides them), as folded_scores()
# gives them from the decoded features, bit for bit: a score is a sum over
# one series' features alone, so the series are decoded a block at a time.
# features_t, when given, are the features decoded whole from the counts
# (piece_input()).
count_scores <- function(counts, width, pooled, ws, features_t = NULL) {
  r <- ncol(counts)
  p <- nrow(counts) %/% width
  if (decoded_whole(r, p)) {
    if (is.null(features_t)) {
      features_t <- decode_counts(counts, width, pooled)
    }
    return(lapply(ws, function(w) folded_scores(w, features_t)))
  }
  per_block <- max(1L, floor(count_block_bytes / (8 * max(1, p))))
  scores <- lapply(ws, function(w) {
    matrix(0, r, ncol(w$coef), dimnames = list(NULL, colnames(w$coef)))
  })
  for (first in seq(1L, r, by = per_block)) {
    cols <- first:min(r, first + per_block - 1L)
    f <- decode_counts(counts[, cols, drop = FALSE], width,
                       pooled_columns(pooled, cols))
    for (i in seq_along(ws)) {
      scores[[i]][cols, ] <- crossprod(f, ws[[i]]$coef)
    }
  }
  lapply(seq_along(ws), function(i) {
    scores[[i]] + rep(ws[[i]]$offset, each = r)
  })
}

# batch_part() of the series whose counts are given (see count_scores()),
# at each of the folded weights ws, bit for bit: after the scores, each
# feature's part of F'G is a sum over the piece's series of that feature
# alone, so the features are decoded a block at a time. features_t: as for
# count_scores().
count_parts <- function(counts, width, pooled, ws, target, objective, n,
                        features_t = NULL) {
  r <- ncol(counts)
  p <- nrow(counts) %/% width
  if (decoded_whole(r, p)) {
    if (is.null(features_t)) {
      features_t <- decode_counts(counts, width, pooled)
    }
    return(lapply(ws, function(w) {
      batch_part(features_t, w, target, objective, n)
    }))
  }
  scores <- count_scores(counts, width, pooled, ws)
  gs <- lapply(scores, function(s) objective$grad(s, target) / n)
  coefs <- lapply(gs, function(g) {
    matrix(0, p, ncol(g), dimnames = list(NULL, colnames(g)))
  })
  per_block <- max(1L, floor(count_block_bytes / (8 * max(1, r))))
  for (first in seq(1L, p, by = per_block)) {
    rows <- first:min(p, first + per_block - 1L)
    bytes <- if (width == 1L) rows
             else rep((rows - 1L) * width, each = width) + seq_len(width)
    f <- decode_counts(counts[bytes, , drop = FALSE], width,
                       if (is.matrix(pooled)) pooled[rows, , drop = FALSE]
                       else pooled[rows])
    for (i in seq_along(gs)) {
      coefs[[i]][rows, ] <- f %*% gs[[i]]
    }
  }
  lapply(seq_along(ws), function(i) {
    list(coef = coefs[[i]], int = colSums(gs[[i]]),
         loss = objective$value(scores[[i]], target) * length(target))
  })
}

# Whether r series of p features are decoded whole by count_scores() and
# count_parts(): up to decode_whole_bytes, a piece small enough to stay in
# the cache whole, where two passes over blocks (each count decoded twice,
# by R's loops over short blocks) cost more than they save: at
# InsectSound's shape (pieces of 41 series, two bytes a count) a minibatch
# took 60 ms in blocks on eight workers, an epoch about 3.9 s against 2.7 s
# decoded whole (bench/results/2026-12-18-stream-epochs.md).
decoded_whole <- function(r, p) {
  as.double(r) * p * 8 <= decode_whole_bytes
}

# The divisors of the series cols of pooled_denominators().
pooled_columns <- function(pooled, cols) {
  if (is.matrix(pooled)) pooled[, cols, drop = FALSE] else pooled
}
