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
    stop_form(arg)
  }
  check_shape(nrow(x), ncol(x), arg)
  check_values(x, arg)
  if (!is.double(x)) {
    storage.mode(x) <- "double"
  }
  x
}

stop_form <- function(arg) {
  stop(arg, " debe ser una matriz num\u00e9rica o un data frame de columnas ",
       "num\u00e9ricas (una serie por fila), un array num\u00e9rico ",
       "[caso, canal, tiempo], una lista de vectores o de matrices ",
       "num\u00e9ricas (canales en filas), o un vector num\u00e9rico.",
       call. = FALSE)
}

# At least one case, and at least one point in the shortest.
check_shape <- function(n, shortest, arg) {
  if (n < 1L) {
    stop(arg, " debe contener al menos una serie.", call. = FALSE)
  }
  if (shortest < 1L) {
    stop(arg, " debe tener al menos un punto por serie.", call. = FALSE)
  }
}

# Values of a numeric array, or of every case of a list.
check_values <- function(x, arg) {
  if (anyNA(x, recursive = TRUE)) {
    stop(arg, " no puede contener valores NA.", call. = FALSE)
  }
  finite <- if (is.list(x)) {
    all(vapply(x, function(case) all(is.finite(case)), logical(1)))
  } else {
    all(is.finite(x))
  }
  # Infinite values turn whole convolutions into NaN, which pools to 0.
  if (!finite) {
    stop(arg, " solo puede contener valores finitos.", call. = FALSE)
  }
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
