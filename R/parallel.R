# Layer: where blocks of rows run. Each block's input is taken on the
# caller, its work runs here or on a worker of the user's future plan, and
# its result is handed back in block order. Progress moves by blocks through
# progressr, which reports only when the user has enabled a handler. The
# work is a namespace function with explicit arguments: it travels to a
# worker by reference, with only the data it is given.

# Runs work(take(rows), <work_args>) for each element of blocks (integer row
# indices) and calls store(rows, result) on the caller, in block order. arg
# names the input in the messages about a failed block; progress = FALSE
# reports nothing (for callers that report their own steps). With forks > 1
# and parallel = "threads", the blocks run on that many forked copies of
# this process at once (run_forked_blocks()).
run_blocks <- function(blocks, take, work, work_args, store,
                       parallel = "threads", arg = "x", progress = TRUE,
                       forks = 1L) {
  step <- if (!progress) {
    function(...) invisible()
  } else if (length(blocks) == 1L) {
    block_progress(length(blocks[[1L]]))
  } else {
    progressr::progressor(steps = length(blocks))
  }
  if (identical(parallel, "future")) {
    run_future_blocks(blocks, take, work, work_args, store, step, arg)
  } else if (forks > 1L) {
    run_forked_blocks(blocks, take, work, work_args, store, step, forks)
  } else {
    for (rows in blocks) {
      store(rows, do.call(work, c(list(take(rows)), work_args)))
      step()
    }
  }
  invisible()
}

# The progress of a call of a single block of n series: it can still take
# minutes, so it says so as it starts, and the bar ends when the block does.
block_progress <- function(n) {
  step <- progressr::progressor(steps = 1L)
  step(amount = 0, message = sprintf("un bloque de %d series", n))
  step
}

# Blocks on forked copies of this process, at most `workers` at a time,
# each taking its own input (the fork already holds the whole set, so no
# input is copied or sent) and sending back only work's result. A new
# worker starts as soon as the oldest one's result is read, so results are
# stored in block order while the others go on. A failed or lost worker
# stops the call.
run_forked_blocks <- function(blocks, take, work, work_args, store, step,
                              workers) {
  jobs <- vector("list", length(blocks))
  on.exit(drop_forked(jobs))
  launch <- function(i) {
    rows <- blocks[[i]]
    jobs[[i]] <<- parallel::mcparallel(
      do.call(work, c(list(take(rows)), work_args)), silent = TRUE)
  }
  for (i in seq_len(min(workers, length(blocks)))) {
    launch(i)
  }
  for (i in seq_along(blocks)) {
    value <- parallel::mccollect(jobs[[i]])[[1L]]
    jobs[i] <- list(NULL)
    if (is.null(value) || inherits(value, "try-error")) {
      rows <- blocks[[i]]
      why <- if (is.null(value)) "termin\u00f3 sin resultado"
             else trimws(as.character(value))
      stop(sprintf(paste0("El proceso auxiliar del bloque de filas %d a %d ",
                          "fall\u00f3: %s"), rows[1L], rows[length(rows)],
                   full_stop(why)), call. = FALSE)
    }
    if (i + workers <= length(blocks)) {
      launch(i + workers)
    }
    store(blocks[[i]], value)
    step()
  }
  invisible()
}

# Forked workers still running after an error or an interrupt are waited
# for, a block at most (an interrupt from the terminal reaches them too), so
# that none outlives the call.
drop_forked <- function(jobs) {
  jobs <- jobs[!vapply(jobs, is.null, logical(1))]
  if (length(jobs)) {
    parallel::mccollect(jobs, wait = TRUE)
  }
  invisible()
}

# Blocks on the workers of the current future plan. Only the block's input
# and work's arguments travel, so the whole set of series never does. Few
# blocks are in flight at once (twice the workers), so that neither inputs
# nor results pile up on the caller; results are stored in block order as
# they arrive. On an error, nothing is returned.
run_future_blocks <- function(blocks, take, work, work_args, store, step,
                              arg) {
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
      quote(do.call(work, c(list(input), work_args))), substitute = FALSE,
      globals = list(work = work, work_args = work_args,
                     input = take(rows)),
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
