# Layer: where blocks of rows run. Each block's input is taken on the
# caller, its work runs here or on a worker of the user's future plan, and
# its result is handed back in block order. Progress moves by blocks through
# progressr, which reports only when the user has enabled a handler. The
# work is a namespace function with explicit arguments: it travels to a
# worker by reference, with only the data it is given.

# Runs work(take(rows), <work_args>) for each element of blocks (integer row
# indices) and calls store(rows, result) on the caller, in block order,
# where the call's plan runs them: here, or on the workers of the user's
# future plan. arg names the input in the messages about a failed block;
# progress = FALSE reports nothing (for callers that report their own
# steps). With forks > 1 (as the plan allows), the blocks run on that many
# forked copies of this process at once (run_forked_blocks()).
run_blocks <- function(blocks, take, work, work_args, store,
                       plan = single_plan(), arg = "x", progress = TRUE,
                       forks = 1L) {
  if (progress && !progress_open()) {
    # Called outside a call that opened a bar: the blocks are the call.
    return(with_progress_bar(c(blocks = 1), run_blocks(
      blocks, take, work, work_args, store, plan, arg, progress, forks)))
  }
  step <- if (!progress) {
    function(...) invisible()
  } else if (length(blocks) == 1L) {
    block_progress(length(blocks[[1L]]))
  } else {
    progress_counter(length(blocks))
  }
  if (identical(plan$parallel, "future")) {
    run_future_blocks(blocks, take, work, work_args, store, step, arg,
                      plan$set)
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

# The progress of a single block of n series, within the call's bar: it
# can still take minutes, so it says so as it starts, and its step moves
# the bar to the end of the phase.
block_progress <- function(n) {
  progress_at(0, message = sprintf(ngettext(n, "a block of %d series",
                                            "a block of %d series",
                                            domain = "R-velkor"), n))
  progress_counter(1L)
}

# Blocks on forked copies of this process (fork_jobs()), each taking its
# own input: the fork already holds the whole set, so no input is copied or
# sent, and only work's result comes back.
run_forked_blocks <- function(blocks, take, work, work_args, store, step,
                              workers) {
  fork_jobs(blocks, function(rows, take, work, work_args) {
    do.call(work, c(list(take(rows)), work_args))
  }, list(take = take, work = work, work_args = work_args), workers,
  store = function(i, value) {
    store(blocks[[i]], value)
    step()
  }, name = block_name)
  invisible()
}

# A block of rows as a forked job's errors name it.
block_name <- function(rows) {
  gettextf("for the block of rows %d to %d", rows[1L], rows[length(rows)],
           domain = "R-velkor")
}

# The one way velkor forks. Runs work(job, <args>) for each of jobs on at
# most `workers` forked copies of this process at once, and returns the
# values in the jobs' order, or hands each to store(i, value) in that order
# as it comes (then returns NULL), so that a caller can add results in as
# they are read and hold one at a time. A new worker starts as soon as the
# oldest one's result is read, so results are taken in order while the
# others go on. work and args reach the worker through the fork itself,
# never serialised: only the value comes back. name(job) names a job in the
# error of a failed or lost worker, which stops the call. On an error or an
# interrupt, the workers still running are stopped and reaped, so that none
# outlives the call; if the session itself dies, its guard (fork_guard())
# kills them. With one worker, or a single job, the jobs run here, in order,
# with the same values.
fork_jobs <- function(jobs, work, args = list(), workers = 1L, store = NULL,
                      name = function(job) "") {
  values <- if (is.null(store)) vector("list", length(jobs))
  keep <- function(i, value) {
    if (is.null(store)) values[i] <<- list(value) else store(i, value)
  }
  if (workers <= 1L || length(jobs) <= 1L) {
    for (i in seq_along(jobs)) {
      keep(i, do.call(work, c(list(jobs[[i]]), args)))
    }
    return(values)
  }
  guard <- fork_guard("jobs")
  running <- vector("list", length(jobs))
  on.exit({
    stop_forks(running)
    guard$stop()
  })
  launch <- function(i) {
    running[[i]] <<- parallel::mcparallel({
      guard$leave()
      do.call(work, c(list(jobs[[i]]), args))
    }, silent = TRUE)
    guard$add(running[[i]]$pid)
  }
  for (i in seq_len(min(workers, length(jobs)))) {
    launch(i)
  }
  for (i in seq_along(jobs)) {
    value <- parallel::mccollect(running[[i]])[[1L]]
    guard$drop(running[[i]]$pid)
    running[i] <- list(NULL)
    if (is.null(value) || inherits(value, "try-error")) {
      stop_fork_error(name(jobs[[i]]), value)
    }
    if (i + workers <= length(jobs)) {
      launch(i + workers)
    }
    keep(i, value)
    rm(value)
  }
  values
}

# The error of a forked worker whose job (named by `what`, a phrase such as
# "for the block of rows 1 to 500") failed with its try-error, or died (NULL).
stop_fork_error <- function(what, value) {
  why <- if (is.null(value)) gettext("it ended without a result",
                                     domain = "R-velkor")
         else trimws(as.character(value))
  signal_error(full_stop(gettextf("The worker process %s failed: %s", what, why,
                                  domain = "R-velkor")), "worker")
}

# Forked workers still running after an error or an interrupt: stopped
# (kill = TRUE), and reaped so that none is left behind. Their results, if
# any, are dropped.
stop_forks <- function(jobs, kill = TRUE) {
  jobs <- jobs[!vapply(jobs, is.null, logical(1))]
  if (!length(jobs)) {
    return(invisible())
  }
  if (kill) {
    for (job in jobs) {
      tools::pskill(job$pid, tools::SIGTERM)
    }
  }
  suppressWarnings(parallel::mccollect(jobs, wait = TRUE))
  invisible()
}

# A folder of the system's temporary folder (the parent of the session's
# own, or `root`) for the files of one forking call or cache, readable by
# this user alone; where none can be made there, an error condition (not
# signalled) whose message says why. Its name holds this process's id: a folder left by a
# session that was killed with its guard (say, by the system running out of
# memory) is then known as stale, and removed by the next call that makes
# one there (remove_stale()). kind names the call's work: "pool", "jobs",
# or "cache".
private_folder <- function(kind, root = dirname(tempdir())) {
  remove_stale(root)
  folder <- tempfile(sprintf("velkor-%s-%d-", kind, Sys.getpid()),
                     tmpdir = root)
  why <- tryCatch({
    if (dir.create(folder, mode = "0700")) NULL else "dir.create() failed"
  }, warning = conditionMessage, error = conditionMessage)
  if (!is.null(why)) {
    unlink(folder, recursive = TRUE)
    return(simpleError(why))
  }
  Sys.chmod(folder, "0700", use_umask = FALSE)
  folder
}

# The folders of root that private_folder() made for sessions no longer
# running (no process of that id), owned by this user: removed.
remove_stale <- function(root) {
  found <- list.files(root, "^velkor-(pool|jobs|cache)-[0-9]+-[0-9a-f]+$",
                      full.names = TRUE)
  if (!length(found)) {
    return(invisible())
  }
  pids <- as.integer(sub("^velkor-[a-z]+-([0-9]+)-.*$", "\\1",
                         basename(found)))
  info <- file.info(found, extra_cols = TRUE)
  mine <- info$isdir %in% TRUE &
    info$uname %in% Sys.info()[["effective_user"]]
  gone <- !vapply(pids, process_alive, logical(1))
  unlink(found[mine & gone], recursive = TRUE)
  invisible()
}

process_alive <- function(pid) {
  pid == Sys.getpid() || isTRUE(tools::pskill(pid, 0L))
}

# The guard of a forking call: a forked process that does nothing while
# the session lives, and cleans up after it if it dies, whatever ended it
# (SIGKILL included, which no handler of the session sees). It reads a pipe
# whose only writer is the session: each worker's process id as it starts
# (add()) and as it is reaped (drop()), then "done" when the call ends
# (stop(), which also reaps the guard and removes the folder). The end of
# the pipe without "done" means the session is gone: the guard kills the
# workers still listed, even one busy in a long computation that would not
# notice for minutes, removes the call's folder and `also`, and ends.
# Every process forked while the pipe is open holds a copy of its writing
# end, so each worker closes its copy first thing (leave()); the guard is
# forked before the pool opens its own pipes, so it holds none of theirs.
# Where no folder can be made, the call runs without a guard (why says
# what failed).
fork_guard <- function(kind, also = character()) {
  folder <- if (.Platform$OS.type == "unix") private_folder(kind)
  if (!is.character(folder)) {
    nothing <- function(...) invisible()
    why <- if (is.null(folder)) "" else conditionMessage(folder)
    return(list(folder = NULL, why = why, add = nothing, drop = nothing,
                leave = nothing, stop = nothing))
  }
  path <- file.path(folder, "guard")
  # Opened for reading and writing, a named pipe does not wait for a
  # reader; not blocking, a write can never hang the session.
  pipe <- fifo(path, "w+b", blocking = FALSE)
  Sys.chmod(path, "0600", use_umask = FALSE)
  job <- parallel::mcparallel(guard_watch(pipe, path, c(folder, also)),
                              silent = TRUE, mc.set.seed = FALSE)
  # A line the pipe cannot take (the guard gone, its pipe full) is left
  # out: the call goes on, only less guarded.
  tell <- function(line) {
    if (!is.null(pipe)) {
      tryCatch(writeLines(line, pipe), error = identity, warning = identity)
    }
    invisible()
  }
  list(folder = folder,
       add = function(pid) tell(paste0("+", pid)),
       drop = function(pid) tell(paste0("-", pid)),
       leave = function() close(pipe),
       stop = function() {
         if (!is.null(pipe)) {
           tell("done")
           close(pipe)
           pipe <<- NULL
           suppressWarnings(parallel::mccollect(job, wait = TRUE))
           unlink(folder, recursive = TRUE)
         }
         invisible()
       })
}

# The guard's loop (see fork_guard()), in the forked guard: its own copy
# of the session's end of the pipe is closed once it has the reading end,
# so that the pipe ends when the session's copy does.
guard_watch <- function(pipe, path, remove) {
  con <- file(path, "r", raw = TRUE)
  close(pipe)
  pids <- integer()
  repeat {
    line <- readLines(con, n = 1L, warn = FALSE)
    if (!length(line)) {
      break
    }
    if (identical(line, "done")) {
      return(invisible())
    }
    pid <- as.integer(substring(line, 2L))
    pids <- if (startsWith(line, "+")) c(pids, pid) else setdiff(pids, pid)
  }
  orphan_exit(remove, pids)
}

# The end of a process forked by a session that is gone: the processes
# pids killed, the paths removed, then this process killed too. Its exit
# through the parallel package would wait for a signal from the session,
# forever.
orphan_exit <- function(paths, pids = integer()) {
  for (pid in pids) {
    tools::pskill(pid, tools::SIGKILL)
  }
  unlink(paths, recursive = TRUE)
  tools::pskill(Sys.getpid(), tools::SIGKILL)
}

# Blocks on the workers of the current future plan. Only the block's input
# and work's arguments travel, so the whole set of series never does. Few
# blocks are in flight at once (twice the workers), so that neither inputs
# nor results pile up on the caller; results are stored in block order as
# they arrive. On an error, nothing is returned. A work that takes n_threads
# is given the worker's own count (future_block()), from set, the count the
# caller set.
run_future_blocks <- function(blocks, take, work, work_args, store, step,
                              arg, set = NULL) {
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
      quote(future_block(work, input, work_args, set)), substitute = FALSE,
      globals = list(future_block = future_block, work = work,
                     work_args = work_args, input = take(rows), set = set),
      packages = "velkor", seed = NULL,
      label = gettextf("velkor, rows %d to %d", rows[1L], rows[length(rows)],
                       domain = "R-velkor"))
  }
  while (done < length(blocks)) {
    collect()
  }
}

