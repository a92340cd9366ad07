# Layer: blocks of rows, for training sets whose features do not fit in
# memory. The training features are made block by block, where blocks go
# (threads or future workers), and come back as counts: a feature is the
# number of positions of its group above its bias divided by the number of
# positions pooled, which depends only on the group and the series length,
# so each count fits in 1, 2 or 4 bytes and is turned back into the same
# double, bit for bit, by the same division. The first pass gathers the
# features' means and variances and, when the budget allows, keeps the
# counts in a cache (cache.R); later passes read the cache, or make the
# features again.

# A source of the features of the series set s: a list with
#   * moments: the mean and standard deviation of each feature over all the
#     series, as feature_moments() gives them (to rounding);
#   * features_of(rows): the features of the cases rows, one per column;
#   * cache: where the counts are kept, "memory", "disk" or "none" (then
#     features_of() transforms), see cache_place(); cached: whether kept;
#   * width: bytes per count;
#   * close(): frees the cache, once the source is no longer read.
# The first pass reads every case once; its blocks report progress.
# cache_bytes is the most the cache may take in memory, and cache_dir the
# folder of its file beyond that (NULL: none); forks, the forked workers
# that make the counts (NULL: as count_forks() decides).
stream_source <- function(object, s, n_threads = NULL, parallel = NULL,
                          cache_bytes = Inf, cache_dir = NULL, forks = NULL) {
  object <- with_channel_plan(object)
  parallel <- resolve_parallel(parallel)
  n_threads <- handed_threads(n_threads, parallel == "future")
  n <- n_cases(s)
  p <- object$num_features
  width <- count_width(object, s)
  place <- cache_place(as.double(n) * p * width, cache_bytes, cache_dir)
  cache <- count_cache(place, n, p, width, cache_dir)
  kept <- FALSE
  if (!is.null(cache)) {
    on.exit(if (!kept) cache$close())
  }
  # The moments are taken about the first series' features, so that the
  # sums of squares do not lose a feature's small spread to its mean.
  reference <- module_features(object, subset_cases(s, 1L),
                               resolve_threads(n_threads))[1L, ]
  sums <- NULL
  store <- function(rows, value) {
    if (!is.null(cache)) {
      cache$store(rows, value$counts)
    }
    sums <<- add_sums(sums, value$sums)
  }
  if (is.null(forks)) {
    forks <- count_forks(parallel, n, mean_length(s), p, n_threads)
  }
  run_counts(object, s, seq_len(n), n_threads, parallel, width,
             store = store, moments = TRUE, forks = forks)
  if (!is.null(cache)) {
    cache$done()
  }
  moments <- sums_moments(sums, object, reference)
  features_of <- function(rows) {
    if (!is.null(cache)) {
      return(decode_counts(cache$read(rows), width,
                           pooled_denominators(object, s, rows)))
    }
    out <- matrix(raw(0), p * width, length(rows))
    run_counts(object, s, rows, n_threads, parallel, width,
               store = function(r, value) out[, r] <<- value$counts,
               progress = FALSE,
               forks = min(forks, count_forks(parallel, length(rows),
                                              mean_length(s), p, n_threads)))
    decode_counts(out, width, pooled_denominators(object, s, rows))
  }
  kept <- TRUE
  list(moments = moments[c("center", "scale")], features_of = features_of,
       cache = place, cached = place != "none", width = width, forks = forks,
       close = function() if (!is.null(cache)) cache$close())
}

# The pieces of every minibatch of the streamed training: fixed, so that
# the model is the same whether the pieces are made here or on workers, and
# whatever their number.
stream_pieces <- 8L

# Workers that make the pieces of the minibatches (batch_part()) and the
# scores of chunks of series from the cache of source, for stream_fit(): a
# list with parts(rows, ws) (for each of the folded weights ws, the parts of
# the minibatch rows), scores(chunks, w) and stop(), or NULL when the
# work is best done here, as adam_fit() does it from features_of(): with
# fewer than two forks, or without a cache (each worker would transform its
# own pieces again). On R's reference BLAS a minibatch's two products run
# on one core and are most of an epoch; forked after the first pass, every
# worker reads the one cache in place, and only the weights go out and the
# pieces' sums, or the chunks' scores, come back.
piece_workers <- function(source, target, objective, forks) {
  forks <- min(forks, stream_pieces)
  if (forks < 2L || !source$cached) {
    return(NULL)
  }
  .velkor_state$stream_job <- list(features_of = source$features_of,
                                   target = target, objective = objective)
  on.exit(.velkor_state$stream_job <- NULL)
  # Workers that cannot start (no free port, say) leave the work to the
  # session, which makes the same pieces and scores.
  cl <- tryCatch(parallel::makeForkCluster(forks, useXDR = FALSE),
                 error = function(e) NULL)
  if (is.null(cl)) {
    return(NULL)
  }
  # Worker j takes the jobs j, j + forks, ... to work(its jobs, <args>);
  # their values come back in the jobs' order.
  spread <- function(jobs, work, args) {
    mine <- lapply(seq_len(min(forks, length(jobs))), function(j) {
      seq(j, length(jobs), by = forks)
    })
    out <- do.call(parallel::clusterApply,
                   c(list(cl, lapply(mine, function(i) jobs[i]), work), args))
    values <- vector("list", length(jobs))
    for (j in seq_along(mine)) {
      values[mine[[j]]] <- out[[j]]
    }
    values
  }
  list(parts = function(rows, ws) {
         values <- spread(batch_pieces(rows, stream_pieces), piece_parts,
                          list(ws = ws, n = length(rows)))
         lapply(seq_along(ws), function(i) lapply(values, `[[`, i))
       },
       scores = function(chunks, w) spread(chunks, chunk_scores, list(w = w)),
       stop = function() parallel::stopCluster(cl))
}

