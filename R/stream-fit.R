# Layer: the streamed training: a linear model fitted by minibatches on
# features that are never held whole. The first pass (first-pass.R) gives
# the features' moments and a source of features; the minibatches run here,
# or their pieces on a pool of forked workers.

# Features of one chunk of the streamed training: 128 MB, in whole
# minibatches of 256 series.
stream_chunk_bytes <- 2^27

stream_steps <- 64

young_bytes <- 2^27
.young_garbage <- new.env(parent = emptyenv())

# The pieces of every minibatch of the streamed training: fixed, so that
# the model is the same whether the pieces are made here or on workers, and
# whatever their number.
stream_pieces <- 8L

# The linear model fitted by minibatches on features that are never held
# whole (stream_source()): the held-back rows are drawn within strata (the
# classes, or one stratum), the target given to adam_fit() as it is, and the
# fitted scores of every training series made a chunk at a time. plan: the
# call's plan; forks: the forked workers of the first pass and of the
# minibatches (NULL: as count_forks() decides); batch_size: the series of
# each minibatch (NULL: stream_batch_size()). The held-back scores are made
# in fixed pieces, and the fitted scores in fixed chunks, here or on the
# piece workers, so that their bits do not depend on where they are made.
stream_fit <- function(transform, s, target, strata, outputs, loss, seed,
                       plan = single_plan(), forks = NULL,
                       batch_size = NULL) {
  source <- stream_source(transform, s, plan, cache_bytes = cache_budget(),
                          cache_dir = cache_directory(), forks = forks)
  on.exit(source$close())
  m <- source$moments
  n <- n_cases(s)
  p <- transform$num_features
  workers <- piece_workers(source, target, loss)
  if (!is.null(workers)) {
    on.exit(workers$stop(), add = TRUE, after = FALSE)
  }
  # The scores of chunks of the training series (a list of rows) at the
  # folded weights w.
  score_chunks <- if (is.null(workers)) {
    function(chunks, w) chunk_scores(chunks, w, source$features_of)
  } else {
    workers$scores
  }
  fit <- with_seed(seed, {
    held <- holdout_split(strata)
    n_valid <- held$n_valid
    valid <- held$valid
    if (is.null(batch_size)) batch_size <- stream_batch_size(length(held$train))
    # Without workers the held-back features are made once and kept.
    valid_features_t <- if (is.null(workers)) source$features_of(valid)
    valid_scores <- if (is.null(workers)) {
      at <- batch_pieces(seq_along(valid), stream_pieces)
      function(w) {
        do.call(rbind, lapply(at, function(cols) {
          folded_scores(w, valid_features_t[, cols, drop = FALSE])
        }))
      }
    } else {
      pieces <- batch_pieces(valid, stream_pieces)
      function(w) do.call(rbind, score_chunks(pieces, w))
    }
    adam_fit(source$features_of, held$train, NULL, target, valid, m, outputs,
             loss, batch_size = batch_size,
             chunk_batches = max(1L, floor(stream_chunk_rows(p) / batch_size)),
             pieces = stream_pieces,
             batch_parts = workers$parts, valid_scores = valid_scores)
  })
  model <- c(list(center = m$center, scale = m$scale), fit,
             list(n_valid = n_valid, batch_size = batch_size,
                  cached = source$cached, cache = source$cache))
  chunks <- split(seq_len(n), ceiling(seq_len(n) / stream_chunk_rows(p)))
  scores <- matrix(0, n, length(outputs),
                   dimnames = list(case_names(s), outputs))
  tick <- progressr::progressor(steps = length(chunks))
  w <- folded_coef(model)
  # A round of chunks at a time: one for each piece worker.
  for (round in split(chunks, ceiling(seq_along(chunks) / stream_pieces))) {
    values <- score_chunks(round, w)
    for (i in seq_along(round)) {
      scores[round[[i]], ] <- values[[i]]
    }
    tick(amount = length(round),
         message = gettext("training scores", domain = "R-velkor"))
  }
  list(model = model, scores = scores)
}

stream_chunk_rows <- function(p) {
  256L * max(1L, floor(stream_chunk_bytes / (8 * p * 256)))
}

# The minibatch of the streamed training of n series: 256 series, as in
# memory, or on large sets enough that an epoch takes at most stream_steps
# minibatches. Each minibatch is a round trip to the piece workers, whose
# cost (the weights out, the pieces' sums back, the slowest worker awaited)
# does not shrink with it; past some tens of thousands of series an epoch
# has steps enough (bench/models.R).
stream_batch_size <- function(n) {
  as.integer(max(256, ceiling(n / stream_steps)))
}

# Workers that make the pieces of the minibatches (batch_part()) and the
# scores of chunks of series from the cache of source, for stream_fit(): a
# list with parts(rows, ws) (for each of the folded weights ws, the parts of
# the minibatch rows), scores(chunks, w) and stop(), or NULL when the work
# is best done here, as adam_fit() does it from features_of(): when the
# first pass ran on fewer than two forks (too small a set to repay them),
# or without a cache (each worker would transform its own pieces again).
# On R's reference BLAS a minibatch's two products run on one core and are
# most of an epoch; forked after the first pass, every worker reads the one
# cache in place, and only the weights go out and the pieces' sums, or the
# chunks' scores, come back. A minibatch is too short to fork for: the
# workers are a pool, forked once (fork_pool()).
piece_workers <- function(source, target, objective) {
  forks <- min(source$forks, stream_pieces)
  if (forks < 2L || !source$cached) {
    return(NULL)
  }
  pool <- fork_pool(forks, piece_work,
                    list(features_of = source$features_of, target = target,
                         objective = objective),
                    gettext("for the training by minibatches",
                            domain = "R-velkor"))
  if (is.null(pool)) {
    return(NULL)
  }
  list(parts = function(rows, ws) {
         pieces <- lapply(batch_pieces(rows, stream_pieces), function(piece) {
           list(rows = piece, ws = ws, n = length(rows))
         })
         values <- pool$run(pieces)
         lapply(seq_along(ws), function(i) lapply(values, `[[`, i))
       },
       scores = function(chunks, w) {
         pool$run(lapply(chunks, function(rows) list(rows = rows, w = w)))
       },
       stop = pool$stop)
}

# The work of a piece worker, on the data it was forked with: for a task
# with weights ws, the parts of its piece of a minibatch of n series at each
# of them (the candidate step sizes' trials run in step, each piece's
# features read once for all of them); for a task with one w, the scores of
# its chunk of series.
piece_work <- function(data, task) {
  # Features as doubles and counts as integers: 12 bytes each.
  w <- if (is.null(task$ws)) task$w else task$ws[[1L]]
  on.exit(collect_young(12 * nrow(w$coef) * length(task$rows)))
  features_t <- data$features_of(task$rows)
  if (is.null(task$ws)) {
    return(folded_scores(task$w, features_t))
  }
  lapply(task$ws, function(w) {
    batch_part(features_t, w, data$target[task$rows], data$objective, task$n)
  })
}

# The scores of chunks of series at the folded weights w, in the session.
chunk_scores <- function(chunks, w, features_of) {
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
  left <- bytes + if (is.null(.young_garbage$bytes)) 0 else .young_garbage$bytes
  if (left >= young_bytes) {
    invisible(gc(verbose = FALSE, full = FALSE))
    left <- 0
  }
  .young_garbage$bytes <- left
  invisible()
}

