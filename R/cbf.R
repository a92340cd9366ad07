# Layer: the API. Synthetic data for trials with no file at all.

#' Cylinder-Bell-Funnel synthetic time series
#'
#' Generates the Cylinder-Bell-Funnel data of Saito (1994), a classic
#' three-class problem for time-series classifiers. Each series is flat noise
#' with one event on an interval \eqn{[a, b]} of random position and length:
#' a plateau (cylinder), a ramp up (bell) or a ramp down (funnel).
#'
#' For `n_timepoints = 128`, with \eqn{t = 1, \dots, 128}:
#' \deqn{cylinder(t) = (6 + \eta) \chi_{[a,b]}(t) + \epsilon(t)}{cylinder(t) = (6 + eta) chi[a,b](t) + eps(t)}
#' \deqn{bell(t) = (6 + \eta) \chi_{[a,b]}(t) (t - a) / (b - a) + \epsilon(t)}{bell(t) = (6 + eta) chi[a,b](t) (t - a) / (b - a) + eps(t)}
#' \deqn{funnel(t) = (6 + \eta) \chi_{[a,b]}(t) (b - t) / (b - a) + \epsilon(t)}{funnel(t) = (6 + eta) chi[a,b](t) (b - t) / (b - a) + eps(t)}
#' where \eqn{a} is a uniform integer in 16..32, \eqn{b - a} a uniform
#' integer in 32..96, and \eqn{\eta} and \eqn{\epsilon(t)} are standard
#' normal. For other lengths \eqn{a} and \eqn{b} are scaled by
#' `n_timepoints / 128` and rounded, keeping \eqn{b > a}.
#'
#' @param n_per_class Number of series of each class, a whole number >= 1.
#' @param n_timepoints Length of every series, a whole number >= 16.
#' @param seed `NULL` (use the session's random stream) or a whole number.
#'   With a seed the result is reproducible, and the caller's random state
#'   (including its absence) is left as it was.
#' @return A list with
#'   * `x`: a numeric matrix, `3 * n_per_class` rows (one series per row) and
#'     `n_timepoints` columns;
#'   * `y`: a factor with levels `cylinder`, `bell`, `funnel`; the rows are
#'     grouped by class in that order.
#' @references Saito, N. (1994). Local feature extraction and its
#'   applications using a library of bases. PhD thesis, Yale University.
#' @export
#' @examples
#' d <- cbf_data(n_per_class = 2, seed = 1)
#' dim(d$x)
#' table(d$y)
#' matplot(t(d$x), type = "l", lty = 1, col = as.integer(d$y))
cbf_data <- function(n_per_class = 10, n_timepoints = 128, seed = NULL) {
  n_per_class <- check_count(n_per_class, "n_per_class", 1)
  n_timepoints <- check_count(n_timepoints, "n_timepoints", 16)
  seed <- check_seed(seed)
  with_seed(seed, cbf_draw(n_per_class, n_timepoints))
}

cbf_draw <- function(n_per_class, n_timepoints) {
  classes <- c("cylinder", "bell", "funnel")
  n <- 3L * n_per_class
  scale <- n_timepoints / 128
  a0 <- sample(16:32, n, replace = TRUE)
  b0 <- a0 + sample(32:96, n, replace = TRUE)
  a <- pmax(1, round(a0 * scale))
  b <- pmin(n_timepoints, pmax(a + 1, round(b0 * scale)))
  eta <- stats::rnorm(n)
  eps <- matrix(stats::rnorm(n * n_timepoints), n, n_timepoints)

  t <- matrix(seq_len(n_timepoints), n, n_timepoints, byrow = TRUE)
  inside <- t >= a & t <= b
  y <- factor(rep(classes, each = n_per_class), levels = classes)
  # Row-wise event profile: 1, rising (t - a)/(b - a) or falling
  # (b - t)/(b - a); the vectors of length n recycle down the columns of t.
  k <- as.integer(y)
  shape <- (k == 1L) + (k == 2L) * (t - a) / (b - a) +
    (k == 3L) * (b - t) / (b - a)
  list(x = (6 + eta) * inside * shape + eps, y = y)
}
