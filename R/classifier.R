#' MiniRocket classifier
#'
#' Fits a MiniRocket transform to the training series, then a ridge regression
#' classifier on its features: the features are standardised with the
#' training mean and standard deviation, each class gets a one-vs-rest target
#' of +1 and -1, and the ridge penalty is the one among `alphas` with the
#' smallest exact leave-one-out squared error, computed in closed form from one
#' eigendecomposition. The intercept is not penalised.
#'
#' @inheritParams minirocket_fit
#' @inheritParams minirocket_transform
#' @param y The class of each series: a factor, or a vector of labels, with
#'   one element per row of `x` and no missing values. At least two classes
#'   must be present.
#' @param alphas Candidate ridge penalties, positive numbers.
#' @return An object of class `"minirocket_classifier"`, a list with the
#'   fitted transform `transform`, the feature means `center` and standard
#'   deviations `scale`, the coefficients `coef` (one column per class), the
#'   intercepts `intercept`, the chosen penalty `alpha`, the leave-one-out
#'   error of each candidate `loo_error` and the class levels `levels`.
#' @seealso [predict.minirocket_classifier()]
#' @examples
#' set.seed(1)
#' y <- factor(rep(c("flat", "wave"), each = 10))
#' x <- matrix(rnorm(20 * 60, sd = 0.3), nrow = 20)
#' x[y == "wave", ] <- x[y == "wave", ] +
#'   rep(sin(seq(0, 6 * pi, length.out = 60)), each = 10)
#' model <- minirocket_classifier(x, y, num_features = 840, seed = 1,
#'                                n_threads = 1)
#' model
#' predict(model, x[c(1, 20), ], n_threads = 1)
#' @export
minirocket_classifier <- function(x, y, num_features = 10000, seed = NULL,
                                  n_threads = NULL,
                                  alphas = 10^seq(-3, 3, length.out = 10)) {
  s <- as_series(x)
  y <- check_labels(y, n_cases(s))
  alphas <- check_alphas(alphas)
  n_threads <- resolve_threads(n_threads)
  transform <- minirocket_fit(x, num_features = num_features, seed = seed)
  features <- map_features(transform, x, n_threads = n_threads)
  model <- ridge_fit(features, class_targets(y), alphas)
  model$levels <- levels(y)
  model$n_train <- n_cases(s)
  model$transform <- transform
  structure(model, class = "minirocket_classifier")
}

#' Predict with a MiniRocket classifier
#'
#' @param object A classifier from [minirocket_classifier()].
#' @param newdata Series to classify, as for [minirocket_transform()].
#' @param type `"class"` for the predicted classes, `"decision"` for the ridge
#'   scores (one column per class; the class predicted is the one with the
#'   highest score).
#' @inheritParams minirocket_transform
#' @param ... Not used.
#' @return For `"class"`, a factor with the training levels, one element per
#'   row of `newdata`; for `"decision"`, a numeric matrix with one row per
#'   series and one column per class.
#' @examples
#' set.seed(1)
#' y <- factor(rep(c("a", "b"), each = 8))
#' x <- matrix(rnorm(16 * 30), nrow = 16) + (y == "b")
#' model <- minirocket_classifier(x, y, num_features = 168, seed = 2,
#'                                n_threads = 1)
#' predict(model, x, type = "decision", n_threads = 1)[1:3, ]
#' @export
predict.minirocket_classifier <- function(object, newdata,
                                          type = c("class", "decision"),
                                          n_threads = NULL, ...) {
  type <- match.arg(type)
  scores <- map_features(object$transform, newdata,
                         fun = function(f) linear_scores(object, f),
                         n_threads = n_threads, arg = "newdata")
  if (type == "decision") {
    return(scores)
  }
  factor(object$levels[max.col(scores, ties.method = "first")],
         levels = object$levels)
}

#' @export
print.minirocket_classifier <- function(x, ...) {
  cat("MiniRocket ridge classifier\n")
  cat(sprintf("  %d classes: %s\n", length(x$levels),
              paste(utils::head(x$levels, 10), collapse = ", ")))
  cat(sprintf("  %d features, series length %d, %d training series\n",
              x$transform$num_features, x$transform$length, x$n_train))
  cat(sprintf("  alpha %s (leave-one-out)\n", format(x$alpha, digits = 3)))
  invisible(x)
}

check_labels <- function(y, n) {
  if (!(is.factor(y) || is.atomic(y)) || is.null(y) || !is.null(dim(y))) {
    stop("y debe ser un factor o un vector de etiquetas.", call. = FALSE)
  }
  if (length(y) != n) {
    stop(sprintf("y debe tener un elemento por serie de x (%d), no %d.",
                 n, length(y)), call. = FALSE)
  }
  if (anyNA(y)) {
    stop("y no puede contener valores NA.", call. = FALSE)
  }
  if (!is.factor(y)) {
    y <- factor(y)
  }
  if (length(unique(y)) < 2L) {
    stop("y debe contener al menos dos clases.", call. = FALSE)
  }
  y
}

check_alphas <- function(alphas) {
  ok <- is.numeric(alphas) && length(alphas) >= 1L && !anyNA(alphas) &&
    all(is.finite(alphas)) && all(alphas > 0)
  if (!ok) {
    stop("alphas debe ser un vector de n\u00fameros positivos.", call. = FALSE)
  }
  as.double(alphas)
}

# One-vs-rest targets: +1 for the series' own class, -1 for the others.
class_targets <- function(y) {
  targets <- 2 * outer(as.integer(y), seq_along(levels(y)), `==`) - 1
  colnames(targets) <- levels(y)
  targets
}
