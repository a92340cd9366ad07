# Argument checks shared by the exported functions. They run before .Call so
# that every refusal names the argument the caller wrote.

# A numeric matrix (one series per row) or a data frame of numeric columns,
# returned as a double matrix with its row names.
as_series_matrix <- function(x, arg = "x") {
  # A data frame with a non-numeric column stays a data frame, and is refused
  # below with the same message as any other non-numeric input.
  if (is.data.frame(x) && all(vapply(x, is.numeric, logical(1)))) {
    x <- as.matrix(x)
  }
  if (!is.matrix(x) || !is.numeric(x)) {
    stop(arg, " debe ser una matriz num\u00e9rica o un data frame de ",
         "columnas num\u00e9ricas.", call. = FALSE)
  }
  if (nrow(x) < 1L) {
    stop(arg, " debe contener al menos una serie.", call. = FALSE)
  }
  if (ncol(x) < 9L) {
    stop(arg, " debe tener al menos 9 puntos por serie.", call. = FALSE)
  }
  if (anyNA(x)) {
    stop(arg, " no puede contener valores NA.", call. = FALSE)
  }
  # Infinite values turn whole convolutions into NaN, which pools to 0.
  if (!all(is.finite(x))) {
    stop(arg, " solo puede contener valores finitos.", call. = FALSE)
  }
  if (!is.double(x)) {
    storage.mode(x) <- "double"
  }
  x
}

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
