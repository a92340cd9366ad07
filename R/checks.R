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