# The work of a piece worker: the parts of its pieces of a minibatch of n
# series, from the cache it was forked with, at each of the folded weights
# ws (the candidate step sizes' trials run in step, each piece's features
# read once for all of them); per piece, a list with one part per weights.
piece_parts <- function(pieces, ws, n) {
  # Features as doubles and counts as integers: 12 bytes each.
  on.exit(collect_young(12 * nrow(ws[[1L]]$coef) * sum(lengths(pieces))))
  job <- .velkor_state$stream_job
  lapply(pieces, function(rows) {
    series <- job$features_of(rows)
    lapply(ws, function(w) {
      batch_part(series, w, job$target[rows], job$objective, n)
    })
  })
}

# The other work of a piece worker, and of the session when there are none:
# the scores of chunks of series at the folded weights w.
chunk_scores <- function(chunks, w,
                         features_of = .velkor_state$stream_job$features_of) {
  if (in_forked_child()) {
    on.exit(collect_young(12 * nrow(w$coef) * sum(lengths(chunks))))
  }
  lapply(chunks, function(rows) folded_scores(w, features_of(rows)))
}

# R collects garbage on a schedule set by the largest heap the session has
# had, and a forked worker inherits it: a worker's garbage, the features of
# a piece after each job, would pile up to it in every worker at once
# (eight of them at a million series ran the machine out of memory).
#
# The youngest objects are collected once the jobs since the last time have
# left about young_bytes of garbage (bytes, this job's estimate): often
# enough to bound it, seldom enough that small jobs do not pay a collection
# each.
collect_young <- function(bytes) {
  left <- bytes + if (is.null(.velkor_state$young)) 0 else .velkor_state$young
  if (left >= young_bytes) {
    invisible(gc(verbose = FALSE, full = FALSE))
    left <- 0
  }
  .velkor_state$young <- left
  invisible()
}
young_bytes <- 2^27

# Bytes per count: enough for the most positions any feature pools.
count_width <- function(object, s) {
  longest <- if (is.null(s$lengths)) s$length else max(s$lengths)
  most <- max(pooled_positions(object, longest))
  if (most <= 255) 1L else if (most <= 65535) 2L else 4L
}

# The counts of the cases rows of s, in blocks sized as map_blocks() sizes
# them but with at most stream_block_bytes of features, since a block's
# features are copied a few times over on their way to counts; handed to
# store(positions in rows, list(counts, moments)) in order. On forks > 1
# forked workers, each block runs the module on one thread and has at most
# a share of stream_block_bytes, so that all the workers together hold no
# more than one block would.
run_counts <- function(object, s, rows, n_threads, parallel, width, store,
                       moments = FALSE, progress = TRUE, forks = 1L) {
  p <- object$num_features
  per_block <- if (forks > 1L) {
    max(block_min_rows, min(ceiling(length(rows) / forks),
                            floor(stream_block_bytes / (forks * 8 * p))))
  } else {
    min(size_blocks(parallel, length(rows), mean_length(s), p, n_threads),
        max(block_min_rows, floor(stream_block_bytes / (8 * p))))
  }
  blocks <- unname(split(seq_along(rows),
                         ceiling(seq_along(rows) / per_block)))
  work_args <- list(object = object,
                    n_threads = if (forks > 1L) 1L else n_threads,
                    width = width, moments = moments)
  run_blocks(blocks, take = function(b) subset_cases(s, rows[b]),
             work = count_block, work_args = work_args, store = store,
             parallel = parallel, progress = progress, forks = forks)
}

# Forked workers for the counts of n series of len points and p features:
# the thread count of the call when the blocks run here (not on future
# workers, nor in a forked child, nor where R cannot fork) and the work is
# large enough, at least fork_work pooled values (a tenth of a second or so
# on one thread, many times what a fork costs); else 1, the blocks then
# running on the module's threads. Turning features into counts and sums
# is R's work on a single thread, several times the transform's time on
# eight (bench/models.R): on workers it runs on every core.
count_forks <- function(parallel, n, len, p, n_threads) {
  if (!identical(parallel, "threads") || .Platform$OS.type != "unix" ||
      in_forked_child() || as.double(n) * len * p < fork_work) {
    return(1L)
  }
  as.integer(threads_of(resolve_threads(n_threads)))
}

fork_work <- 1e9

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
    f <- if (length(rows) == n) features else features[rows, , drop = FALSE]
    pooled <- pooled_denominators(object, subset_cases(part, rows))
    counts <- round(transpose_rows(f) * pooled)
    rm(f)
    bytes[, rows] <- if (width == 1L) {
      as.raw(counts)
    } else {
      writeBin(as.integer(counts), raw(), size = width)
    }
    if (moments) {
      sums <- add_sums(sums, count_sums(counts, lengths[rows]))
    }
  }
  list(counts = bytes, sums = sums)
}

# Per series length: the number of series, and for each feature the sum of
# the counts and of their squares, from the counts (one series per column).
# The counts are whole numbers below 2^26, so their sums and the sums of
# their squares (below 2^53) are exact in any order: the moments do not
# depend on how the series were cut into blocks, nor on where they ran.
count_sums <- function(counts, lengths) {
  by_length <- split(seq_along(lengths), lengths)
  one <- length(by_length) == 1L
  per_length <- function(power) {
    vapply(by_length, function(cols) {
      h <- if (one) counts else counts[, cols, drop = FALSE]
      rowSums(if (power == 1) h else h^power)
    }, numeric(nrow(counts)), USE.NAMES = FALSE)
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
  count_integers(counts, width) / pooled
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
