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
    function(chunks, w) {
      lapply(chunks, function(rows) {
        piece_value(source, list(rows = rows, w = w))
      })
    }
  } else {
    workers$scores
  }
  fit <- with_seed(seed, {
    held <- holdout_split(strata)
    n_valid <- held$n_valid
    valid <- held$valid
    if (is.null(batch_size)) batch_size <- stream_batch_size(length(held$train))
    # Without workers the held-back counts are read once and kept.
    valid_scores <- if (is.null(workers)) {
      valid_counts <- source$counts_of(valid)
      valid_pooled <- source$pooled_of(valid)
      at <- batch_pieces(seq_along(valid), stream_pieces)
      function(w) {
        do.call(rbind, lapply(at, function(cols) {
          count_scores(valid_counts[, cols, drop = FALSE], source$width,
                       pooled_columns(valid_pooled, cols), list(w))[[1L]]
        }))
      }
    } else {
      pieces <- batch_pieces(valid, stream_pieces)
      function(w) do.call(rbind, score_chunks(pieces, w))
    }
    adam_fit(source$counts_of, held$train, NULL, target, valid, m, outputs,
             loss, batch_size = batch_size,
             chunk_batches = max(1L, floor(stream_chunk_rows(p) / batch_size)),
             pieces = stream_pieces,
             batch_parts = workers$parts, valid_scores = valid_scores,
             part_of = function(counts, cols, rows, w, n) {
               count_parts(counts[, cols, drop = FALSE], source$width,
                           source$pooled_of(rows), list(w), target[rows],
                           loss, n)[[1L]]
             })
  })
  model <- c(list(center = m$center, scale = m$scale), fit,
             list(n_valid = n_valid, batch_size = batch_size,
                  cached = source$cached, cache = source$cache))
  chunks <- split(seq_len(n), ceiling(seq_len(n) / stream_chunk_rows(p)))
  scores <- matrix(0, n, length(outputs),
                   dimnames = list(case_names(s), outputs))
  progress_phase("scoring", gettext("training scores", domain = "R-velkor"))
  tick <- progress_counter(length(chunks))
  w <- folded_coef(model)
  # A round of chunks at a time: one for each piece worker.
  for (round in split(chunks, ceiling(seq_along(chunks) / stream_pieces))) {
    values <- score_chunks(round, w)
    for (i in seq_along(round)) {
      scores[round[[i]], ] <- values[[i]]
    }
    for (i in seq_along(round)) tick()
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

# Workers that make the pieces of the minibatches (count_parts()) and the
# scores of chunks of series from the cache of source, for stream_fit(): a
# list with parts(rows, ws, upcoming) (for each of the folded weights ws,
# the parts of the minibatch rows; the workers then read ahead the pieces of
# the minibatch upcoming), scores(chunks, w) and stop(), or NULL when the work
# is best done here, as adam_fit() does it from counts_of(): when the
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
                    list(counts_of = source$counts_of,
                         pooled_of = source$pooled_of, width = source$width,
                         p = length(source$moments$center), target = target,
                         objective = objective,
                         ready = new.env(parent = emptyenv())),
                    gettext("for the training by minibatches",
                            domain = "R-velkor"),
                    prepare = piece_prepare)
  if (is.null(pool)) {
    return(NULL)
  }
  piece_tasks <- function(rows) {
    lapply(batch_pieces(rows, stream_pieces), function(piece) {
      list(rows = piece, n = length(rows))
    })
  }
  list(parts = function(rows, ws, upcoming = NULL) {
         values <- pool$run(piece_tasks(rows), common = list(ws = ws),
                            upcoming = if (length(upcoming)) {
                              piece_tasks(upcoming)
                            })
         lapply(seq_along(ws), function(i) lapply(values, `[[`, i))
       },
       scores = function(chunks, w) {
         pool$run(lapply(chunks, function(rows) list(rows = rows)),
                  common = list(w = w))
       },
       stop = pool$stop)
}

