# Forked workers leave nothing behind: not when their session is killed in
# the middle of a fit, and not a folder of a session killed earlier.

skip_on_os("windows")

# The state and parent of every process, from Linux's /proc.
processes <- function() {
  files <- Sys.glob("/proc/[0-9]*/stat")
  lines <- vapply(files, function(f) {
    tryCatch(suppressWarnings(readLines(f, warn = FALSE))[1L],
             error = function(e) NA_character_)
  }, character(1))
  lines <- lines[!is.na(lines)]
  fields <- strsplit(sub("^.*\\) ", "", lines), " ", fixed = TRUE)
  data.frame(pid = as.integer(sub(" .*$", "", lines)),
             state = vapply(fields, `[`, "", 1L),
             ppid = as.integer(vapply(fields, `[`, "", 2L)))
}

# The processes forked by pid, and theirs, still running (a zombie is not).
descendants <- function(pid, table = processes()) {
  found <- integer()
  parents <- pid
  while (length(parents)) {
    kids <- table$pid[table$ppid %in% parents & table$state != "Z"]
    found <- c(found, kids)
    parents <- kids
  }
  found
}

running <- function(pids) {
  table <- processes()
  pids[pids %in% table$pid[table$state != "Z"]]
}

# The folders velkor made for the process pid in root.
folders_of <- function(pid, root) {
  list.files(root, sprintf("^velkor-(pool|jobs|cache)-%d-", pid))
}

# A session running `fit` (the name of a step held in the child) is killed
# with SIGKILL once a forked worker has reached that step; within five
# seconds neither its workers, nor its guard, nor a folder of its pool or of
# its cache (in cache_dir) remain, and while they ran no worker held a
# socket.
kill_during <- function(step, fit) {
  skip_if_not(dir.exists("/proc/self/fd"), "no /proc to list processes")
  io <- tempfile("session-")
  cache_dir <- file.path(io, "cache")
  dir.create(cache_dir, recursive = TRUE)
  marker <- file.path(io, "reached")
  pid_file <- file.path(io, "pid")
  on.exit(unlink(io, recursive = TRUE))
  session <- function(step, fit, marker, cache_dir) {
    ns <- asNamespace("velkor")
    patch <- function(name, value) {
      unlockBinding(name, ns)
      assign(name, value, envir = ns)
    }
    held <- get(step, envir = ns)
    patch(step, function(...) {
      file.create(marker)
      Sys.sleep(60)
      held(...)
    })
    options(velkor.cache_memory = 0, velkor.cache_dir = cache_dir)
    set.seed(1)
    x <- matrix(rnorm(200 * 30), 200)
    y <- factor(rep(c("a", "b"), 100))
    if (fit == "ridge") {
      # The Gram matrix's parts on two forks, whatever the BLAS and size.
      patch("reference_blas", function(...) TRUE)
      patch("gram_fork_work", 0)
      velkor::minirocket_classifier(x, y, n_threads = 2, method = "ridge")
    } else {
      transform <- velkor::minirocket_fit(x, num_features = 168, seed = 1)
      # The first pass and the minibatches on two forks, whatever the size.
      patch("count_forks", function(...) 2L)
      velkor:::stream_fit(transform, velkor:::as_series(x), as.integer(y),
                          as.integer(y), levels(y), velkor:::softmax_loss,
                          seed = 1, plan = velkor:::call_plan(2L, "threads"))
    }
  }
  environment(session) <- globalenv()
  call <- file.path(io, "call.rds")
  saveRDS(list(fun = session, libs = .libPaths(),
               args = list(step, fit, marker, cache_dir)), call)
  code <- sprintf(paste0("writeLines(as.character(Sys.getpid()), %s); ",
                         "x <- readRDS(%s); .libPaths(x$libs); ",
                         "do.call(x$fun, x$args)"),
                  deparse(pid_file), deparse(call))
  system2(file.path(R.home("bin"), "Rscript"), c("-e", shQuote(code)),
          stdout = FALSE, stderr = FALSE, wait = FALSE)
  deadline <- Sys.time() + 60
  while (!file.exists(marker) && Sys.time() < deadline) {
    Sys.sleep(0.05)
  }
  pid <- as.integer(readLines(pid_file))
  on.exit(tools::pskill(pid, tools::SIGKILL), add = TRUE, after = FALSE)
  expect_true(file.exists(marker), label = paste(step, "reached"))
  forked <- descendants(pid)
  expect_gte(length(forked), 2L)
  # Sockets of the workers' own: not ones the session had from its start.
  sockets <- function(p) {
    links <- Sys.readlink(list.files(sprintf("/proc/%d/fd", p),
                                     full.names = TRUE))
    links[startsWith(links, "socket:")]
  }
  expect_identical(setdiff(unlist(lapply(forked, sockets)), sockets(pid)),
                   character(), label = "the workers' sockets")
  root <- dirname(tempdir())
  expect_gte(length(folders_of(pid, root)), 1L)
  tools::pskill(pid, tools::SIGKILL)
  deadline <- Sys.time() + 5
  repeat {
    left <- c(running(forked), folders_of(pid, root),
              list.files(cache_dir))
    if (!length(left) || Sys.time() > deadline) break
    Sys.sleep(0.1)
  }
  expect_identical(running(forked), integer(), label = paste(step, "workers"))
  expect_identical(c(folders_of(pid, root), list.files(cache_dir)),
                   character(), label = paste(step, "folders"))
}

test_that("a session killed during a streamed fit or a forked ridge fit leaves nothing behind", {
  kill_during("count_task", "stream")
  kill_during("piece_work", "stream")
  kill_during("gram_part", "ridge")
})

test_that("a folder left by a killed session goes at the next pool's start, and the pool's own at its end", {
  root <- dirname(tempdir())
  # No process has an id beyond the system's largest.
  stale <- file.path(root, "velkor-pool-999999999-5e0e")
  dir.create(stale, mode = "0700")
  writeLines("left", file.path(stale, "common"))
  pool <- velkor:::fork_pool(2L, function(data, task, common) task, NULL,
                             "for the test")
  on.exit(pool$stop())
  expect_false(dir.exists(stale))
  mine <- file.path(root, folders_of(Sys.getpid(), root))
  expect_length(mine, 1L)
  # Readable by this user alone: the folder, and the pipes in it.
  expect_identical(format(file.info(mine)$mode), "700")
  pipes <- list.files(mine, full.names = TRUE)
  expect_setequal(basename(pipes), c("guard", "to-1", "from-1", "to-2",
                                     "from-2"))
  expect_identical(unique(format(file.info(pipes)$mode)), "600")
  expect_identical(pool$run(as.list(1:3)), as.list(1:3))
  pool$stop()
  expect_identical(folders_of(Sys.getpid(), root), character())
})
