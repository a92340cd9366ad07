#' Fit a MiniRocket transform
#'
#' Chooses the dilations and the biases of the MiniRocket transform (Dempster,
#' Schmidt and Webb, KDD 2021) from a training set. All 84 kernels are used at
#' every dilation; each (dilation, kernel) pair is one group of features, and
#' the biases of a group are quantiles of the convolution of one training
#' series drawn at random for that group.
#'
#' The dilations are `floor(2^e)` for exponents `e` evenly spaced from 0 to
#' `log2((L - 1) / 8)`, where `L` is the series length. Repeated values are
#' merged and the features spread across the remaining dilations in proportion
#' to how often each value repeats. The groups alternate between pooling over
#' the whole convolution and over its central part (the positions where the
#' dilated kernel lies entirely inside the series); a central group takes its
#' biases from the central part of its convolution as well.
#'
#' @param x A numeric matrix with one series per row, or a data frame of
#'   numeric columns. Series need at least 9 points and no missing values.
#' @param num_features Number of features wanted. It is rounded down to a
#'   multiple of 84, and never below 84 (10000 gives 9996).
#' @param max_dilations_per_kernel Largest number of dilations per kernel,
#'   before repeated dilations are merged.
#' @param seed `NULL`, or a whole number that makes the fit reproducible. With a
#'   seed the caller's random number state is left as it was.
#' @return An object of class `"minirocket"`: a list with the integer vectors
#'   `kernel_ids`, `dilations`, `padding_flags` and `bias_offsets` (one entry
#'   per group, plus a final one for `bias_offsets`), the double vector
#'   `biases` (one per feature), the training series length `length` and the
#'   number of features `num_features`.
#' @seealso [minirocket_transform()] to compute the features,
#'   [minirocket_classifier()] for a complete classifier.
#' @examples
#' x <- matrix(rnorm(20 * 50), nrow = 20)
#' fit <- minirocket_fit(x, num_features = 840, seed = 1)
#' fit
#' features <- minirocket_transform(fit, x, n_threads = 1)
#' dim(features)
#' @export
minirocket_fit <- function(x, num_features = 10000,
                           max_dilations_per_kernel = 32, seed = NULL) {
  x <- as_series_matrix(x)
  num_features <- check_count(num_features, "num_features", 1)
  max_dilations <- check_count(max_dilations_per_kernel,
                               "max_dilations_per_kernel", 1)
  seed <- check_seed(seed)
  with_seed(seed, fit_parameters(x, num_features, max_dilations))
}

n_kernels <- 84L

fit_parameters <- function(x, num_features, max_dilations) {
  len <- ncol(x)
  per_kernel <- max(1L, num_features %/% n_kernels)
  dil <- fit_dilations(len, per_kernel, max_dilations)
  n_dil <- length(dil$dilations)
  n_groups <- n_dil * n_kernels

  # Dilation-major order; within a dilation the flag alternates from kernel
  # to kernel, and the pattern shifts by one at the next dilation, so that
  # every kernel pools both ways across the dilations.
  kernel_ids <- rep.int(seq_len(n_kernels) - 1L, n_dil)
  dil_index <- rep(seq_len(n_dil) - 1L, each = n_kernels)
  dilations <- dil$dilations[dil_index + 1L]
  padding_flags <- (dil_index + kernel_ids) %% 2L
  counts <- dil$features[dil_index + 1L]
  bias_offsets <- c(0L, cumsum(counts))

  series <- sample.int(nrow(x), n_groups, replace = TRUE)
  biases <- fit_biases(x, series, kernel_ids, dilations, padding_flags,
                       counts)
  structure(
    list(kernel_ids = kernel_ids, dilations = dilations,
         padding_flags = padding_flags, bias_offsets = bias_offsets,
         biases = biases, length = len,
         num_features = bias_offsets[n_groups + 1L]),
    class = "minirocket"
  )
}

# Dilations and the number of features of each kernel at each of them.
fit_dilations <- function(len, per_kernel, max_dilations) {
  n <- min(per_kernel, max_dilations)
  max_exponent <- log2((len - 1) / 8)
  # 2^log2(v) often lands a hair below a whole v (4.999... for L = 41), and
  # floor() would then drop the largest dilation to v - 1: the small nudge
  # keeps it. The cap keeps the central part of the largest dilation at
  # least one point long, or the module would skip its central groups and
  # leave their features at 0.
  d <- floor(2^seq(0, max_exponent, length.out = n) + 1e-9)
  d <- pmin(d, (len - 1L) %/% 8L)
  runs <- rle(d)
  k <- length(runs$values)
  features <- as.integer(floor(runs$lengths * (per_kernel / n)))
  left <- per_kernel - sum(features)
  features <- features + tabulate((seq_len(left) - 1L) %% k + 1L, k)
  list(dilations = as.integer(runs$values), features = features)
}

# Biases of every group at once: the convolutions go into the columns of one
# matrix, sorted column by column in a single call, and the quantiles
# (type 7) are read off by indexing.
fit_biases <- function(x, series, kernel_ids, dilations, padding_flags,
                       counts) {
  len <- ncol(x)
  n_groups <- length(series)
  tx <- t(x)
  conv <- vapply(seq_len(n_groups), function(g) {
    minirocket_get_convolutions_cpp(tx[, series[g]], kernel_ids[g],
                                    dilations[g])
  }, numeric(len))

  # A central group counts only positions 4d .. L - 4d - 1, so its biases
  # come from the same positions; the rest of its column is pushed past the
  # end of the sort by +Inf.
  margin <- 4L * dilations * padding_flags
  used <- len - 2L * margin
  pos <- seq_len(len) - 1L
  outside <- outer(pos, margin, `<`) | outer(pos, len - margin, `>=`)
  conv[outside] <- Inf
  group <- rep(seq_len(n_groups), each = len)
  sorted <- conv[order(group, conv, method = "radix")]

  levels <- quantile_levels(sum(counts))
  feature_group <- rep.int(seq_len(n_groups), counts)
  n <- used[feature_group]
  h <- (n - 1) * levels
  lo <- floor(h)
  hi <- pmin(lo + 1, n - 1)
  base <- (feature_group - 1) * len
  below <- sorted[base + lo + 1]
  above <- sorted[base + hi + 1]
  below + (h - lo) * (above - below)
}

# Fractional parts of k * phi: a low-discrepancy sequence in (0, 1), so that
# the features of any group cover the distribution of its convolution evenly.
quantile_levels <- function(n) {
  phi <- (1 + sqrt(5)) / 2
  (seq_len(n) * phi) %% 1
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

#' @export
print.minirocket <- function(x, ...) {
  d <- unique(x$dilations)
  cat("MiniRocket transform\n")
  cat(sprintf("  %d features in %d groups (84 kernels x %d dilations)\n",
              x$num_features, length(x$kernel_ids), length(d)))
  cat(sprintf("  dilations %s, series length %d\n",
              paste(range(d), collapse = " to "), x$length))
  invisible(x)
}
