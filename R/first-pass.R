# Layer: blocks of rows, the first pass of the streamed training, for
# training sets whose features do not fit in memory. The training features
# are made block by block, where blocks go (threads, forked workers or
# future workers), and come back as counts (counts.R): the pass gathers the
# features' means and variances and, when the budget allows, keeps the
# counts in a cache (cache.R); later passes read the cache, or make the
# features again.

fork_work <- 1e9

# Features of one block of counts, at most: 512 MB, which a block holds about
# twice on its way to counts. Smaller blocks were slower on a loaded
# machine (bench/models.R), each group's parallel region waiting on threads
# that the others' work had preempted.
stream_block_bytes <- 2^29

# Features turned into counts at a time: 8 MB. Every full-size temporary
# on the way (the module's result, the squares, the integer copy and its
# transpose) is then below the size from which the C library maps each
# allocation afresh and unmaps it when freed (32 MB at most), and a task's
# garbage (about 25 MB) well below the free memory it keeps for reuse (64
# MB), so a worker that collects its garbage after each task reuses the
# same memory task after task instead of faulting in new pages: at 512 MB
# blocks a forked worker touched about six times its features in fresh
# pages (bench/results/2026-12-17-stream-pages.md), and at 16 MB a task's
# garbage came close enough to the keep that a worker faulted in every
# task afresh, at twice the user time
# (bench/results/2026-12-18-first-pass-pages.md).
count_rows_bytes <- 2^23

count_rows <- function(p) {
  max(block_min_rows, floor(count_rows_bytes / (8 * max(1, p))))
}

