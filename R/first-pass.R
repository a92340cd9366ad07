# Layer: blocks of rows, the first pass of the streamed training, for
# training sets whose features do not fit in memory. The training features
# are made block by block, where blocks go (threads, forked workers or
# future workers), and come back as counts (counts.R): the pass gathers the
# features' means and variances and, when the budget allows, keeps the
# counts in a cache (cache.R); later passes read the cache, or make the
# features again.

fork_work <- 1e9

# Features of one block of counts, at most: 512 MB, which a block holds about
# three times on its way to counts. Smaller blocks were slower on a loaded
# machine (bench/models.R), each group's parallel region waiting on threads
# that the others' work had preempted.
stream_block_bytes <- 2^29

# Features turned into counts at a time within a block: 128 MB, small
# beside the block's features.
count_part_values <- 2^24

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
# folder of its file beyond that (NULL: none); plan, the call's plan;
# forks, the forked workers that make the counts (NULL: as count_forks()
# decides from the size of the pass).
stream_source <- function(object, s, plan = single_plan(), cache_bytes = Inf,
                          cache_dir = NULL, forks = NULL) {
  object <- with_channel_plan(object)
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
  reference <- module_features(object, subset_cases(s, 1L), 1L)[1L, ]
  sums <- NULL
  store <- function(rows, value) {
    if (!is.null(cache)) {
      cache$store(rows, value$counts)
    }
    sums <<- add_sums(sums, value$sums)
  }
  if (is.null(forks)) {
    forks <- count_forks(plan, n, mean_length(s), p)
  }
  run_counts(object, s, seq_len(n), plan, width, store = store,
             moments = TRUE, forks = forks)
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
    run_counts(object, s, rows, plan, width,
               store = function(r, value) out[, r] <<- value$counts,
               progress = FALSE,
               forks = min(forks, count_forks(plan, length(rows),
                                              mean_length(s), p)))
    decode_counts(out, width, pooled_denominators(object, s, rows))
  }
  kept <- TRUE
  list(moments = moments[c("center", "scale")], features_of = features_of,
       cache = place, cached = place != "none", width = width, forks = forks,
       close = function() if (!is.null(cache)) cache$close())
}

# The counts of the cases rows of s, in blocks sized as map_blocks() sizes
# them but with at most stream_block_bytes of features, since a block's
# features are copied a few times over on their way to counts; handed to
# store(positions in rows, list(counts, moments)) in order. On forks > 1
# forked workers, each block runs the module on one thread and has at most
# a share of stream_block_bytes, so that all the workers together hold no
# more than one block would.
run_counts <- function(object, s, rows, plan, width, store, moments = FALSE,
                       progress = TRUE, forks = 1L) {
  p <- object$num_features
  per_block <- if (forks > 1L) {
    max(block_min_rows, min(ceiling(length(rows) / forks),
                            floor(stream_block_bytes / (forks * 8 * p))))
  } else {
    min(size_blocks(plan, length(rows), mean_length(s), p),
        max(block_min_rows, floor(stream_block_bytes / (8 * p))))
  }
  blocks <- unname(split(seq_along(rows),
                         ceiling(seq_along(rows) / per_block)))
  # A future worker is handed what the caller set (see map_blocks()).
  n_threads <- if (forks > 1L) 1L
               else if (plan$parallel == "future") plan$set
               else plan$threads
  work_args <- list(object = object, n_threads = n_threads, width = width,
                    moments = moments)
  run_blocks(blocks, take = function(b) subset_cases(s, rows[b]),
             work = count_block, work_args = work_args, store = store,
             parallel = plan$parallel, progress = progress, forks = forks)
}

# Forked workers for the counts of n series of len points and p features:
# as many as the plan allows when the pass is large enough to repay them,
# at least fork_work pooled values (a tenth of a second or so on one
# thread, many times what a fork costs); else 1, the blocks then running on
# the module's threads. Turning features into counts and sums is R's work
# on a single thread, several times the transform's time on eight
# (bench/models.R): on workers it runs on every core.
count_forks <- function(plan, n, len, p) {
  forks_for_step(plan, plan$forks, as.double(n) * len * p >= fork_work)
}

# The work of one block: its features as counts, one series per column of
# raw bytes (width bytes per count), and when asked the sums of
# count_sums(). The features are turned into counts a part of its rows at a
# time, so that the copies on the way stay small beside the block's
# features.
count_block <- function(part, object, n_threads, width, moments = FALSE) {
  features <- module_features(object, part, worker_threads(n_threads))
  n <- nrow(features)
  lengths <- if (is.null(part$lengths)) rep(part$length, n) else part$lengths
  bytes <- matrix(raw(0), ncol(features) * width, n)
  sums <- NULL
  per_part <- max(1L, floor(count_part_values / ncol(features)))
  for (rows in split(seq_len(n), ceiling(seq_len(n) / per_part))) {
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