# The work of a piece worker, on the data it was forked with, for a task
# (its rows, and n) at the weights that all the round's tasks share
# (common): with weights ws, the parts of its piece of a minibatch of n
# series at each of them (the candidate step sizes' trials run in step,
# each piece's counts read once for all of them); with one w, the scores
# of its chunk of series. The garbage is collected once the task's frame is
# gone: collected from within it, the task's counts would survive the
# collection, and each task's would pile up in the older generations
# (bench/results/2026-12-18-stream-epochs.md).
piece_work <- function(data, task, common) {
  value <- piece_value(data, c(task, common))
  collect_young(count_garbage(data$p, data$width, length(task$rows)))
  value
}

# The input of a piece worker's upcoming tasks (piece_input()), read and
# decoded ahead, while the session is busy with the other workers' parts
# and the step: the weights are not needed for it. Kept in data$ready until
# the task comes, and dropped by it. The inputs left from a round that did
# not come (the last minibatch of an epoch names none) are dropped before
# the new ones are made, so that a worker never holds two rounds' inputs.
piece_prepare <- function(data, tasks) {
  data$ready$inputs <- NULL
  data$ready$inputs <- lapply(tasks, function(task) {
    piece_input(data, task$rows)
  })
  invisible()
}

# What a task on the series rows reads: their counts and divisors, and the
# features decoded from them when count_scores() and count_parts() decode
# them whole (decoded_whole()), else NULL.
piece_input <- function(data, rows) {
  counts <- data$counts_of(rows)
  pooled <- data$pooled_of(rows)
  features_t <- if (decoded_whole(length(rows), nrow(counts) %/% data$width)) {
    count_integers(counts, data$width) / pooled
  }
  list(rows = rows, counts = counts, pooled = pooled, features_t = features_t)
}

# A task's value from anything with counts_of(), pooled_of() and width: a
# piece worker's data, or the source itself when the session scores alone.
# Its input is the one prepared for it, if any.
piece_value <- function(data, task) {
  input <- NULL
  ready <- data$ready$inputs
  for (i in seq_along(ready)) {
    if (identical(ready[[i]]$rows, task$rows)) {
      input <- ready[[i]]
      data$ready$inputs[i] <- list(NULL)
      break
    }
  }
  if (is.null(input)) {
    input <- piece_input(data, task$rows)
  }
  if (is.null(task$ws)) {
    return(count_scores(input$counts, data$width, input$pooled, list(task$w),
                        input$features_t)[[1L]])
  }
  count_parts(input$counts, data$width, input$pooled, task$ws,
              data$target[task$rows], data$objective, task$n,
              input$features_t)
}

# The garbage of a task on r series of p counts of width bytes: the counts,
# and each count decoded twice (an integer and a double) by count_parts().
count_garbage <- function(p, width, r) {
  as.double(p) * r * (width + 24)
}

# Features decoded at a time by count_scores() and count_parts(): 1 MB, a
# block that stays in the cache while each product reads it, large enough
# that its memory is reused and R's overhead per block small (256 KB and
# 512 KB took 1.2 and 1.1 times as long; bench/results/2026-12-18-stream-
# epochs.md). Decoded whole, a piece's features were read from memory once
# per output by each product, and made afresh at every read (46 MB a piece
# at 300,000 series, eight workers at once).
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
      features_t <- count_integers(counts, width) / pooled
    }
    return(lapply(ws, function(w) folded_scores(w, features_t)))
  }
  per_block <- max(1L, floor(count_block_bytes / (8 * max(1, p))))
  scores <- lapply(ws, function(w) {
    matrix(0, r, ncol(w$coef), dimnames = list(NULL, colnames(w$coef)))
  })
  for (first in seq(1L, r, by = per_block)) {
    cols <- first:min(r, first + per_block - 1L)
    f <- count_integers(counts[, cols, drop = FALSE], width) /
      pooled_columns(pooled, cols)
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
      features_t <- count_integers(counts, width) / pooled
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
    f <- count_integers(counts[bytes, , drop = FALSE], width) /
      if (is.matrix(pooled)) pooled[rows, , drop = FALSE] else pooled[rows]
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

