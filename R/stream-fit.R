# Layer: the streamed training: a linear model fitted by minibatches on
# features that are never held whole. The first pass (first-pass.R) gives
# the features' moments and a source of features; the minibatches run here,
# or their pieces on a pool of forked workers.

# Features of one chunk of the training series scored after the fit:
# 128 MB, in whole multiples of 256 series.
stream_chunk_bytes <- 2^27

stream_steps <- 64


# The pieces of every minibatch of the streamed training: fixed, so that
# the model is the same whether the pieces are made here or on workers, and
# whatever their number.
stream_pieces <- 8L

# The linear model fitted by minibatches on features that are never held
# whole (stream_source()): the held-back rows are drawn within strata (the
# classes, or one stratum), the target given to adam_fit() as it is, and the
# fitted scores of every training series made a chunk at a time. plan: the
# call's plan, within which the first pass decides the forked workers of
# the first pass and of the minibatches (count_forks()). The held-back
# scores are made in fixed pieces, and the fitted scores in fixed chunks,
# here or on the piece workers, so that their bits do not depend on where
# they are made.
stream_fit <- function(transform, s, target, strata, outputs, loss, seed,
                       plan = single_plan()) {
  source <- stream_source(transform, s, plan, cache_bytes = cache_budget(),
                          cache_dir = cache_directory())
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
    batch_size <- stream_batch_size(length(held$train))
    batches <- if (is.null(workers)) {
      count_batches(source, target, held, loss)
    } else {
      pieces <- batch_pieces(valid, stream_pieces)
      list(parts = workers$parts,
           valid_scores = function(w) do.call(rbind, score_chunks(pieces, w)))
    }
    adam_fit(c(list(m = m, train = held$train, valid = valid,
                    target = target), batches),
             outputs, loss, batch_size = batch_size)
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

# The minibatches of adam_fit() (its parts() and valid_scores()) made here
# from the counts of source (stream_source()), in stream_pieces pieces each
# as the piece workers make them (count_parts()), for the targets
# target[rows] of the split held; the held-back counts are read once and
# kept.
count_batches <- function(source, target, held, objective) {
  valid_counts <- source$counts_of(held$valid)
  valid_pooled <- source$pooled_of(held$valid)
  at <- batch_pieces(seq_along(held$valid), stream_pieces)
  list(parts = function(rows, ws, upcoming = NULL) {
         counts <- source$counts_of(rows)
         pooled <- source$pooled_of(rows)
         pieces <- lapply(batch_pieces(seq_along(rows), stream_pieces),
                          function(cols) {
           count_parts(counts[, cols, drop = FALSE], source$width,
                       pooled_columns(pooled, cols), ws, target[rows[cols]],
                       objective, length(rows))
         })
         lapply(seq_along(ws), function(i) lapply(pieces, `[[`, i))
       },
       valid_scores = function(w) {
         do.call(rbind, lapply(at, function(cols) {
           count_scores(valid_counts[, cols, drop = FALSE], source$width,
                        pooled_columns(valid_pooled, cols), list(w))[[1L]]
         }))
       })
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
# without a cache (each worker would transform its own pieces again), or
# when its pool could not start (it said so once; the first pass then ran
# on forked blocks, the minibatches here).
# On R's reference BLAS a minibatch's two products run on one core and are
# most of an epoch; forked after the first pass, every worker reads the one
# cache in place, and only the weights go out and the pieces' sums, or the
# chunks' scores, come back. A minibatch is too short to fork for: the
# workers are a pool, forked once (fork_pool()).
piece_workers <- function(source, target, objective) {
  forks <- min(source$forks, stream_pieces)
  if (forks < 2L || !source$cached || source$pool_failed) {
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
                    prepare = piece_prepare, also = source$folder)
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
    decode_counts(counts, data$width, pooled)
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

