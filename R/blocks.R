# Layer: blocks of rows. A set of series is cut into blocks of rows, each
# block's features are made by the module layer and handed to the caller's
# function, and the results are collected in case order. Here is the one
# place that sizes blocks; where they run is parallel.R's business.

# The features of the series set s under a fitted transform, handed block
# by block to fun(features, <fun_args>), whose results are bound in case
# order: rows of matrices, elements of vectors. parallel says where the
# blocks run. fun = NULL keeps the features themselves. Callers that need
# only a summary of the features (scores, predictions) pass it as fun, so
# that no block's features outlive the block; to travel to future workers
# by reference, fun is best a namespace function and its data in fun_args.
# rows_per_block forces the size of the blocks; arg names the input in the
# messages about a failed block.
map_blocks <- function(object, s, fun = NULL, fun_args = list(),
                       n_threads = NULL, parallel = NULL, arg = "x",
                       rows_per_block = NULL) {
  object <- with_channel_plan(object)
  parallel <- resolve_parallel(parallel)
  on_worker <- parallel == "future"
  adaptive <- !on_worker && follows_machine(n_threads)
  n_threads <- handed_threads(n_threads, on_worker)
  n <- n_cases(s)
  len <- mean_length(s)
  size <- function(n_threads) {
    if (!is.null(rows_per_block)) {
      return(rows_per_block)
    }
    size_blocks(parallel, n, len, object$num_features, n_threads, adaptive)
  }
  work_args <- list(object = object, n_threads = n_threads, fun = fun,
                    fun_args = fun_args)
  if (n <= size(n_threads) && !on_worker) {
    step <- block_progress(n)
    out <- do.call(features_block, c(list(s), work_args))
    step()
    return(out)
  }
  # Cases of several lengths are blocked in order of length, so that a block
  # holds many cases of each length: the module takes one length per call.
  names <- case_names(s)
  case_of <- seq_len(n)
  if (!is.null(s$lengths)) {
    case_of <- order(s$lengths)
    s <- subset_cases(s, case_of)
  }
  out <- new_collector(n, case_of)
  take <- function(rows) subset_cases(s, rows)
  if (adaptive) {
    pilot <- new_thread_pilot(paste(object$num_features, len))
    run_piloted_blocks(n, size, pilot, take = take, work = features_block,
                       work_args = work_args, store = out$add)
  } else {
    rows <- size(n_threads)
    blocks <- unname(split(seq_len(n), ceiling(seq_len(n) / rows)))
    run_blocks(blocks, take = take, work = features_block,
               work_args = work_args, store = out$add, parallel = parallel,
               arg = arg)
  }
  out$result(names)
}

# The work of one block, wherever it runs: its features, or what fun makes
# of them. n_threads is resolved again here, since on a future worker an
# unset count takes that machine's default.
features_block <- function(part, object, n_threads, fun = NULL,
                           fun_args = list()) {
  features <- module_features(object, part, resolve_threads(n_threads))
  # Columns are named as coef() names its rows.
  dimnames(features) <- list(case_names(part), feature_names(ncol(features)))
  if (is.null(fun)) features else do.call(fun, c(list(features), fun_args))
}

# Block results gathered into one result for n cases: add(rows, value)
# puts a block's rows (positions in block order) back at the cases
# case_of[rows]; result(names) gives the whole, named by case.
new_collector <- function(n, case_of) {
  out <- NULL
  named <- FALSE
  add <- function(rows, value) {
    if (is.null(out)) {
      if (is.matrix(value)) {
        out <<- if (is.double(value)) zero_features(n, ncol(value))
                else matrix(value[0], n, ncol(value))
        colnames(out) <<- colnames(value)
      } else {
        # Case names come back at the end, if fun gives names at all.
        named <<- !is.null(names(value))
        out <<- unname(value)[rep(NA_integer_, n)]
      }
    }
    rows <- case_of[rows]
    if (is.matrix(value)) out[rows, ] <<- value else out[rows] <<- value
  }
  result <- function(names) {
    if (is.matrix(out)) {
      rownames(out) <- names
    } else if (named) {
      names(out) <- names
    }
    out
  }
  list(add = add, result = result)
}

# Rows per block. On this machine: block_work pooled values (one per series,
# feature and point) per thread, two seconds of work or so, so that an
# interrupt is not kept waiting longer, and at least two tiles of series per
# thread, so that the work of each of a call's parallel regions stays large
# beside the cost of starting it. Blocks are no smaller: once a set takes
# more than one call, the whole feature matrix is allocated by R and filled
# block by block, and on a virtual machine the page faults of that matrix
# cost more (up to 40 % of a transform) than keeping a thread's rows in its
# core's cache saves (10 to 25 %).
#
# On future workers, four times what one worker does in the same time with
# its threads (one when the caller set none): launching and collecting a
# future costs tens of milliseconds, and tenths of a second on a cluster
# plan that garbage-collects its workers after each. Never fewer than two
# blocks per worker, so that every worker has work until near the end.
#
# A count that follows the machine (adaptive) is chosen again for every
# block, so its blocks are shorter: adaptive_block_work per thread of the
# block's count, about a quarter of a second whatever the count, so that
# load arriving during a call is seen within that time.
size_blocks <- function(parallel, n, len, num_features, n_threads,
                        adaptive = FALSE) {
  row_work <- max(1, len) * max(1, num_features)
  if (adaptive) {
    per_thread <- max(block_min_rows, floor(adaptive_block_work / row_work))
    return(threads_of(n_threads) * per_thread)
  }
  per_thread <- max(block_min_rows, floor(block_work / row_work))
  if (!identical(parallel, "future")) {
    return(threads_of(n_threads) * per_thread)
  }
  rows <- 4 * max(1L, n_threads[1L]) * per_thread
  workers <- future::nbrOfWorkers()
  if (is.finite(workers) && workers > 1) {
    rows <- min(rows, ceiling(n / (2 * workers)))
  }
  max(1, rows)
}

block_work <- 1e10

adaptive_block_work <- 1.5e9

# Two tiles of the module's 8 series.
block_min_rows <- 16
