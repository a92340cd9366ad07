# Layer: the API, the linear models on a feature matrix. The classifier and
# the regressor fit their models here, on the features of their own
# transform; a user with features already made (cached for
# cross-validation, computed in chunks) fits the same models here directly.
# The checks of the labels and of the numeric response live here too, since
# both ways in go through them.

#' Fit a classifier or a regressor on features you already have
#'
#' `features_classifier()` and `features_regressor()` fit the linear models
#' of [minirocket_classifier()] and [minirocket_regressor()] on a feature
#' matrix, for instance the features of [minirocket_transform()] kept for
#' cross-validation, or computed in chunks and bound with [rbind()]. They
#' return the same objects, with the same `predict()`, `summary()`, `coef()`
#' and `fitted()`; on the same features, with the same `seed` for the
#' logistic model, the coefficients are identical to those of the
#' one-call functions.
#'
#' With `transform`, the transform the features came from, the model
#' predicts from series, as the one-call functions do. Without it, the model
#' knows nothing of series: `predict()` takes a feature matrix with the
#' training columns (`n_threads` and `parallel` then do nothing), matched by
#' name when the training features had names, as [lm()] matches its terms,
#' and refused when they come from another transform than the training
#' features did.
#'
#' @param features The training features: a numeric matrix (or a data frame
#'   of numeric columns) with one row per series and one column per feature,
#'   with finite values.
#' @param y For `features_classifier()`, the classes, as for
#'   [minirocket_classifier()]; for `features_regressor()`, the numbers to
#'   predict, as for [minirocket_regressor()]; one element per row of
#'   `features`.
#' @param method `"ridge"` or `"logistic"`: the models of the section
#'   Models of [minirocket_classifier()].
#' @param alphas Candidate ridge penalties, positive numbers (used by the
#'   ridge only).
#' @param seed `NULL`, or a whole number that makes the logistic model's
#'   random choices (its held-back series, the order of its minibatches)
#'   reproducible; the caller's random state is left as it was.
#' @param transform `NULL`, or the fitted transform (from [minirocket_fit()])
#'   that made `features`, whose number of features must be `ncol(features)`.
#'   Features straight from [minirocket_transform()] remember their
#'   transform (the attribute `"velkor_transform"`, lost by subsetting and
#'   [rbind()]): those of another transform are refused. Named columns are
#'   put in the transform's order.
#' @param n_threads Threads, or `NULL`, as in [velkor-threads]: with a
#'   reference BLAS the ridge's long steps run on up to that many forked
#'   processes when the fit is large enough to repay them. The model is the
#'   same, bit for bit, whatever the count.
#' @return An object of class `"minirocket_classifier"` or
#'   `"minirocket_regressor"`, as described in [minirocket_classifier()] and
#'   [minirocket_regressor()]; its `transform` is `NULL` when none was given.
#' @seealso [minirocket_feature_map()] for what each column of the features
#'   is.
#' @examples
#' set.seed(1)
#' y <- factor(rep(c("a", "b"), each = 10))
#' x <- matrix(rnorm(20 * 40), 20) + (y == "b")
#' fit <- minirocket_fit(x, num_features = 168, seed = 1)
#' features <- minirocket_transform(fit, x, n_threads = 1)
#'
#' # Cross-validation on features made once.
#' folds <- rep(1:4, length.out = 20)
#' pred <- factor(rep(NA, 20), levels = levels(y))
#' for (k in 1:4) {
#'   model <- features_classifier(features[folds != k, ], y[folds != k])
#'   pred[folds == k] <- predict(model, features[folds == k, ])
#' }
#' mean(pred == y)
#'
#' # With the transform, the model predicts from series.
#' model <- features_classifier(features, y, transform = fit)
#' predict(model, x[1:3, ], n_threads = 1)
#'
#' # A regressor on the same features.
#' reg <- features_regressor(features, rowMeans(x))
#' head(predict(reg, features))
#' @export
features_classifier <- function(features, y, transform = NULL,
                                method = c("ridge", "logistic"),
                                alphas = 10^seq(-3, 3, length.out = 10),
                                seed = NULL, n_threads = NULL) {
  input <- training_features(features, transform)
  features <- input$features
  y <- check_labels(y, nrow(features), rows = row_of_features(),
                    regressor = "features_regressor()")
  method <- check_choice(method, c("ridge", "logistic"), "method")
  alphas <- check_alphas(alphas)
  seed <- check_seed(seed)
  plan <- call_plan(n_threads)
  phases <- fit_phases(method, NULL, ncol(features), nlevels(droplevels(y)),
                       plan, n = nrow(features))
  with_call(with_progress_bar(phases, fit_classifier(
    features, y, method, alphas, seed, transform, plan, input$inputs)),
    match.call())
}

#' @rdname features_classifier
#' @export
features_regressor <- function(features, y, transform = NULL,
                               alphas = 10^seq(-3, 3, length.out = 10),
                               n_threads = NULL) {
  input <- training_features(features, transform)
  features <- input$features
  y <- check_response(y, nrow(features), rows = row_of_features())
  alphas <- check_alphas(alphas)
  plan <- call_plan(n_threads)
  phases <- fit_phases("ridge", NULL, ncol(features), 1L, plan,
                       n = nrow(features))
  with_call(with_progress_bar(phases, fit_regressor(
    features, y, alphas, transform, plan, input$inputs)),
    match.call())
}

