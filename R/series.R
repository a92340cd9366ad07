# The one layer between the forms users pass and the module's calls. Every
# exported function turns its input into a series set with as_series(), and
# every feature matrix is made by transform_cases() on a series set, so a new
# input form is added here and nowhere else.

# A series set: the cases as the module will see them, whatever form they
# came in.
as_series <- function(x, arg = "x") {
  m <- as_series_matrix(x, arg)
  structure(list(x = m), class = "velkor_series")
}

n_cases <- function(s) nrow(s$x)

case_names <- function(s) rownames(s$x)

# Mean number of points of a case, for sizing blocks of rows.
mean_length <- function(s) ncol(s$x)

subset_cases <- function(s, rows) {
  s$x <- s$x[rows, , drop = FALSE]
  s
}

# Refuses a series set that the fitted transform cannot take, naming arg.
check_compatible <- function(object, s, arg = "x") {
  if (ncol(s$x) != object$length) {
    stop(sprintf(paste0("%s debe tener series de longitud %d, la de ",
                        "entrenamiento, no %d."), arg, object$length,
                 ncol(s$x)),
         call. = FALSE)
  }
  invisible(s)
}

# Features of every case of s, in one pass (no blocks), row names kept.
transform_cases <- function(object, s, n_threads) {
  out <- minirocket_transform_cpp(s$x, object$kernel_ids, object$dilations,
                                  object$padding_flags, object$bias_offsets,
                                  object$biases, n_threads)
  rownames(out) <- case_names(s)
  out
}
