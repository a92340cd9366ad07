# Layer: blocks of rows. A set of series is cut into blocks of rows, each
# block's features are made by the module layer and handed to the caller's
# function, and the results are collected in case order. Blocks of the
# transform's own output are sized here (size_blocks()); callers that hold
# more than the features of a block cap its rows below that (the first pass
# of the streamed training, and map_blocks()'s own cap for a function of
# each block). Where blocks run is parallel.R's business. On a
# count that follows the machine, a long block's features are made a slice
# of feature groups at a time, the count chosen again for each slice.

# Pooled values (series points times features) under which a block runs in
# one piece: about 0.6 s on 8 threads of the benchmark's machine. Slicing
# costs about 0.35 s per 100 million features on a quiet machine (the
# block's features zeroed, and each slice made in a matrix of its own and
# copied into them on one thread), a large share of a short call.
sliced_work <- 3e10

# Series length under which a block is never sliced. A slice's features are
# made in a matrix of their own and copied into the block's on one thread,
# about 2.5 ns per feature (the block's zeros, the slice's fresh pages and
# the copy), whatever the length, while the work per feature grows with the
# length: at 10,000 x 500 the slices cost about a tenth of a call on 8
# threads of the benchmark's machine, and at 40,000 x 150 more than the
# module's call itself (bench/results/2026-12-18-fast.md).
sliced_length <- 400

# Groups per slice: at most some 64 x 20 ms lost when load arrives during a
# slice, and on a quiet machine slices long enough (10,000 x 500 on 8
# threads: 65 ms) that choosing the count between them costs little.
slice_groups <- 64L

# Pooled values per thread in a block of rows (size_blocks()).
block_work <- 1e10

# Features of a block handed to a caller's function, at most: 512 MB, 6,715
# series at 9,996 features, a second or so of the transform on 8 threads at
# 150 points, long beside the start of a call.
fun_block_bytes <- 2^29

# On one thread, bytes of series per block (size_blocks()); never fewer rows
# than one_thread_rows, though: each call of the module costs its groups'
# starts whatever its rows.
one_thread_bytes <- 2^21
one_thread_rows <- 1000

# Two tiles of the module's 8 series.
block_min_rows <- 16

