# Layer: the pool of forked workers of the streamed training, above
# parallel.R's forks and guards. Each worker is forked once with the data
# it works on and then serves many small tasks, for work whose rounds are
# too many and too short to fork for each (the first pass's blocks of
# counts, the minibatches' pieces: a fork's start, tens of milliseconds
# once the session holds a large cache, would cost more than a minibatch's
# work).

# A pool of `workers` forked workers, each forked with `data` (copied by
# the fork, never sent), that run work(data, task, common) for the tasks
# they are sent; name is the phrase that names the pool's work in its
# errors. A list with
#   * run(tasks, store, common, upcoming, name, ahead): the one way to hand
#     out tasks, task i to worker (i - 1) %% workers + 1, each worker
#     holding at most `ahead` of them at once (so that it starts its next
#     one while the session uses the last one's value), every one given the
#     same `common`; the values are handed to store(i, value) in the
#     tasks' order, or returned in that order when store is NULL.
#     upcoming, tasks spread as tasks are, are handed to prepare(data,
#     tasks) on each worker once it has sent its last value of the call, so
#     that it reads ahead the next call's input while the session waits for
#     the others and uses their values; what it prepares is the work's own
#     business (work must give the same value without it). name(task)
#     names a task in the error of a failed worker;
#   * stop(): ends the workers.
# also: files or folders that the pool's guard removes with the pool's
# folder if the session dies.
#
# NULL, after a message of class velkor_message_pool that says why, when
# the pool cannot start (no private folder can be made for its pipes): the
# caller then does the work itself, with the same values. NULL without a
# word for a single worker, or where R cannot fork (Windows).
#
# The session and each worker talk through two named pipes in the pool's
# folder, which only this user can open: no network, so no other process
# can reach the workers or stall the pool. Each end is held by one process
# alone (every worker closes the session's ends it inherited from earlier
# workers' forks), so a worker reads the end of its pipe when the session
# dies, and the session when the worker does.
#
# The pipes carry the tasks and small values. What is large (from
# exchange_bytes: the common value, written once for all the workers, and
# the values coming back) goes through files in the pool's folder: one
# worker after another, the weights of a ten-class model (800 KB) took
# about 1 ms per worker each way through the sockets the pool used before,
# and the exchange of a minibatch 17 to 23 ms against 8 to 19 ms through
# files (bench/results/2026-12-18-pool-files.md).
fork_pool <- function(workers, work, data, name, prepare = NULL,
                      also = character()) {
  if (workers <= 1L || .Platform$OS.type != "unix") {
    return(NULL)
  }
  guard <- fork_guard("pool", also)
  folder <- guard$folder
  if (is.null(folder)) {
    signal_message(gettextf("The forked workers %s could not start (%s): the session does their work itself.",
                            name, guard$why, domain = "R-velkor"), "pool")
    return(NULL)
  }
  jobs <- vector("list", workers)
  to <- vector("list", workers)
  from <- vector("list", workers)
  # A stop message ends each worker's loop; after a failure the workers are
  # killed instead, since one may be busy with a task.
  stop_all <- function(kill = FALSE) {
    for (j in seq_len(workers)) {
      if (!is.null(to[[j]])) {
        if (!kill) {
          # A worker that has gone needs no stop message: it is reaped
          # below all the same.
          tryCatch(send_message(NULL, to[[j]]), error = identity)
        }
        close(to[[j]])
      }
      if (!is.null(from[[j]])) close(from[[j]])
    }
    to[] <<- list(NULL)
    from[] <<- list(NULL)
    stop_forks(jobs, kill = kill)
    jobs[] <<- list(NULL)
    guard$stop()
    invisible()
  }
  started <- FALSE
  on.exit(if (!started) stop_all(kill = TRUE))
  for (j in seq_len(workers)) {
    inbound <- pipe_ends(file.path(folder, paste0("to-", j)))
    outbound <- pipe_ends(file.path(folder, paste0("from-", j)))
    to[[j]] <- inbound$write
    from[[j]] <- outbound$read
    inherited <- c(to[seq_len(j)], from[seq_len(j)])
    jobs[[j]] <- parallel::mcparallel({
      guard$leave()
      for (con in inherited) close(con)
      serve_pool(inbound$read, outbound$write, folder, work, data, prepare)
    }, silent = TRUE)
    close(inbound$read)
    close(outbound$write)
    guard$add(jobs[[j]]$pid)
  }
  started <- TRUE
  calls <- 0L
  worker_of <- function(i) (i - 1L) %% workers + 1L
  # A message to worker j; one that has died (its pipe has no reader)
  # fails as one that ended without a result.
  send <- function(msg, j, what) {
    withCallingHandlers(send_message(msg, to[[j]]), error = function(e) {
      stop_fork_error(what, NULL)
    })
  }
  # Worker j's reply: the value it sent, or read from the file it named.
  # A reply that cannot be read means the worker has gone (its end of the
  # pipe closed), and one that says the work failed carries its message.
  receive <- function(j, what) {
    reply <- withCallingHandlers(unserialize(from[[j]]), error = function(e) {
      stop_fork_error(what, NULL)
    })
    if (inherits(reply, "try-error")) {
      stop_fork_error(what, reply)
    }
    if (inherits(reply, "velkor_exchange")) {
      reply <- withCallingHandlers(read_exchange(unclass(reply)),
                                   error = function(e) {
                                     stop_fork_error(what, conditionMessage(e))
                                   })
    }
    reply$value
  }
  run <- function(tasks, store = NULL, common = NULL, upcoming = NULL,
                  name = NULL, ahead = length(tasks)) {
    label <- function(task) if (is.null(name)) pool_name else name(task)
    ok <- FALSE
    on.exit(if (!ok) stop_all(kill = TRUE))
    calls <<- calls + 1L
    values <- if (is.null(store)) vector("list", length(tasks))
    # A common value that cannot be written (a full disk) goes with the
    # tasks instead.
    shared <- if (!is.null(common) &&
                  utils::object.size(common) >= exchange_bytes) {
      tryCatch(write_exchange(common, file.path(folder, "common")),
               error = identity)
    }
    if (inherits(shared, "error")) {
      shared <- NULL
    }
    # Each worker's last task of the call carries its upcoming tasks.
    last <- vapply(seq_len(min(workers, length(tasks))), function(j) {
      max(seq(j, length(tasks), by = workers))
    }, integer(1))
    # The common value goes with each worker's first task of the call only,
    # and is kept by the worker for the rest: the later messages stay small,
    # so the session never waits to write one while that worker waits to
    # write a value the session has not yet come to read.
    put <- function(i) {
      j <- worker_of(i)
      first <- i <= workers
      later <- if (i == last[j] && j <= length(upcoming)) {
        upcoming[seq(j, length(upcoming), by = workers)]
      }
      send(list(task = tasks[[i]], call = calls,
                common_file = if (first) shared,
                common = if (first && is.null(shared)) common,
                reply = file.path(folder, paste0("reply-", i)),
                upcoming = if (length(later)) later),
           j, label(tasks[[i]]))
    }
    window <- min(length(tasks), ahead * workers)
    for (i in seq_len(window)) {
      put(i)
    }
    for (i in seq_along(tasks)) {
      value <- receive(worker_of(i), label(tasks[[i]]))
      if (i + window <= length(tasks)) {
        put(i + window)
      }
      if (is.null(store)) values[i] <- list(value) else store(i, value)
      rm(value)
    }
    ok <- TRUE
    values
  }
  pool_name <- name
  list(run = run, stop = function() stop_all())
}

