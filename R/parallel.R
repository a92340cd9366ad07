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
# this process at once (run_forked_blocks()), as the caller's plan allows.
run_blocks <- function(blocks, take, work, work_args, store,
                       parallel = "threads", arg = "x", progress = TRUE,
                       forks = 1L) {
  if (progress && !progress_open()) {
    # Called outside a call that opened a bar: the blocks are the call.
    return(with_progress_bar(c(blocks = 1), run_blocks(
      blocks, take, work, work_args, store, parallel, arg, progress, forks)))
  }
  step <- if (!progress) {
    function(...) invisible()
  } else if (length(blocks) == 1L) {
    block_progress(length(blocks[[1L]]))
  } else {
    progress_counter(length(blocks))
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
# outlives the call. With one worker, or a single job, the jobs run here, in
# order, with the same values.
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
  running <- vector("list", length(jobs))
  on.exit(stop_forks(running))
  launch <- function(i) {
    running[[i]] <<- parallel::mcparallel(
      do.call(work, c(list(jobs[[i]]), args)), silent = TRUE)
  }
  for (i in seq_len(min(workers, length(jobs)))) {
    launch(i)
  }
  for (i in seq_along(jobs)) {
    value <- parallel::mccollect(running[[i]])[[1L]]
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
  stopf(full_stop(gettextf("The worker process %s failed: %s", what, why,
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

# A pool of forked workers that serve many small jobs, for work whose rounds
# are too many and too short to fork for each (the minibatches of the
# streamed training: a fork's start, tens of milliseconds once the session
# holds a large cache, would cost more than a minibatch's work). Each worker
# is forked once with `data` (copied by the fork, never sent) and then runs
# work(data, task, common) for each task it is sent over its own socket,
# sending back the value. run(tasks, common) spreads a list of tasks over
# the workers (task i to worker (i - 1) %% workers + 1), every one of them
# given the same `common`, and returns their values in order; stop() ends
# the workers. NULL when the workers cannot start (no free port, say): the
# caller then does the work itself, with the same values. name is the
# phrase that names the pool's work in its errors. run()'s upcoming, tasks
# spread as its tasks are, are handed to prepare(data, tasks) on each worker
# once it has replied, so that a worker reads ahead the next round's input
# while the session waits for the others and uses their values; what it
# prepares is the work's own business (work must give the same value
# without it).
#
# The sockets carry the tasks and small values. What is large (from
# exchange_bytes: the common value, written once for all the workers, and
# the values coming back) goes through files in a folder of the session's
# temporary directory that only this user can read: R reads a socket 4 KB
# at a time, so the weights of a ten-class model (800 KB) took about 1 ms
# per worker each way, one worker after another, and the exchange of a
# minibatch 17 to 23 ms against 8 to 19 ms through files
# (bench/results/2026-12-18-pool-files.md).
fork_pool <- function(workers, work, data, name, prepare = NULL) {
  if (workers <= 1L || .Platform$OS.type != "unix") {
    return(NULL)
  }
  port <- tryCatch(parallelly::freePort(), error = function(e) NA_integer_)
  server <- if (!is.na(port)) {
    tryCatch(serverSocket(port), error = function(e) NULL)
  }
  if (is.null(server)) {
    return(NULL)
  }
  on.exit(close(server))
  jobs <- vector("list", workers)
  cons <- vector("list", workers)
  folder <- exchange_folder()
  # Closing a worker's socket ends its loop; after a failure the workers
  # are killed instead, since one may be busy with a task.
  stop_all <- function(kill = FALSE) {
    for (con in cons[!vapply(cons, is.null, logical(1))]) {
      try(close(con), silent = TRUE)
    }
    cons[] <<- list(NULL)
    stop_forks(jobs, kill = kill)
    jobs[] <<- list(NULL)
    if (!is.null(folder)) {
      unlink(folder, recursive = TRUE)
      folder <<- NULL
    }
    invisible()
  }
  started <- FALSE
  on.exit(if (!started) stop_all(kill = TRUE), add = TRUE)
  # The socket listens where any process may connect: a worker proves it is
  # one of ours with a secret that only a fork of this process holds, read
  # as raw bytes before anything is unserialised from it.
  secret <- pool_secret()
  for (j in seq_len(workers)) {
    jobs[[j]] <- parallel::mcparallel(
      serve_pool(port, secret, work, data, prepare), silent = TRUE)
    cons[[j]] <- accept_worker(server, secret)
    if (is.null(cons[[j]])) {
      return(NULL)
    }
  }
  started <- TRUE
  # The file of a round's reply from worker j, or of task i of each().
  reply_file <- function(what) {
    if (!is.null(folder)) file.path(folder, paste0("reply-", what))
  }
  # A worker's reply: its value, read from the file it names when it wrote
  # one, or NULL when it failed or died.
  receive <- function(con) {
    reply <- tryCatch(unserialize(con), error = function(e) NULL)
    if (inherits(reply, "velkor_exchange")) {
      reply <- tryCatch(read_exchange(unclass(reply)), error = function(e) {
        structure(conditionMessage(e), class = "try-error")
      })
    }
    reply
  }
  spread <- function(tasks) {
    lapply(seq_len(min(workers, length(tasks))), function(j) {
      seq(j, length(tasks), by = workers)
    })
  }
  run <- function(tasks, common = NULL, upcoming = NULL) {
    ok <- FALSE
    on.exit(if (!ok) stop_all(kill = TRUE))
    mine <- spread(tasks)
    ahead <- spread(upcoming)
    # A common value that cannot be written (a full disk) goes with the
    # tasks instead.
    shared <- if (!is.null(common) && !is.null(folder) &&
                  utils::object.size(common) >= exchange_bytes) {
      tryCatch(write_exchange(common, file.path(folder, "common")),
               error = function(e) NULL)
    }
    for (j in seq_along(mine)) {
      serialize(list(tasks = tasks[mine[[j]]], common_file = shared,
                     common = if (is.null(shared)) common,
                     reply = reply_file(j),
                     upcoming = if (j <= length(ahead)) upcoming[ahead[[j]]]),
                cons[[j]], xdr = FALSE)
    }
    values <- vector("list", length(tasks))
    for (j in seq_along(mine)) {
      value <- receive(cons[[j]])
      if (!is.list(value)) {
        stop_fork_error(name, value)
      }
      values[mine[[j]]] <- value
    }
    ok <- TRUE
    values
  }
  # Tasks streamed through the pool: each worker has up to `ahead` tasks
  # queued, so it starts its next one while the session stores the last
  # one's value; values are handed to store(i, value) in the tasks' order.
  # name(task) names a task in the error of a failed worker.
  each <- function(tasks, store, name = function(task) "", ahead = 2L) {
    ok <- FALSE
    on.exit(if (!ok) stop_all(kill = TRUE))
    worker_of <- function(i) (i - 1L) %% workers + 1L
    send <- function(i) {
      serialize(list(tasks = tasks[i], reply = reply_file(paste0("t", i))),
                cons[[worker_of(i)]], xdr = FALSE)
    }
    for (i in seq_len(min(length(tasks), ahead * workers))) {
      send(i)
    }
    for (i in seq_along(tasks)) {
      value <- receive(cons[[worker_of(i)]])
      if (!is.list(value)) {
        stop_fork_error(name(tasks[[i]]), value)
      }
      if (i + ahead * workers <= length(tasks)) {
        send(i + ahead * workers)
      }
      store(i, value[[1L]])
      rm(value)
    }
    ok <- TRUE
    invisible()
  }
  list(run = run, each = each, stop = function() stop_all())
}

# The size from which a value goes through a file: a file costs about a
# quarter of a millisecond more than a socket whatever its size, and a
# socket about 2.5 ms per MB more than a file; the exchange of a minibatch
# of eight workers broke even at about 240 KB a part
# (bench/results/2026-12-18-pool-files.md).
exchange_bytes <- 2^18

# The pool's folder for its exchanges, readable by this user alone, or NULL
# when none can be made (the replies then come through the sockets).
exchange_folder <- function() {
  folder <- tempfile("pool-")
  made <- tryCatch(dir.create(folder, mode = "0700"), warning = function(w) {
    FALSE
  }, error = function(e) FALSE)
  if (isTRUE(made)) folder
}

# value written to file, whose path is returned; read back by
# read_exchange(), which removes the file unless others are still to read
# it (the common value, read by every worker and written over by the next
# round).
write_exchange <- function(value, file) {
  con <- file(file, "wb")
  on.exit(close(con))
  serialize(value, con, xdr = FALSE)
  file
}

read_exchange <- function(file, remove = TRUE) {
  con <- file(file, "rb")
  on.exit({
    close(con)
    if (remove) unlink(file)
  })
  unserialize(con)
}

# Random bytes from the system, never from R's random stream, which belongs
# to the user.
pool_secret <- function() {
  con <- file("/dev/urandom", "rb", raw = TRUE)
  on.exit(close(con))
  readBin(con, "raw", 32L)
}

# Both ends of a pool's sockets send at once what they are given: with the
# system's default (Nagle's algorithm against the peer's delayed
# acknowledgements) an exchange whose last write was small waited about 40
# ms, 48 ms in all against 3 ms for a minibatch of a model with one
# output (bench/results/2026-12-18-stream-epochs.md). The option is read by
# socketAccept() and socketConnection() as their default, and ignored by
# versions of R without it.
no_delay <- function() options(socketOptions = "no-delay")

# The next connection to server that sends the secret, or NULL when none
# comes within a minute; connections that do not are closed.
accept_worker <- function(server, secret, tries = 8L) {
  old <- no_delay()
  on.exit(options(old))
  for (i in seq_len(tries)) {
    con <- tryCatch(
      socketAccept(server, blocking = TRUE, open = "a+b", timeout = 60),
      error = function(e) NULL)
    if (is.null(con)) {
      return(NULL)
    }
    sent <- tryCatch(readBin(con, "raw", length(secret)),
                     error = function(e) raw())
    if (identical(sent, secret)) {
      return(con)
    }
    close(con)
  }
  NULL
}

# A pool worker's loop: prove itself with the secret, then read a message
# (a list of tasks, what they share, and where to write the reply) and send
# back the list of their values (or the error), until the session closes
# the socket. A large value written to the reply file is announced by its
# path; a small one, or one that cannot be written, is sent whole. Then the
# upcoming tasks are prepared, if any; a failure there is left for the task
# itself to meet.
serve_pool <- function(port, secret, work, data, prepare = NULL) {
  no_delay()
  con <- socketConnection("localhost", port, blocking = TRUE, open = "a+b",
                          timeout = 3600)
  on.exit(close(con))
  writeBin(secret, con)
  repeat {
    msg <- tryCatch(unserialize(con), error = function(e) NULL)
    if (is.null(msg)) {
      break
    }
    value <- tryCatch({
      common <- if (is.null(msg$common_file)) msg$common
                else read_exchange(msg$common_file, remove = FALSE)
      lapply(msg$tasks, function(task) work(data, task, common))
    }, error = function(e) {
      structure(conditionMessage(e), class = "try-error")
    })
    if (!is.null(msg$reply) && is.list(value) &&
        utils::object.size(value) >= exchange_bytes) {
      value <- tryCatch(structure(write_exchange(value, msg$reply),
                                  class = "velkor_exchange"),
                        error = function(e) value)
    }
    upcoming <- msg$upcoming
    rm(msg)
    serialize(value, con, xdr = FALSE)
    rm(value)
    if (!is.null(prepare) && length(upcoming)) {
      try(prepare(data, upcoming), silent = TRUE)
    }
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
      label = gettextf("velkor, rows %d to %d", rows[1L], rows[length(rows)],
                       domain = "R-velkor"))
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
  first <- rows[1L]
  last <- rows[length(rows)]
  tryCatch(future::value(f), error = function(e) {
    msg <- full_stop(conditionMessage(e))
    if (inherits(e, "FutureError")) {
      stopf(gettextf("The worker computing the block of rows %d to %d of %s stopped without returning it: %s",
                     first, last, arg, msg, domain = "R-velkor"), "worker")
    }
    stopf(gettextf("The block of rows %d to %d of %s failed on a worker: %s",
                   first, last, arg, msg, domain = "R-velkor"), "worker")
  })
}