# The training features, checked against the transform given with them (if
# any), as list(features, inputs): inputs says what a model fitted on them
# alone takes to predict (see new_model()). With a transform, the columns
# must be its features in its order: features named as its columns are put
# in that order, and features that say they came from another transform are
# refused.
training_features <- function(features, transform) {
  made_by <- attr(features, "velkor_transform")
  if (is.null(transform)) {
    features <- check_features(features, NULL, "features")
    return(list(features = features, inputs = list(
      columns = usable_names(colnames(features)),
      transform_id = if (is.character(made_by)) made_by)))
  }
  transform <- check_minirocket(transform, "transform")
  if (is.character(made_by) && !identical(made_by, transform_id(transform))) {
    signal_error(gettext("features were made by another transform than `transform` (other parameters or another seed): give the transform that made them.",
                         domain = "R-velkor"), "input")
  }
  features <- check_features(features, transform$num_features, "features")
  list(features = align_features(features,
                                 feature_names(transform$num_features),
                                 "features"),
       inputs = NULL)
}

# The classifier on checked features and classes, in memory.
fit_classifier <- function(features, y, method, alphas, seed, transform,
                           plan, inputs = NULL) {
  classes <- trained_classes(y)
  fit <- if (method == "ridge") {
    targets <- class_targets(classes)
    fit <- ridge_fit(features, targets, alphas, plan)
    fit$temperature <- fit_temperature(targets - fit$loo_residuals, classes)
    fit$loo_residuals <- NULL
    fit
  } else {
    with_seed(seed, logistic_fit(features, classes))
  }
  new_model("classifier", method, "memory", transform, fit, y,
            linear_scores(fit, features), inputs)
}

fit_regressor <- function(features, y, alphas, transform, plan,
                          inputs = NULL) {
  fit <- ridge_fit(features, cbind(y = y), alphas, plan)
  fit$loo_residuals <- NULL
  new_model("regressor", "ridge", "memory", transform, fit, y,
            linear_scores(fit, features), inputs)
}

# What y has one element for, in the messages of the feature models.
row_of_features <- function() gettext("row of features", domain = "R-velkor")
series_of_x <- function() gettext("series of x", domain = "R-velkor")

# Classes as a factor of the classes present. rows says what y has one
# element for, and regressor which function to suggest for numbers.
check_labels <- function(y, n, rows = series_of_x(),
                         regressor = "minirocket_regressor()") {
  y <- one_column(y)
  if (!(is.factor(y) || is.atomic(y)) || is.null(y) || !is.null(dim(y))) {
    signal_error(gettext("y must be a factor or a vector of labels.",
                         domain = "R-velkor"), "argument")
  }
  if (length(y) != n) {
    stop_y_length(rows, n, length(y))
  }
  if (anyNA(y)) {
    signal_error(gettext("y cannot contain NA values.", domain = "R-velkor"),
                 "values")
  }
  if (!is.factor(y)) {
    check_numeric_labels(y, regressor)
    y <- factor(y)
  }
  # Levels with no series stay on y, and so on the predictions, which then
  # compare with test labels of the same levels; the models are fitted on
  # the classes present (trained_classes()).
  if (!all(nzchar(as.character(unique(y))))) {
    signal_error(gettext("y cannot contain empty labels (\"\").", domain = "R-velkor"),
                 "values")
  }
  if (nlevels(droplevels(y)) < 2L) {
    signal_error(gettext("y must contain at least two classes.", domain = "R-velkor"),
                 "values")
  }
  y
}

# The classes a model is fitted on: those of y with at least one series.
trained_classes <- function(y) droplevels(y)

# A response given as a one-column data frame or matrix (df["V1"], a tibble
# column taken with [), as its one column.
one_column <- function(y) {
  if ((is.data.frame(y) || is.matrix(y)) && NCOL(y) == 1L) {
    y <- if (is.data.frame(y)) y[[1L]] else drop(unname(y[, 1L]))
  }
  y
}

# Labels that are not a factor become one class per distinct value: numbers
# with fractions, or nearly one value per series (at least 10 series, more
# than 90 % of them with a value of their own), are more likely a quantity
# to predict than classes. A factor says the user meant classes.
check_numeric_labels <- function(y, regressor) {
  n <- length(y)
  k <- length(unique(y))
  fractional <- is.double(y) && any(y != trunc(y))
  if (fractional || (n >= 10L && k > 0.9 * n)) {
    msg <- if (fractional) {
      gettextf("y gives %d classes for %d series, one per distinct value (it has numbers that are not whole). If y is a quantity to predict, use %s; if they are classes, pass them as a factor.",
               k, n, regressor, domain = "R-velkor")
    } else {
      gettextf("y gives %d classes for %d series, one per distinct value. If y is a quantity to predict, use %s; if they are classes, pass them as a factor.",
               k, n, regressor, domain = "R-velkor")
    }
    signal_warning(msg, "labels")
  }
}

# One-vs-rest targets: +1 for the series' own class, -1 for the others.
class_targets <- function(y) {
  targets <- 2 * outer(as.integer(y), seq_along(levels(y)), `==`) - 1
  colnames(targets) <- levels(y)
  targets
}

check_response <- function(y, n, rows = series_of_x()) {
  y <- one_column(y)
  if (!is.numeric(y) || !is.null(dim(y)) || is.object(y)) {
    signal_error(gettext("y must be a numeric vector.", domain = "R-velkor"),
                 "argument")
  }
  if (length(y) != n) {
    stop_y_length(rows, n, length(y))
  }
  if (n < 2L) {
    signal_error(gettextf("y must have at least two elements, one per %s.", rows,
                          domain = "R-velkor"), "input")
  }
  if (!all(is.finite(y))) {
    signal_error(gettext("y can only contain finite values (no NA).",
                         domain = "R-velkor"), "values")
  }
  as.double(y)
}

stop_y_length <- function(rows, n, given) {
  signal_error(gettextf("y must have one element per %s (%d), not %d.", rows, n,
                        given, domain = "R-velkor"), "argument")
}