# A source of the features of the series set s: a list with
#   * moments: the mean and standard deviation of each feature over all the
#     series, as feature_moments() gives them (to rounding);
#   * features_of(rows): the features of the cases rows, one per column;
#   * counts_of(rows): their counts, one series per column of raw bytes,
#     and pooled_of(rows) what the counts are divided by (decode_counts());
#   * cache: where the counts are kept, "memory", "disk" or "none" (then
#     features_of() transforms), see cache_place(); cached: whether kept;
#   * width: bytes per count; folder: the folder of the cache's file, or
#     NULL; pool_failed: whether the first pass's pool could not start;
#   * close(): frees the cache, once the source is no longer read.
# The first pass reads every case once; its blocks report progress.
# cache_bytes is the most the cache may take in memory, and cache_dir the
# folder of its file beyond that (NULL: none); plan, the call's plan, within
# which count_forks() decides from the size of the pass the forked workers
# that make the counts.
stream_source <- function(object, s, plan = single_plan(), cache_bytes = Inf,
                          cache_dir = NULL) {
  object <- with_channel_plan(object)
  n <- n_cases(s)
  p <- object$num_features
  width <- count_width(object, s)
  place <- cache_place(as.double(n) * p * width, cache_bytes, cache_dir)
  forks <- count_forks(plan, n, mean_length(s), p)
  # The workers are forked before the cache is made: forked after it, each
  # page of the cache that the session fills while a worker lives would be
  # copied first. A file's folder is made before them, so that their guard
  # knows it, and the file after them, so that they do not hold it open.
  kept <- FALSE
  folder <- if (place == "disk") cache_folder(cache_dir)
  on.exit(if (!kept) unlink(folder, recursive = TRUE))
  pool <- if (forks > 1L) count_pool(object, s, width, forks, folder)
  # A pool that could not start (it said why) is not tried again for the
  # minibatches.
  pool_failed <- forks > 1L && is.null(pool)
  on.exit(if (!is.null(pool)) pool$stop(), add = TRUE, after = FALSE)
  cache <- count_cache(place, n, p, width, folder)
  if (!is.null(cache)) {
    on.exit(if (!kept) cache$close(), add = TRUE)
  }
  # The moments are taken about the first series' features, so that the
  # sums of squares do not lose a feature's small spread to its mean.
  reference <- module_features(object, subset_cases(s, 1L), 1L)[1L, ]
  sums <- NULL
  progress_phase("first_pass", gettext("first pass", domain = "R-velkor"))
  store <- function(rows, value) {
    if (!is.null(cache)) {
      cache$store(rows, value$counts)
    }
    sums <<- add_sums(sums, value$sums)
  }
  if (is.null(pool)) {
    run_counts(object, s, seq_len(n), plan, width, store = store,
               moments = TRUE, forks = forks)
  } else {
    pool_counts(pool, n, p, width, store)
    pool$stop()
    pool <- NULL
  }
  if (!is.null(cache)) {
    cache$done()
  }
  moments <- sums_moments(sums, object, reference)
  counts_of <- function(rows) {
    if (!is.null(cache)) {
      return(cache$read(rows))
    }
    out <- matrix(raw(0), p * width, length(rows))
    run_counts(object, s, rows, plan, width,
               store = function(r, value) out[, r] <<- value$counts,
               progress = FALSE,
               forks = min(forks, count_forks(plan, length(rows),
                                              mean_length(s), p)))
    out
  }
  pooled_of <- function(rows) pooled_denominators(object, s, rows)
  kept <- TRUE
  list(moments = moments[c("center", "scale")],
       features_of = function(rows) {
         decode_counts(counts_of(rows), width, pooled_of(rows))
       },
       counts_of = counts_of, pooled_of = pooled_of,
       cache = place, cached = place != "none", width = width, forks = forks,
       folder = folder, pool_failed = pool_failed,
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
  work_args <- list(object = object,
                    n_threads = if (forks > 1L) 1L else plan$threads,
                    width = width, moments = moments)
  run_blocks(blocks, take = function(b) subset_cases(s, rows[b]),
             work = count_block, work_args = work_args, store = store,
             plan = plan, progress = progress, forks = forks)
}

# Forked workers for the counts of n series of len points and p features:
# as many as the plan allows when the pass is large enough to repay them,
# at least fork_work pooled values (a tenth of a second or so on one
# thread, many times what a fork costs); else 1, the blocks then running on
# the module's threads. Turning features into counts and sums is R's work
# on a single thread, several times the transform's time on eight
# (bench/models.R): on workers it runs on every core.
count_forks <- function(plan, n, len, p) {
  plan_forks(plan, plan$forks, as.double(n) * len * p >= fork_work)
}

# A pool of `forks` forked workers that make the counts of the first pass
# (pool_counts()), forked once with the series set: a worker forked per
# block starts from the session's pages, and every page it writes (its
# heap, the marks of its first garbage collection) is copied or faulted in
# afresh. NULL when the pool cannot start. folder: the cache's folder, if
# any, for the pool's guard.
count_pool <- function(object, s, width, forks, folder = NULL) {
  fork_pool(forks, count_task,
            list(object = object, s = s, width = width,
                 scales = new.env(parent = emptyenv())),
            gettext("for the first pass", domain = "R-velkor"),
            also = folder)
}

# The counts of all n series of the pool's set, in tasks of count_rows()
# series streamed through the pool, handed to store(rows, value) in order
# (see run_counts()).
pool_counts <- function(pool, n, p, width, store) {
  per_task <- count_rows(p)
  tasks <- unname(split(seq_len(n), ceiling(seq_len(n) / per_task)))
  step <- progress_counter(length(tasks))
  pool$run(tasks, store = function(i, value) {
    store(tasks[[i]], value)
    step()
  }, name = block_name, ahead = 2L)
  invisible()
}

# The work of a first-pass worker: the counts and sums of the series rows.
# Its garbage is collected after each task, so that the memory of one
# task is the next one's (see count_rows_bytes).
count_task <- function(data, rows, common = NULL) {
  prime_allocator()
  on.exit(collect_garbage())
  count_block(subset_cases(data$s, rows), data$object, 1L, data$width,
              moments = TRUE, scales = data$scales)
}

# The work of one block: its features as counts, one series per column of
# raw bytes (width bytes per count), and when asked the sums of
# count_sums(). The features are turned into counts count_rows() series at
# a time, in the module's layout (a series per row), so that the copies on
# the way stay small and no matrix of doubles is turned over: only the
# bytes of the counts are. scales, an environment, keeps the multipliers
# of a full part between calls.
count_block <- function(part, object, n_threads, width, moments = FALSE,
                        scales = new.env(parent = emptyenv())) {
  p <- object$num_features
  n <- n_cases(part)
  per_part <- count_rows(p)
  lengths <- if (is.null(part$lengths)) rep(part$length, n) else part$lengths
  # Made whole by the module when the block has more series than a part,
  # on its threads; a part's features are then copied out of it.
  features <- if (n > per_part) {
    module_features(object, part, n_threads)
  }
  bytes <- matrix(raw(0), p * width, n)
  sums <- NULL
  for (rows in split(seq_len(n), ceiling(seq_len(n) / per_part))) {
    one <- subset_cases(part, rows)
    scale <- count_scale(object, one, scales)
    # The module's result has no other reference, so the product and the
    # rounding are made in its own memory.
    counts <- round(if (is.null(features)) {
      module_features(object, one, n_threads) * scale
    } else {
      features[rows, , drop = FALSE] * scale
    })
    bytes[, rows] <- count_bytes(counts, width)
    if (moments) {
      sums <- add_sums(sums, count_sums(counts, lengths[rows]))
    }
    rm(counts)
  }
  list(counts = bytes, sums = sums)
}

