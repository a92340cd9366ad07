# Small helpers of no layer of their own, used by several: nothing here
# calls any other velkor function.

# Evaluates expr after set.seed(seed) and then puts .Random.seed back as the
# caller had it, absent included; without a seed, expr draws from the
# caller's stream as usual.
with_seed <- function(seed, expr) {
  if (is.null(seed)) {
    return(expr)
  }
  env <- globalenv()
  had_seed <- exists(".Random.seed", envir = env, inherits = FALSE)
  if (had_seed) {
    old <- get(".Random.seed", envir = env, inherits = FALSE)
    on.exit(assign(".Random.seed", old, envir = env), add = TRUE)
  } else {
    on.exit(rm(".Random.seed", envir = env), add = TRUE)
  }
  set.seed(seed)
  expr
}

# The lengths a transform takes, as the prints of the transform and of the
# models built on it say it: x has the transform's length and
# variable_length.
length_text <- function(x) {
  if (isTRUE(x$variable_length)) {
    gettextf("series of any length, reference length %d", x$length,
             domain = "R-velkor")
  } else {
    gettextf("series length %d", x$length, domain = "R-velkor")
  }
}

# The first ten of many names, saying how many more there are.
list_some <- function(names, show = 10L) {
  out <- paste(utils::head(names, show), collapse = ", ")
  if (length(names) > show) {
    out <- gettextf("%s, ... (%d more)", out, length(names) - show,
                    domain = "R-velkor")
  }
  out
}

# A message as the last sentence of another: trimmed, with a full stop.
full_stop <- function(msg) {
  msg <- sub("\\s+$", "", msg)
  if (grepl("[.!?]$", msg)) msg else paste0(msg, ".")
}

# Bytes of memory this process may still take: the option velkor.memory when
# set, else the less of what the system reports available (Linux's
# MemAvailable) and what the process's address-space limit (ulimit -v)
# leaves it, else NA when neither says.
available_memory <- function() {
  set <- getOption("velkor.memory")
  if (!is.null(set)) {
    return(as.double(set))
  }
  info <- tryCatch(suppressWarnings(readLines("/proc/meminfo")),
                   error = function(e) character())
  line <- grep("^MemAvailable:", info, value = TRUE)
  system <- if (length(line) == 1L) {
    as.double(gsub("[^0-9]", "", line)) * 1024
  } else {
    NA_real_
  }
  left <- address_space_left()
  if (is.na(system)) {
    return(if (is.finite(left)) left else NA_real_)
  }
  min(system, left, na.rm = TRUE)
}

# Bytes of address space this process may still map under its limit
# (ulimit -v, RLIMIT_AS): the limit less what is mapped, from Linux's /proc;
# Inf without a limit. Elsewhere the limit is asked of the shell, which
# inherits it, and if there is one, or the shell cannot say, the session is
# told once that the limit is not taken into account (NA).
address_space_left <- function() {
  limits <- tryCatch(suppressWarnings(readLines("/proc/self/limits")),
                     error = function(e) character())
  line <- grep("^Max address space", limits, value = TRUE)
  if (length(line) == 1L) {
    soft <- strsplit(trimws(sub("^Max address space", "", line)),
                     "[[:space:]]+")[[1L]][1L]
    if (identical(soft, "unlimited")) {
      return(Inf)
    }
    status <- tryCatch(suppressWarnings(readLines("/proc/self/status")),
                       error = function(e) character())
    size <- grep("^VmSize:", status, value = TRUE)
    if (length(size) == 1L) {
      return(max(0, as.double(soft) -
                   as.double(gsub("[^0-9]", "", size)) * 1024))
    }
  } else if (.Platform$OS.type == "windows") {
    return(Inf)
  } else {
    said <- tryCatch(suppressWarnings(system2("sh", c("-c", "'ulimit -v'"),
                                              stdout = TRUE, stderr = FALSE)),
                     error = function(e) character())
    if (identical(said, "unlimited")) {
      return(Inf)
    }
  }
  if (!isTRUE(.velkor_state$address_space_told)) {
    .velkor_state$address_space_told <- TRUE
    signal_message(gettext("velkor could not tell how much of this process's address-space limit (ulimit -v) is in use, so its memory budgets do not take that limit into account.",
                           domain = "R-velkor"), "memory")
  }
  NA_real_
}

# Bytes as people read them.
format_bytes <- function(bytes) {
  if (bytes >= 2^30) {
    sprintf("%.1f GB", bytes / 2^30)
  } else if (bytes >= 2^20) {
    sprintf("%.0f MB", bytes / 2^20)
  } else {
    sprintf("%.0f kB", bytes / 2^10)
  }
}

# The names of a transform's feature columns, and of the rows of coef():
# "feature1", "feature2", ... so that a column and its coefficient match.
# Made once per session for the widest transform asked for and kept: every
# block and every prediction names its columns, and pasting 10,000 names
# took a third of the time of predicting one series.
.feature_names <- new.env(parent = emptyenv())

feature_names <- function(n) {
  made <- .feature_names$names
  if (length(made) < n) {
    made <- paste0("feature", seq_len(n))
    .feature_names$names <- made
  }
  if (length(made) == n) made else made[seq_len(n)]
}
