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
    sprintf("series of any length, reference length %d", x$length)
  } else {
    sprintf("series length %d", x$length)
  }
}

# The first ten of many names, saying how many more there are.
list_some <- function(names, show = 10L) {
  out <- paste(utils::head(names, show), collapse = ", ")
  if (length(names) > show) {
    out <- sprintf("%s, ... (%d more)", out, length(names) - show)
  }
  out
}

# A message as the last sentence of another: trimmed, with a full stop.
full_stop <- function(msg) {
  msg <- sub("\\s+$", "", msg)
  if (grepl("[.!?]$", msg)) msg else paste0(msg, ".")
}

# The names of a transform's feature columns, and of the rows of coef():
# "feature1", "feature2", ... so that a column and its coefficient match.
feature_names <- function(n) paste0("feature", seq_len(n))

# A warning of class `class` (and "velkor_warning"), so that a caller who
# knows the case can muffle that one warning and no other.
warn_velkor <- function(msg, class) {
  warning(structure(class = c(class, "velkor_warning", "warning",
                              "condition"),
                    list(message = msg, call = NULL)))
}