# A block's work on a future worker: the worker's count is decided here,
# once for the block (start_threads()), and handed to a work that takes one.
future_block <- function(work, input, work_args, set) {
  if ("n_threads" %in% names(formals(work))) {
    work_args$n_threads <- start_threads(set)
  }
  do.call(work, c(list(input), work_args))
}

# After an error: the blocks still running are waited for and their results
# dropped, so that the next use of the plan finds its workers idle. They are
# not interrupted: an interrupt that reaches a worker after its block is done
# would stop the next block it runs, a later call's. Their own errors, if
# any, come after the one the call reports, and are dropped with them.
drop_futures <- function(futures) {
  for (f in futures[!vapply(futures, is.null, logical(1))]) {
    tryCatch(suppressWarnings(future::value(f)), error = identity)
  }
}

# The value of a block's future; an error there becomes one here that names
# the block's rows, and a worker that stopped says so.
block_value <- function(f, rows, arg) {
  first <- rows[1L]
  last <- rows[length(rows)]
  tryCatch(future::value(f), error = function(e) {
    msg <- full_stop(conditionMessage(e))
    if (inherits(e, "FutureError")) {
      signal_error(gettextf("The worker computing the block of rows %d to %d of %s stopped without returning it: %s",
                            first, last, arg, msg,
                            domain = "R-velkor"), "worker")
    }
    signal_error(gettextf("The block of rows %d to %d of %s failed on a worker: %s",
                          first, last, arg, msg, domain = "R-velkor"), "worker")
  })
}
