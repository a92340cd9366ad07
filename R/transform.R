#' MiniRocket features of a set of series
#'
#' Computes the features of a fitted MiniRocket transform: for every feature,
#' the proportion of the convolution (or of its central part) that lies above
#' the feature's bias. The values do not depend on the number of threads.
#'
#' Large inputs are sent to the compiled code in blocks of rows, so that an
#' interrupt takes effect between blocks and, in an interactive session, a
#' progress bar shows how far a long transform has come. The result is the
#' same, bit for bit, as one call on all the rows.
#'
#' The number of threads is taken from the first of these that is set:
#' the `n_threads` argument, the option `velkor.threads`, the environment
#' variable `VELKOR_NUM_THREADS`; otherwise it is 0, which leaves the choice
#' to OpenMP (usually one thread per processor). Whatever its source, it must
#' be a single non-negative whole number. In a child process forked from the
#' R session that loaded velkor (as with [parallel::mclapply()]), one thread
#' is used whatever the setting, because the GNU OpenMP runtime hangs a forked
#' child that starts a parallel region after its parent ran one.
#'
#' @param object A fitted transform, from [minirocket_fit()].
#' @param x A numeric matrix with one series per row, or a data frame of
#'   numeric columns, with series of the training length and no missing
#'   values.
#' @param n_threads Number of threads, or `NULL` to take it from the option,
#'   the environment variable or the OpenMP default, in that order (see
#'   Details).
#' @return A numeric matrix with one row per series (row names kept) and one
#'   column per feature.
#' @seealso [minirocket_fit()]
#' @examples
#' x <- matrix(rnorm(10 * 40), nrow = 10)
#' fit <- minirocket_fit(x, num_features = 168, seed = 1)
#' features <- minirocket_transform(fit, x, n_threads = 2)
#' features[1:3, 1:5]
#' @export
minirocket_transform <- function(object, x, n_threads = NULL) {
  check_minirocket(object)
  x <- as_series_matrix(x)
  if (ncol(x) != object$length) {
    stop(sprintf(paste0("x debe tener series de longitud %d, la de ",
                        "entrenamiento, no %d."), object$length, ncol(x)),
         call. = FALSE)
  }
  n_threads <- resolve_threads(n_threads)
  transform_rows(object, x, n_threads)
}

# Work in one block per thread, counted in pooled values (one per series,
# feature and point): about half a second, long enough that the
# module's per-group parallel regions and the copy into the result stay small
# beside it, short enough that an interrupt is not kept waiting.
block_work <- 5e8
# Total work from which an interactive session shows a progress bar.
progress_work <- 2e9

transform_rows <- function(object, x, n_threads,
                           size = block_rows(object, x, n_threads)) {
  n <- nrow(x)
  if (n <= size) {
    out <- transform_block(object, x, n_threads)
    rownames(out) <- rownames(x)
    return(out)
  }
  starts <- seq(1, n, by = size)
  bar <- NULL
  if (interactive() && n * row_work(object, x) >= progress_work) {
    bar <- utils::txtProgressBar(min = 0, max = n, style = 3)
    on.exit(close(bar), add = TRUE)
  }
  out <- matrix(0, n, object$num_features,
                dimnames = list(rownames(x), NULL))
  for (s in starts) {
    rows <- s:min(n, s + size - 1)
    out[rows, ] <- transform_block(object, x[rows, , drop = FALSE],
                                   n_threads)
    if (!is.null(bar)) {
      utils::setTxtProgressBar(bar, rows[length(rows)])
    }
  }
  out
}

row_work <- function(object, x) as.double(ncol(x)) * object$num_features

block_rows <- function(object, x, n_threads) {
  max(1, floor(block_work * block_threads(n_threads) / row_work(object, x)))
}

# Threads a block is shared among: 0 lets OpenMP choose, usually one per
# processor.
block_threads <- function(n_threads) {
  if (n_threads > 0L) {
    return(n_threads)
  }
  cores <- parallel::detectCores()
  if (is.na(cores)) 1L else cores
}

transform_block <- function(object, x, n_threads) {
  minirocket_transform_cpp(x, object$kernel_ids, object$dilations,
                           object$padding_flags, object$bias_offsets,
                           object$biases, n_threads)
}

# The fields the module reads, with the types it takes, so that a damaged
# object is refused here with its own name rather than deep in the module.
check_minirocket <- function(object, arg = "object") {
  ok <- inherits(object, "minirocket") &&
    is.integer(object$kernel_ids) && is.integer(object$dilations) &&
    is.integer(object$padding_flags) && is.integer(object$bias_offsets) &&
    is.double(object$biases) && length(object$length) == 1L &&
    length(object$num_features) == 1L
  if (!ok) {
    stop(arg, " debe ser un objeto \"minirocket\" de minirocket_fit().",
         call. = FALSE)
  }
  invisible(object)
}
