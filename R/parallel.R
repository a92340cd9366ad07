# Where blocks of rows run. Each block's input is taken on the caller, its
# work may run elsewhere, and its result is handed back in block order.

# Runs work(take(rows)) for each element of blocks (integer row indices) and
# calls store(rows, result) on the caller, in block order.
run_blocks <- function(blocks, take, work, store, parallel = "threads") {
  bar <- NULL
  total <- blocks[[length(blocks)]][length(blocks[[length(blocks)]])]
  if (interactive() && length(blocks) > 3L) {
    bar <- utils::txtProgressBar(min = 0, max = total, style = 3)
    on.exit(close(bar), add = TRUE)
  }
  for (rows in blocks) {
    store(rows, work(take(rows)))
    if (!is.null(bar)) {
      utils::setTxtProgressBar(bar, rows[length(rows)])
    }
  }
  invisible()
}

# Where blocks run: the argument, then the option velkor.parallel, then
# "threads" (this process, on the module's threads).
resolve_parallel <- function(parallel = NULL) {
  if (is.null(parallel)) {
    parallel <- getOption("velkor.parallel", "threads")
  }
  if (!identical(parallel, "threads")) {
    stop("parallel debe ser \"threads\".", call. = FALSE)
  }
  parallel
}
