# Where blocks of rows run. Each block's input is taken on the caller, its
# work runs here or on a worker of the user's future plan, and its result is
# handed back in block order. Progress moves by blocks through progressr,
# which reports only when the user has enabled a handler.

# Runs work(take(rows)) for each element of blocks (integer row indices) and
# calls store(rows, result) on the caller, in block order. arg names the
# input in the messages about a failed block.
run_blocks <- function(blocks, take, work, store, parallel = "threads",
                       arg = "x") {
  # A single block is short: no progressor, so nothing shows.
  step <- if (length(blocks) > 1L) {
    progressr::progressor(steps = length(blocks))
  } else {
    function(...) invisible()
  }
  if (identical(parallel, "future")) {
    run_future_blocks(blocks, take, work, store, step, arg)
  } else {
    for (rows in blocks) {
      store(rows, work(take(rows)))
      step()
    }
  }
  invisible()
}

# Blocks on the workers of the current future plan. Only the block's input
# and a copy of work that holds just what work uses travel, so the whole set
# of series never does. Few blocks are in flight at once (twice the workers),
# so that neither inputs nor results pile up on the caller; results are
# stored in block order as they arrive. On an error, nothing is returned.
run_future_blocks <- function(blocks, take, work, store, step, arg) {
  work <- slim_closure(work)
  workers <- max(1, future::nbrOfWorkers())
  in_flight <- 2 * workers
  futures <- vector("list", length(blocks))
  done <- 0L
  on.exit(drop_futures(futures))
  collect <- function() {
    done <<- done + 1L
    value <- block_value(futures[[done]], blocks[[done]], arg)
    futures[done] <<- list(NULL)
    store(blocks[[done]], value)
    step()
  }
  for (i in seq_along(blocks)) {
    # Launch only onto a free worker. Left to wait for one itself, future
    # would, when a worker has died meanwhile, run the lost block again on
    # the relaunched worker before reporting it.
    repeat {
      ready <- vapply(futures[done + seq_len(i - 1L - done)],
                      future::resolved, logical(1))
      while (length(ready) && (ready[1L] || i - 1L - done >= in_flight)) {
        collect()
        ready <- ready[-1L]
      }
      if (sum(!ready) < workers) break
      Sys.sleep(0.01)
    }
    rows <- blocks[[i]]
    futures[[i]] <- future::future(
      quote(work(input)), substitute = FALSE,
      globals = list(work = work, input = take(rows)),
      packages = "velkor", seed = NULL,
      label = sprintf("velkor, filas %d a %d", rows[1L], rows[length(rows)]))
  }
  while (done < length(blocks)) {
    collect()
  }
}

# After an error: the blocks still running are waited for and their results
# dropped, so that the next use of the plan finds its workers idle. They are
# not interrupted: an interrupt that reaches a worker after its block is done
# would stop the next block it runs, a later call's.
drop_futures <- function(futures) {
  for (f in futures[!vapply(futures, is.null, logical(1))]) {
    tryCatch(suppressWarnings(future::value(f)), error = function(e) NULL)
  }
}

# The value of a block's future; an error there becomes one here that names
# the block's rows, and a worker that stopped says so.
block_value <- function(f, rows, arg) {
  where <- sprintf("el bloque de filas %d a %d de %s", rows[1L],
                   rows[length(rows)], arg)
  tryCatch(future::value(f), error = function(e) {
    msg <- full_stop(conditionMessage(e))
    if (inherits(e, "FutureError")) {
      stop("El worker que calculaba ", where, " se detuvo sin devolverlo: ",
           msg, call. = FALSE)
    }
    stop(toupper(substring(where, 1, 1)), substring(where, 2),
         " fall\u00f3 en un worker: ", msg, call. = FALSE)
  })
}

full_stop <- function(msg) {
  msg <- sub("\\s+$", "", msg)
  if (grepl("[.!?]$", msg)) msg else paste0(msg, ".")
}

# A copy of the closure f whose environment holds only the variables f uses
# from the frames it was made in (closures among them slimmed the same way),
# above the namespace or global environment it was made under. Serialising it
# then carries what f needs and not the rest of its callers' frames (the full
# set of series, say), nor the source it was parsed from.
slim_closure <- function(f, seen = list()) {
  env <- environment(f)
  if (is.null(env) || (is_top(env) && !identical(env, globalenv()))) {
    return(f)
  }
  seen <- c(seen, f)
  keep <- new.env(parent = topenv(env))
  for (name in codetools::findGlobals(f)) {
    e <- env
    while (!is_top(e) && !exists(name, envir = e, inherits = FALSE)) {
      e <- parent.env(e)
    }
    if (is_top(e) && !(identical(e, globalenv()) &&
                       exists(name, envir = e, inherits = FALSE))) {
      next
    }
    value <- get(name, envir = e, inherits = FALSE)
    if (is.function(value) &&
        !any(vapply(seen, identical, logical(1), value))) {
      value <- slim_closure(value, seen)
    }
    assign(name, value, envir = keep)
  }
  environment(f) <- keep
  # Source references point at the whole parsed file.
  utils::removeSource(f)
}

# Frames where variable lookup leaves the closure's own frames: namespaces,
# the global environment and what lies above it.
is_top <- function(env) {
  isNamespace(env) || identical(env, globalenv()) ||
    identical(env, baseenv()) || identical(env, emptyenv())
}

# Rows per block: on this machine, what block_rows() gives for the thread
# count. On future workers, four times what one worker does in the same time
# with its threads (one when the caller set none): launching and collecting
# a future costs tens of milliseconds, and tenths of a second on a cluster
# plan that garbage-collects its workers after each. Never fewer than two
# blocks per worker, so that every worker has work until near the end.
block_size <- function(parallel, n, len, num_features, n_threads) {
  if (!identical(parallel, "future")) {
    return(block_rows(len, num_features, n_threads))
  }
  size <- 4 * block_rows(len, num_features, max(1L, n_threads[1L]))
  workers <- future::nbrOfWorkers()
  if (is.finite(workers) && workers > 1) {
    size <- min(size, ceiling(n / (2 * workers)))
  }
  max(1, size)
}

# Threads for a block on a future worker. A count the caller set (argument,
# option or environment variable, resolved on the caller) is used as given.
# Otherwise the worker resolves its own default, from the cores that
# parallelly::availableCores() reports there: future limits that to one on
# its multisession and cluster workers, so that several workers on one
# machine do not each claim every core, and on a scheduler's node it is what
# the job was granted. A forked worker (plan multicore) stays on one thread,
# as anywhere else.
worker_threads <- function(n_threads) resolve_threads(n_threads)

# Where blocks run: the argument, then the option velkor.parallel, then
# "threads" (this process, on the module's threads). "future" needs the
# future package.
resolve_parallel <- function(parallel = NULL) {
  what <- "parallel"
  if (is.null(parallel)) {
    parallel <- getOption("velkor.parallel", "threads")
    what <- "La opci\u00f3n velkor.parallel"
  }
  if (!is.character(parallel) || length(parallel) != 1L || is.na(parallel) ||
      !parallel %in% c("threads", "future")) {
    stop(what, " debe ser \"threads\" o \"future\".", call. = FALSE)
  }
  if (parallel == "future" && !requireNamespace("future", quietly = TRUE)) {
    stop(what, " = \"future\" necesita el paquete future, que no est\u00e1 ",
         "instalado: inst\u00e1lelo con install.packages(\"future\").",
         call. = FALSE)
  }
  parallel
}
