# Layer: where the streamed training keeps the counts of its first pass
# (first-pass.R): in memory, in a file, or nowhere, each epoch then transforming
# the series again. A file keeps the counts out of the session: the system
# holds what it can of the file in its page cache, which it gives back
# whenever memory is wanted, so the session does not grow with the series
# times the features, and reading a series back is a copy out of that
# cache while it lasts (bench/models.R, path "disk").

# Where counts of `bytes` in all go: "memory" within cache_bytes, else
# "disk" when a folder is given, else "none".
cache_place <- function(bytes, cache_bytes, cache_dir) {
  if (bytes <= cache_bytes) {
    "memory"
  } else if (!is.null(cache_dir)) {
    "disk"
  } else {
    "none"
  }
}

# Most bytes the cache may take in memory: the option velkor.cache_memory,
# else memory_cache_bytes or half the memory available, whichever is less.
# Beyond that the file costs little (bench/models.R) and keeps the session's
# memory from growing with the set.
cache_budget <- function() {
  set <- getOption("velkor.cache_memory")
  if (!is.null(set)) {
    return(as.double(set))
  }
  available <- available_memory()
  if (is.na(available)) memory_cache_bytes
  else min(memory_cache_bytes, available / 2)
}
memory_cache_bytes <- 2^30

# The folder of the cache's file: the option velkor.cache_dir, else the
# session's temporary folder; NULL when the option is FALSE (no file).
cache_directory <- function() {
  set <- getOption("velkor.cache_dir", tempdir())
  if (isFALSE(set)) {
    return(NULL)
  }
  if (!is.character(set) || length(set) != 1L || is.na(set) ||
      !dir.exists(set)) {
    signal_error(gettext("The option velkor.cache_dir must be a folder that exists, or FALSE to keep the features in no file.",
                         domain = "R-velkor"), "argument")
  }
  set
}

# A cache of the counts of n series, p counts each of width bytes, at
# `place` (cache_place()), with its file in folder (cache_folder()) for
# "disk": a list with
#   * store(rows, counts): the counts (raw, one series per column) of the
#     series rows, handed in order of rows, each block after the last;
#   * done(): after the last store();
#   * read(rows): the counts of the series rows, raw bytes with one series
#     per column, from any process forked after done();
#   * close(): frees the cache (removes its file); safe to call twice.
count_cache <- function(place, n, p, width, folder = NULL) {
  switch(place,
         memory = memory_cache(n, p, width),
         disk = disk_cache(n, p, width, folder),
         none = NULL)
}

memory_cache <- function(n, p, width) {
  cache <- matrix(raw(0), p * width, n)
  list(store = function(rows, counts) {
         # Assigned into the closure's own variable, filled in place.
         cache[, rows] <<- counts
       },
       done = function() invisible(),
       read = function(rows) cache[, rows, drop = FALSE],
       close = function() {
         cache <<- NULL
         invisible()
       })
}

# The folder of a cache's file in dir: a folder of its own (private_folder(),
# readable by this user alone, as is the file), which a session that dies
# leaves to the guards of the pools it had running (they are told of it),
# or to the next cache made in dir.
cache_folder <- function(dir) {
  folder <- private_folder("cache", dir)
  if (!is.character(folder)) {
    cannot_make(dir, conditionMessage(folder))
  }
  folder
}

# The counts in a file of the folder `folder` (cache_folder()), one series
# after another; close() removes the folder. Each process reads through a
# connection of its own: a forked worker shares its parent's file offsets,
# so it may not seek on the parent's connection.
disk_cache <- function(n, p, width, folder) {
  path <- file.path(folder, "counts.bin")
  out <- tryCatch(file(path, "wb", raw = TRUE), warning = identity,
                  error = identity)
  if (inherits(out, "condition")) {
    unlink(folder, recursive = TRUE)
    cannot_make(dirname(folder), conditionMessage(out))
  }
  Sys.chmod(path, "0600", use_umask = FALSE)
  series_bytes <- as.double(p) * width
  next_row <- 1L
  reader <- new.env(parent = emptyenv())
  fail <- function(why) {
    signal_error(gettextf("The features could not be saved in %s (%s). Free some space, choose another folder with options(velkor.cache_dir = ...), or set options(velkor.cache_dir = FALSE) to transform the series at every epoch.",
                          path, sub("[.]$", "", why),
                          domain = "R-velkor"), "file")
  }
  close_out <- function() {
    if (!is.null(out)) {
      close(out)
      out <<- NULL
    }
  }
  # The reason a step failed, or NULL. A full disk shows as a warning of
  # writeBin(), or only when the connection is flushed; both stop the fit,
  # with one message: a handler that signalled the error itself would have
  # it caught again by the handler of errors beside it.
  failure <- function(expr) {
    tryCatch({
      expr
      NULL
    }, warning = conditionMessage, error = conditionMessage)
  }
  list(store = function(rows, counts) {
         why <- failure(writeBin(as.vector(counts), out))
         if (!is.null(why)) {
           fail(why)
         }
         next_row <<- next_row + length(rows)
       },
       done = function() {
         why <- failure(close_out())
         if (!is.null(why)) {
           fail(why)
         }
         if (next_row != n + 1L || file.size(path) != n * series_bytes) {
           fail(gettext("the file was left incomplete", domain = "R-velkor"))
         }
         invisible()
       },
       read = function(rows) {
         if (!identical(reader$pid, Sys.getpid())) {
           reader$con <- file(path, "rb")
           reader$pid <- Sys.getpid()
         }
         read_count_rows(reader$con, rows, p * width)
       },
       close = function() {
         suppressWarnings(close_out())
         if (identical(reader$pid, Sys.getpid())) {
           close(reader$con)
           reader$pid <- NULL
         }
         unlink(folder, recursive = TRUE)
         invisible()
       })
}

# The error of a cache's file that cannot be made in the folder dir.
cannot_make <- function(dir, why) {
  signal_error(gettextf("The file of the streamed fit's cache could not be made in %s (%s). Choose a folder you may write to with options(velkor.cache_dir = ...), or set options(velkor.cache_dir = FALSE) to transform the series at every epoch.",
                        dir, sub("[.]$", "", why), domain = "R-velkor"), "file")
}

# The counts of the series rows from the connection con of a count file
# (series of `bytes` bytes), one series per column of raw bytes in the order
# of rows. Rows are read in increasing order, each run of consecutive rows
# (a chunk of the fitted scores, say) in one read, and the runs bound
# together by cbind(), which copies whole columns where filling a matrix
# column by column copies element by element (six times slower). Raw
# bytes, turned into numbers later for the whole matrix at once: readBin()
# turns bytes into integers one element at a time, seven times slower than
# as.integer() on the same bytes.
read_count_rows <- function(con, rows, bytes) {
  order_rows <- order(rows)
  sorted <- rows[order_rows]
  starts <- which(c(TRUE, diff(sorted) != 1L))
  ends <- c(starts[-1L] - 1L, length(sorted))
  runs <- lapply(seq_along(starts), function(r) {
    seek(con, (sorted[starts[r]] - 1) * bytes)
    v <- readBin(con, raw(), bytes * (ends[r] - starts[r] + 1L))
    dim(v) <- c(bytes, length(v) %/% bytes)
    v
  })
  if (!is.unsorted(rows, strictly = TRUE)) {
    return(do.call(cbind, runs))
  }
  back <- order(order_rows)
  if (length(runs) == length(rows)) {
    return(do.call(cbind, runs[back]))
  }
  do.call(cbind, runs)[, back, drop = FALSE]
}

