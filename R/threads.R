# Process id of the R session that loaded velkor. A different Sys.getpid()
# later means we run in a forked child (parallel::mclapply, future's
# multicore), where GNU OpenMP hangs in the first multi-threaded region if the
# parent already ran one: such a child must stay on one thread.
.velkor_state <- new.env(parent = emptyenv())

.onLoad <- function(libname, pkgname) {
  .velkor_state$pid <- Sys.getpid()
  invisible()
}

in_forked_child <- function() {
  !identical(.velkor_state$pid, Sys.getpid())
}

# Resolves the thread count for the module: the argument, then the option
# velkor.threads, then the environment variable VELKOR_NUM_THREADS, then 0,
# which lets OpenMP choose. The first source that is set wins and must hold a
# single non-negative whole number; an empty environment variable counts as
# unset.
resolve_threads <- function(n_threads = NULL) {
  if (!is.null(n_threads)) {
    n <- check_count(n_threads, "n_threads", 0)
  } else if (!is.null(opt <- getOption("velkor.threads"))) {
    n <- check_count(opt, "La opci\u00f3n velkor.threads", 0)
  } else if (nzchar(env <- Sys.getenv("VELKOR_NUM_THREADS"))) {
    value <- suppressWarnings(as.numeric(env))
    n <- check_count(value, "La variable de entorno VELKOR_NUM_THREADS", 0)
  } else {
    n <- 0L
  }
  if (in_forked_child()) 1L else n
}

# Work in one block per thread, counted in pooled values (one per series,
# feature and point): about half a second, long enough that the
# module's per-group parallel regions and the copy into the result stay small
# beside it, short enough that an interrupt is not kept waiting.
block_work <- 5e8

# Rows per module call for series of len points (a mean, for sets of several
# lengths) and num_features features on n_threads threads.
block_rows <- function(len, num_features, n_threads) {
  row_work <- as.double(len) * num_features
  max(1, floor(block_work * block_threads(n_threads) / row_work))
}

# Threads a block is shared among: 0 lets OpenMP choose, usually one per
# processor.
block_threads <- function(n_threads) {
  if (n_threads > 0L) {
    return(n_threads)
  }
  cores <- parallel::detectCores()
  if (is.na(cores)) 1L else cores
}
