# Validators shared by every layer: each checks one argument, refuses it in
# a Spanish sentence that names it, and returns it in the type the code
# below takes.

# A single whole number of at least `min`, returned as an integer.
check_count <- function(value, arg, min) {
  ok <- is.numeric(value) && length(value) == 1L && !is.na(value) &&
    value >= min && value <= .Machine$integer.max && value == trunc(value)
  if (!ok) {
    stop(arg, " debe ser un \u00fanico n\u00famero entero mayor o igual que ",
         min, ".", call. = FALSE)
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
    stop("seed debe ser NULL o un \u00fanico n\u00famero entero.",
         call. = FALSE)
  }
  as.integer(seed)
}

check_alphas <- function(alphas) {
  ok <- is.numeric(alphas) && length(alphas) >= 1L && !anyNA(alphas) &&
    all(is.finite(alphas)) && all(alphas > 0)
  if (!ok) {
    stop("alphas debe ser un vector de n\u00fameros positivos.", call. = FALSE)
  }
  as.double(alphas)
}

# The choice of a character argument, its default vector meaning the first
# choice as with match.arg(), refused in Spanish.
check_choice <- function(value, choices, arg) {
  if (identical(value, choices)) {
    return(choices[1])
  }
  if (!is.character(value) || length(value) != 1L || !value %in% choices) {
    stop(sprintf("%s debe ser uno de: %s.", arg,
                 paste0("\"", choices, "\"", collapse = ", ")), call. = FALSE)
  }
  value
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
    stop(sprintf("%s no admite %s: %s.", fun,
                 if (length(dots) == 1L) "el argumento" else "los argumentos",
                 paste(shown, collapse = ", ")), call. = FALSE)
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
match_names <- function(expected, given, arg, what = "training columns") {
  if (is.null(expected) || is.null(given) || identical(expected, given)) {
    return(NULL)
  }
  if (is.null(usable_names(given)) || !setequal(expected, given)) {
    missing <- setdiff(expected, given)
    extra <- setdiff(given, expected)
    diff <- c(if (length(missing)) paste("missing", list_some(missing)),
              if (length(extra)) paste("not among them", list_some(extra)),
              if (anyDuplicated(given)) "some names repeat")
    if (!length(diff)) diff <- "some names are empty or NA"
    stop(sprintf(paste0(
      "The columns of %s are not the %s, matched by name: %s. Give %s the ",
      "same columns, or drop their names (unname()) to match them by ",
      "position."), arg, what, paste(diff, collapse = "; "), arg),
      call. = FALSE)
  }
  match(expected, given)
}