# The features of the series set s under a fitted transform, handed block
# by block to fun(features, <fun_args>), whose results are bound in case
# order: rows of matrices, elements of vectors. plan is the call's plan
# (call_plan()): where the blocks run and on how many threads. fun = NULL
# keeps the features themselves. Callers that need only a summary of the
# features (scores, predictions) pass it as fun, so that no block's features
# outlive the block; to travel to future workers by reference, fun is best a
# namespace function and its data in fun_args. rows_per_block forces the
# rows of each block (the last one may have fewer); arg names the input in
# the messages about a failed block.
map_blocks <- function(object, s, plan, fun = NULL, fun_args = list(),
                       arg = "x", rows_per_block = NULL) {
  if (!progress_open()) {
    return(with_progress_bar(c(transform = 1), map_blocks(
      object, s, plan, fun, fun_args, arg, rows_per_block)))
  }
  object <- with_channel_plan(object)
  on_worker <- plan$parallel == "future"
  n <- n_cases(s)
  len <- mean_length(s)
  # A count that follows the machine may climb to every core during the
  # call, so its blocks of rows are sized for that.
  rows <- if (!is.null(rows_per_block)) {
    rows_per_block
  } else if (is.null(fun) && !on_worker && plan$most > 1L) {
    # The whole feature matrix is the result: made by one call, the module
    # fills it in place, where blocks would each be made apart and copied
    # into it on one thread (about 40 % of the work at 150 points on 8
    # threads).
    n
  } else {
    size_blocks(plan, n, len, object$num_features)
  }
  # A caller's function keeps only a summary of each block's features, and
  # no matrix of the whole set's features is filled: such blocks hold at
  # most fun_block_bytes of features, so that scoring a million series
  # holds no more than scoring a few thousand.
  if (!is.null(fun) && is.null(rows_per_block)) {
    rows <- min(rows, max(block_min_rows,
                          floor(fun_block_bytes / (8 * object$num_features))))
  }
  work <- features_block
  work_args <- list(object = object, n_threads = plan$threads, fun = fun,
                    fun_args = fun_args)
  slices <- if (plan$follows && len >= sliced_length) {
    work_slices(object, min(n, rows), len)
  }
  if (length(slices) > 1L) {
    work <- piloted_block
    work_args <- list(object = object, slices = slices,
                      pilot = new_thread_pilot(paste(object$num_features,
                                                     len), plan),
                      fun = fun, fun_args = fun_args)
  }
  if (n <= rows && !on_worker) {
    step <- block_progress(n)
    out <- do.call(work, c(list(s), work_args))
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
  # Blocks of near-equal size (a short last block would cost a whole call's
  # start for its groups), unless the caller forced their size: then
  # rows_per_block rows each, the last one shorter.
  at <- if (is.null(rows_per_block)) {
    ceiling(seq_len(n) * ceiling(n / rows) / n)
  } else {
    ceiling(seq_len(n) / rows)
  }
  blocks <- unname(split(seq_len(n), at))
  run_blocks(blocks, take = function(rows) subset_cases(s, rows), work = work,
             work_args = work_args, store = out$add, plan = plan, arg = arg)
  out$result(names)
}

# The work of one block, wherever it runs: its features, or what fun makes
# of them, on n_threads threads (the plan's count; on a future worker, that
# worker's, run_future_blocks()).
features_block <- function(part, object, n_threads, fun = NULL,
                           fun_args = list()) {
  features <- module_features(object, part, n_threads)
  # Named here, where the block's features have no other reference: named
  # in a function they were passed to, they would be copied whole.
  dimnames(features) <- block_dimnames(part, features)
  block_result(features, fun, fun_args)
}

# Columns are named as coef() names its rows.
block_dimnames <- function(part, features) {
  list(case_names(part), feature_names(ncol(features)))
}

block_result <- function(features, fun, fun_args) {
  if (is.null(fun)) features else do.call(fun, c(list(features), fun_args))
}

# The work of one block on a count that follows the machine: the block's
# groups of features are made a slice at a time (work_slices()), each slice
# on the count the pilot gives as it starts (new_thread_pilot()), and the
# pilot is told how long each took. Every group of a module call is a
# parallel region that waits for its slowest thread, so when other programs
# start during a call, the regions already begun on too many threads are
# each held up by a thread that lost its core (some 20 ms a region on the
# benchmark's machine, whatever the number of rows): a slice bounds how many
# regions run before the count is chosen again.
piloted_block <- function(part, object, slices, pilot, fun = NULL,
                          fun_args = list()) {
  rows <- n_cases(part)
  len <- mean_length(part)
  features <- zero_features(rows, object$num_features)
  for (slice in slices) {
    count <- pilot$count()
    began <- proc.time()[["elapsed"]]
    features[, slice$columns] <- module_features(slice$object, part, count)
    pilot$record(call_threads(count, rows, len),
                 as.double(rows) * len * length(slice$object$kernel_ids),
                 proc.time()[["elapsed"]] - began)
  }
  dimnames(features) <- block_dimnames(part, features)
  block_result(features, fun, fun_args)
}

# The slices of groups for a block of rows x len points on a count that
# follows the machine (see piloted_block()): none (NULL) for a block too
# small for the count to change usefully during it, else a first slice of a
# few groups (for the pilot's one-thread probe, when it needs one) and then
# slices of at most slice_groups groups.
work_slices <- function(object, rows, len) {
  n_groups <- length(object$kernel_ids)
  if (as.double(rows) * len * object$num_features < sliced_work ||
      n_groups <= probe_groups) {
    return(NULL)
  }
  rest <- seq.int(probe_groups + 1L, n_groups)
  groups <- c(list(seq_len(probe_groups)),
              unname(split(rest, ceiling(seq_along(rest) / slice_groups))))
  lapply(groups, function(g) group_slice(object, g))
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
# On one thread, blocks also hold at most one_thread_bytes of series: each
# group of features reads all of a call's series again, and once they no
# longer fit in the processor's caches every group waits on memory (10,000
# x 150 at one thread: 0.59 ms per series in one call, 0.385 in blocks of
# 2 MB, against 0.32 for 1,000 series alone). With more threads each one
# reads only its share of the rows, and the copies of the blocks would cost
# more than they save.
size_blocks <- function(plan, n, len, num_features) {
  row_work <- max(1, len) * max(1, num_features)
  per_thread <- max(block_min_rows, floor(block_work / row_work))
  if (plan$parallel != "future") {
    if (plan$most == 1L) {
      per_thread <- min(per_thread, max(one_thread_rows,
                                        floor(one_thread_bytes /
                                                (8 * max(1, len)))))
    }
    return(plan$most * per_thread)
  }
  rows <- 4 * max(1L, plan$set) * per_thread
  workers <- future::nbrOfWorkers()
  if (is.finite(workers) && workers > 1) {
    rows <- min(rows, ceiling(n / (2 * workers)))
  }
  max(1, rows)
}

