# Validators shared by every layer: each checks one argument, refuses it in
# a sentence that names it (class velkor_error_argument), and returns it in
# the type the code below takes.

# A single whole number of at least `min`, returned as an integer.
check_count <- function(value, arg, min) {
  ok <- is.numeric(value) && length(value) == 1L && !is.na(value) &&
    value >= min && value <= .Machine$integer.max && value == trunc(value)
  if (!ok) {
    signal_error(gettextf("%s must be a single whole number of at least %d, not %s.",
                          arg, as.integer(min), shown_value(value),
                          domain = "R-velkor"), "argument")
  }
  as.integer(value)
}

check_seed <- function(seed) {
  if (is.null(seed)) {
    return(NULL)
  }
  ok <- is.numeric(seed) && length(seed) == 1L && !is.na(seed) &&
    abs(seed) <= .Machine$integer.max && seed == trunc(seed)
  if (!ok) {
    signal_error(gettextf("seed must be NULL or a single whole number, not %s.",
                          shown_value(seed), domain = "R-velkor"), "argument")
  }
  as.integer(seed)
}

check_alphas <- function(alphas) {
  ok <- is.numeric(alphas) && length(alphas) >= 1L && !anyNA(alphas) &&
    all(is.finite(alphas)) && all(alphas > 0)
  if (!ok) {
    signal_error(gettext("alphas must be a vector of positive numbers.",
                         domain = "R-velkor"), "argument")
  }
  as.double(alphas)
}

# The choice of a character argument, its default vector meaning the first
# choice as with match.arg().
check_choice <- function(value, choices, arg) {
  if (identical(value, choices)) {
    return(choices[1])
  }
  if (!is.character(value) || length(value) != 1L || !value %in% choices) {
    signal_error(gettextf("%s must be one of: %s; not %s.", arg,
                          paste0("\"", choices, "\"", collapse = ", "),
                          shown_value(value), domain = "R-velkor"), "argument")
  }
  value
}

# A refused value as the user typed it, in short: "nonsense", 2, NULL,
# c("a", "b").
shown_value <- function(value) {
  text <- paste(deparse(value, width.cutoff = 60L, nlines = 1L),
                collapse = "")
  if (nchar(text) > 60L) paste0(substr(text, 1L, 57L), "...") else text
}

# Arguments that reached a method's ... and that it does not take: a
# misspelt name (n_thread) or one of another method (type on the regressor)
# would otherwise be dropped without a word. They are named, not evaluated.
check_dots <- function(fun, ...) {
  dots <- as.list(substitute(list(...)))[-1L]
  if (length(dots)) {
    given <- names(dots)
    if (is.null(given)) given <- character(length(dots))
    shown <- ifelse(nzchar(given), given,
                    vapply(dots, function(e) deparse(e, nlines = 1L)[1L],
                           character(1)))
    signal_error(sprintf(ngettext(length(dots), "%s does not take the argument: %s.",
                                  "%s does not take the arguments: %s.",
                                  domain = "R-velkor"),
                         fun, paste(shown, collapse = ", ")), "argument")
  }
  invisible()
}

# Names that can match columns: all set and distinct; NULL otherwise (no
# names, or names that cannot say which column is which).
usable_names <- function(names) {
  if (is.null(names) || anyNA(names) || !all(nzchar(names)) ||
      anyDuplicated(names)) NULL else names
}

# Columns matched by name, as lm() and glm() match theirs: the positions in
# `given` of the names `expected`, or NULL when they are in place already
# or either side has no names (positions are kept then). A set of names
# other than the expected one is refused with the difference, since taking
# the columns by position would answer silently from the wrong ones.
match_names <- function(expected, given, arg) {
  if (is.null(expected) || is.null(given) || identical(expected, given)) {
    return(NULL)
  }
  if (is.null(usable_names(given)) || !setequal(expected, given)) {
    missing <- setdiff(expected, given)
    extra <- setdiff(given, expected)
    diff <- c(if (length(missing)) {
                gettextf("missing %s", list_some(missing), domain = "R-velkor")
              },
              if (length(extra)) {
                gettextf("not among them %s", list_some(extra),
                         domain = "R-velkor")
              },
              if (anyDuplicated(given)) {
                gettext("some names repeat", domain = "R-velkor")
              })
    if (!length(diff)) {
      diff <- gettext("some names are empty or NA", domain = "R-velkor")
    }
    signal_error(gettextf("The columns of %s are not those of the training data, matched by name: %s. Give %s the same columns, or drop their names (unname()) to match them by position.",
                          arg, paste(diff, collapse = "; "), arg,
                          domain = "R-velkor"), "input")
  }
  match(expected, given)
}