# Both ends of a named pipe made at path (mode 0600), each a blocking
# binary connection: the reading end is opened while a placeholder holds
# the pipe open for writing, so that neither open waits for the other
# side. A fork keeps the end it needs and the session the other.
pipe_ends <- function(path) {
  hold <- fifo(path, "w+b")
  on.exit(close(hold))
  Sys.chmod(path, "0600", use_umask = FALSE)
  list(read = file(path, "rb", raw = TRUE),
       write = file(path, "wb", raw = TRUE))
}

# A value sent whole through a pipe's writing end, at once.
send_message <- function(value, con) {
  serialize(value, con, xdr = FALSE)
  flush(con)
}

# The size from which a value goes through a file: a file costs about a
# quarter of a millisecond more than a socket whatever its size, and a
# socket about 2.5 ms per MB more than a file; the exchange of a minibatch
# of eight workers broke even at about 240 KB a part
# (bench/results/2026-12-18-pool-files.md).
exchange_bytes <- 2^18

# value written to file, whose path is returned; read back by
# read_exchange(), which removes the file unless others are still to read
# it (the common value, read by every worker and written over by the next
# call).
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

# A pool worker's loop: read a message (a task, with what the call's tasks
# share in the first of the call, and where to write the reply) and send
# back its value, as list(value = ), or the error as a try-error, until the
# session's stop message (NULL). The common value is kept for the rest of
# the call. A large value written to the reply file is announced by its
# path; a small one, or one that cannot be written, is sent whole. Then the
# upcoming tasks are prepared, if any; a failure there is the reply to the
# next task. The end of the pipe, or a reply that cannot be sent, means the
# session is gone: the worker removes the pool's folder and ends
# (orphan_exit()).
serve_pool <- function(input, output, folder, work, data, prepare = NULL) {
  shared <- list(call = NULL, value = NULL)
  unprepared <- NULL
  repeat {
    msg <- tryCatch(unserialize(input), error = identity)
    if (inherits(msg, "error")) {
      orphan_exit(folder)
    }
    if (is.null(msg)) {
      break
    }
    reply <- if (!is.null(unprepared)) {
      unprepared
    } else {
      tryCatch({
        if (!identical(shared$call, msg$call)) {
          shared <- list(call = NULL, value = NULL)
          shared <- list(call = msg$call,
                         value = if (is.null(msg$common_file)) msg$common
                                 else read_exchange(msg$common_file,
                                                    remove = FALSE))
        }
        list(value = work(data, msg$task, shared$value))
      }, error = function(e) {
        structure(conditionMessage(e), class = "try-error")
      })
    }
    unprepared <- NULL
    if (!inherits(reply, "try-error") &&
        utils::object.size(reply) >= exchange_bytes) {
      written <- tryCatch(write_exchange(reply, msg$reply),
                          error = identity)
      if (!inherits(written, "error")) {
        reply <- structure(written, class = "velkor_exchange")
      }
    }
    upcoming <- msg$upcoming
    rm(msg)
    sent <- tryCatch(send_message(reply, output), error = identity)
    if (inherits(sent, "error")) {
      orphan_exit(folder)
    }
    rm(reply)
    if (!is.null(prepare) && length(upcoming)) {
      unprepared <- tryCatch({
        prepare(data, upcoming)
        NULL
      }, error = function(e) {
        structure(conditionMessage(e), class = "try-error")
      })
    }
  }
  close(input)
  close(output)
  invisible()
}
