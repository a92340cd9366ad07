# What a minibatch of the streamed training costs on the pool of forked
# workers, at InsectSound's shape (22,952 series of 600 points, ten
# classes, 9996 features: a minibatch of 359 series in eight pieces of
# about 45, weights and parts of 9996 x 10).
#
#   Rscript bench/pool.R exchange   # the exchange alone: sockets or files
#   Rscript bench/pool.R epoch      # an epoch's minibatches, with and
#                                   # without the workers reading ahead
#
# Run under the benchmark lock, with the library to measure first in
# R_LIBS. Environment: REPS (rounds, default 30); K (the exchange's
# outputs, default 10: weights and parts of 9996 x K doubles).
args <- commandArgs(trailingOnly = TRUE)
part <- if (length(args)) args[1] else "exchange"
suppressPackageStartupMessages(library(velkor))
ns <- asNamespace("velkor")
reps <- as.integer(Sys.getenv("REPS", "30"))
ms <- function(a, b = Sys.time()) as.numeric(b - a, units = "secs") * 1000

if (part == "exchange") {
  # Eight forked workers, each sent a task and, when asked, the weights
  # (800 KB), and sending back, when asked, a part of the same size: once
  # through the sockets themselves, as the pool did, once through files in
  # a folder of the session's temporary directory, the sockets carrying
  # only the tasks and the files' names.
  p <- 9996
  k <- as.integer(Sys.getenv("K", "10"))
  big <- matrix(runif(p * k), p, k)
  workers <- 8L
  options(socketOptions = "no-delay")
  port <- parallelly::freePort()
  server <- serverSocket(port)
  folder <- tempfile("pool-bench-")
  dir.create(folder, mode = "0700")
  put <- function(x, file) {
    con <- file(file, "wb")
    on.exit(close(con))
    serialize(x, con, xdr = FALSE)
  }
  get <- function(file) {
    con <- file(file, "rb")
    on.exit(close(con))
    unserialize(con)
  }
  jobs <- lapply(seq_len(workers), function(j) parallel::mcparallel({
    con <- socketConnection("localhost", port, blocking = TRUE, open = "a+b",
                            timeout = 3600)
    reply <- file.path(folder, paste0("reply-", j))
    repeat {
      msg <- unserialize(con)
      if (is.null(msg$back)) break
      w <- if (!is.null(msg$file)) get(msg$file) else msg$w
      value <- if (msg$back) big else 1
      if (msg$files) {
        put(value, reply)
        serialize(reply, con, xdr = FALSE)
      } else {
        serialize(value, con, xdr = FALSE)
      }
    }
    close(con)
  }, silent = TRUE))
  cons <- lapply(seq_len(workers), function(j) {
    socketAccept(server, blocking = TRUE, open = "a+b", timeout = 60)
  })
  round_trip <- function(files, send_w, back) {
    a <- Sys.time()
    shared <- file.path(folder, "common")
    if (files && send_w) put(big, shared)
    for (con in cons) {
      serialize(list(rows = 1:45, back = back, files = files,
                     file = if (files && send_w) shared,
                     w = if (!files && send_w) big), con, xdr = FALSE)
    }
    for (con in cons) {
      v <- unserialize(con)
      if (files) v <- get(v)
    }
    ms(a)
  }
  cat(sprintf("load %s\n", readLines("/proc/loadavg")))
  cases <- expand.grid(files = c(FALSE, TRUE), send_w = c(FALSE, TRUE),
                       back = c(FALSE, TRUE))
  times <- matrix(NA_real_, reps, nrow(cases))
  for (r in seq_len(reps)) {
    for (i in seq_len(nrow(cases))) {
      times[r, i] <- round_trip(cases$files[i], cases$send_w[i], cases$back[i])
    }
  }
  cases$median_ms <- round(apply(times, 2, stats::median), 2)
  print(cases, row.names = FALSE)
  for (con in cons) {
    serialize(list(), con)
    close(con)
  }
  invisible(parallel::mccollect(jobs))
  unlink(folder, recursive = TRUE)
  cat(sprintf("load %s\n", readLines("/proc/loadavg")))
}

if (part == "epoch") {
  # The first pass as the streamed training makes it (cache in memory,
  # eight workers), the piece workers, then epochs of minibatches from
  # zero weights at a fixed step, alternately without and with the next
  # minibatch named (the workers then read and decode it ahead); each
  # minibatch's time split into folding the weights, the parts (the
  # exchange with the workers) and Adam's step.
  set.seed(1)
  n <- 22952
  len <- 600
  k <- 10
  x <- matrix(rnorm(n * len), n, len)
  x <- t(apply(x, 1, cumsum)) / sqrt(len)
  y <- sample(k, n, TRUE)
  transform <- minirocket_fit(x[1:10000, ], seed = 1)
  s <- ns$as_series(x)
  source <- ns$stream_source(transform, s, ns$call_plan(n_threads = 8),
                             cache_bytes = ns$cache_budget(),
                             cache_dir = ns$cache_directory())
  workers <- ns$piece_workers(source, y, ns$softmax_loss)
  stopifnot(!is.null(workers))
  m <- source$moments
  p <- length(m$center)
  start <- list(coef = matrix(0, p, k), intercept = numeric(k),
                m_coef = matrix(0, p, k), v_coef = matrix(0, p, k),
                m_int = numeric(k), v_int = numeric(k), t = 0)
  batches <- split(sample(n), ceiling(seq_len(n) / ns$stream_batch_size(n)))
  epoch <- function(ahead) {
    state <- start
    tm <- c(fold = 0, parts = 0, step = 0)
    a <- Sys.time()
    for (b in seq_along(batches)) {
      t0 <- Sys.time()
      w <- ns$folded_coef(c(state, m))
      t1 <- Sys.time()
      upcoming <- if (ahead && b < length(batches)) batches[[b + 1L]]
      parts <- workers$parts(batches[[b]], list(w), upcoming)[[1L]]
      t2 <- Sys.time()
      state <- ns$adam_parts_step(state, m, parts, 1e-3)
      tm <- tm + c(ms(t0, t1), ms(t1, t2), ms(t2))
    }
    c(epoch = ms(a) / 1000, tm / length(batches))
  }
  cat(sprintf("load %s\n", readLines("/proc/loadavg")))
  rounds <- max(3L, reps %/% 10L)
  out <- do.call(rbind, lapply(seq_len(rounds), function(r) {
    rbind(data.frame(round = r, ahead = FALSE, t(epoch(FALSE))),
          data.frame(round = r, ahead = TRUE, t(epoch(TRUE))))
  }))
  print(out, row.names = FALSE, digits = 3)
  cat("medians (epoch s; fold, parts, step ms per minibatch):\n")
  print(aggregate(cbind(epoch, fold, parts, step) ~ ahead, out, stats::median),
        row.names = FALSE, digits = 3)
  workers$stop()
  source$close()
  cat(sprintf("load %s\n", readLines("/proc/loadavg")))
}
