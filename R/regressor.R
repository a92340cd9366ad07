# Layer: the API. The regressor: its fit, predictions and summaries.

#' MiniRocket regressor
#'
#' Predicts a number from a series (extrinsic regression): fits a MiniRocket
#' transform to the training series, then a ridge regression of `y` on its
#' features, standardised with the training mean and standard deviation. The
#' intercept is not penalised, and the penalty is the one among `alphas` with
#' the smallest exact leave-one-out squared error, computed in closed form
#' from one eigendecomposition, as in [minirocket_classifier()] (its
#' section Models and [velkor-memory] give the cost and the memory needed;
#' the regressor is the ridge with one output). A `seed` makes the fit
#' reproducible under the same [RNGkind()].
#'
#' With `method = "stream"` (which `"auto"` takes when the ridge would not
#' fit comfortably in memory, as [velkor-memory] says), the
#' regressor is least squares trained by minibatches with Adam on features
#' that are never held whole, as the classifier's `"stream"`: `y` is
#' standardised for the training, a tenth of the series (at most 2048) is
#' held back to choose the step size and to stop early on its squared
#' error, and the coefficients are put back on the scale of `y`.
#'
#' @inheritParams minirocket_classifier
#' @param y The value to predict for each series: a numeric vector (or a
#'   one-column data frame or matrix) with one finite element per series of
#'   `x`. A column of `x` equal to `y`, or a leading one that counts up in
#'   row order, draws a warning, as in [minirocket_classifier()].
#' @param method `"auto"`, `"ridge"` or `"stream"`.
#' @return An object of class `"minirocket_regressor"`, a list with
#'   * `method`: the model, `"ridge"`, or `"least_squares"` for
#'     `"stream"`; `training`: `"memory"`, or `"stream"` when the features
#'     were never held whole;
#'   * `transform`: the fitted transform, from [minirocket_fit()];
#'   * `center`, `scale`: the mean and standard deviation of each feature
#'     over the training set (a constant feature gets scale 1);
#'   * `coef`: the coefficients on the standardised features, a one-column
#'     matrix; `intercept`: the intercept;
#'   * for the ridge, `alpha`: the penalty chosen; `alphas`: the
#'     candidates; `loo_error`: the leave-one-out mean squared error of each;
#'     `alpha_beyond`: as for the classifier;
#'   * for `"stream"`, `step_size`, `step_losses`, `epochs`, `best_epoch`,
#'     `valid_loss` and `n_valid` as for the logistic classifier (the losses
#'     on standardised `y`), `valid_rmse` (the held-back RMSE after each
#'     epoch, on the scale of `y`), `cache`, `cached` and `batch_size`;
#'   * `n_train`: the number of training series (also `nobs()`); `y`: their
#'     values; `fitted`: the fitted value of each;
#'   * `series_summary`: what the model keeps of its training series, as
#'     given (before `normalise`), for `predict()` to compare new series
#'     with (see the section New series of
#'     [predict.minirocket_classifier()]): per channel, the range of the
#'     series' means (`level`) and standard deviations (`scale`), the
#'     standard deviation of all their values (`spread`), and the least,
#'     median and largest length (`length`);
#'   * `call`: the call, for [update()] and [getCall()].
#' @seealso [predict.minirocket_regressor()]; [features_regressor()] fits the
#'   same model on features you already have.
#' @examples
#' # The frequency of noisy sines of random phase.
#' set.seed(1)
#' t <- seq(0, 1, length.out = 60)
#' freq <- runif(40, 1, 5)
#' x <- t(sapply(freq, function(f) sin(2 * pi * (f * t + runif(1))))) +
#'   matrix(rnorm(40 * 60, sd = 0.1), 40)
#' model <- minirocket_regressor(x[1:30, ], freq[1:30], num_features = 840,
#'                               seed = 1, n_threads = 1)
#' model
#' cbind(predicted = predict(model, x[31:40, ], n_threads = 1),
#'       actual = freq[31:40])
#' @inheritSection minirocket_fit Errors
#' @export
minirocket_regressor <- function(x, y, num_features = 10000,
                                 max_dilations_per_kernel = 32,
                                 reference_length = NULL,
                                 missing_values = c("refuse",
                                                    "interpolate"),
                                 normalise = c("none", "series"),
                                 method = c("auto", "ridge", "stream"),
                                 alphas = 10^seq(-3, 3, length.out = 10),
                                 seed = NULL, n_threads = NULL,
                                 parallel = NULL) {
  s <- order_time_columns(
    as_series(x, missing_values = check_missing(missing_values)))
  normalise <- check_normalise(normalise)
  y <- check_response(y, n_cases(s))
  s <- check_label_column(s, y)
  alphas <- check_alphas(alphas)
  method <- check_choice(method, c("auto", "ridge", "stream"), "method")
  seed <- check_seed(seed)
  plan <- call_plan(n_threads, parallel)
  method <- settle_method(method, n_cases(s), planned_features(num_features),
                          "ridge")
  model <- fit_on_series(
    s, method, 1L, plan, num_features, max_dilations_per_kernel,
    reference_length, missing_values, normalise, seed,
    function(transform, s) {
      if (method == "stream") {
        stream_regressor(transform, s, y, seed, plan)
      } else {
        fit_regressor(training_transform(transform, s, plan), y, alphas,
                      transform, plan)
      }
    })
  with_call(model, match.call())
}

# Least squares trained by minibatches on streamed features, on y
# standardised (so that the candidate steps and the stopping rule mean what
# they mean for the logistic model), the coefficients then put back on y's
# scale.
stream_regressor <- function(transform, s, y, seed, plan) {
  mu <- mean(y)
  sd_y <- stats::sd(y)
  if (!(sd_y > 0)) sd_y <- 1
  streamed <- stream_fit(transform, s, (y - mu) / sd_y, rep(1L, length(y)),
                         "y", squared_loss, seed, plan)
  fit <- streamed$model
  fit$coef <- fit$coef * sd_y
  fit$intercept <- fit$intercept * sd_y + mu
  fit$valid_rmse <- sqrt(fit$valid_loss) * sd_y
  new_model("regressor", "least_squares", "stream", transform, fit, y,
            streamed$scores * sd_y + mu)
}

#' Predict with a MiniRocket regressor
#'
#' @param object A regressor from [minirocket_regressor()].
#' @param newdata Series, in any form [minirocket_transform()] takes, with
#'   the training channels and, for a model fitted on series of one length,
#'   that length (a model fitted on a list takes any length), their columns
#'   matched by name as in [predict.minirocket_classifier()]. For a model
#'   fitted by [features_regressor()] without a transform, a feature matrix
#'   with the training columns. Missing: the fitted values.
#' @inheritParams predict.minirocket_classifier
#' @inheritSection predict.minirocket_classifier New series
#' @return A numeric vector, one element per series of `newdata`, named by
#'   the series when they have names.
#' @examples
#' set.seed(1)
#' x <- matrix(rnorm(20 * 40), 20)
#' y <- rowMeans(x[, 1:10])
#' model <- minirocket_regressor(x, y, num_features = 168, seed = 1,
#'                               n_threads = 1)
#' predict(model, x[1:3, ], n_threads = 1)
#' @inheritSection minirocket_fit Errors
#' @export
predict.minirocket_regressor <- function(object, newdata, n_threads = NULL,
                                         parallel = NULL, ...) {
  check_dots("predict()", ...)
  check_regressor(object)
  if (missing(newdata)) {
    return(object$fitted)
  }
  scores <- predict_scores(object, newdata,
                           call_plan(n_threads, parallel, small_input(newdata)))
  stats::setNames(scores[, 1], rownames(scores))
}

#' Summaries of a MiniRocket regressor
#'
#' `summary()` gives the penalty, the leave-one-out and training errors and
#' the training \eqn{R^2}; `coef()` the coefficients on the features of
#' [minirocket_transform()]; `fitted()` and `residuals()` the fitted values
#' and residuals of the training series.
#'
#' @param object A regressor from [minirocket_regressor()].
#' @param ... Not used.
#' @return `summary()`: an object of class `"summary.minirocket_regressor"`,
#'   a list with `method`, `alpha`, `loo_rmse` (root of the leave-one-out
#'   mean squared error at `alpha`; both `NA` for `"stream"`), `valid_rmse`
#'   (the held-back RMSE of the weights kept, for `"stream"`; `NA` for the
#'   ridge), `rmse` and `r_squared` (on the training series),
#'   `residuals` (their five-number summary), `n_train`, `num_features`,
#'   `length` and `variable_length`. `coef()`: a named vector,
#'   `(Intercept)` and then one element per feature, such that
#'   `cbind(1, features) %*% coef(object)` gives the predictions.
#'   `fitted()`, `residuals()`: numeric vectors, one element per training
#'   series.
#' @examples
#' set.seed(1)
#' x <- matrix(rnorm(20 * 40), 20)
#' y <- rowMeans(x[, 1:10])
#' model <- minirocket_regressor(x, y, num_features = 168, seed = 1,
#'                               n_threads = 1)
#' summary(model)
#' head(coef(model))
#' plot(fitted(model), y)
#' @export
summary.minirocket_regressor <- function(object, ...) {
  check_regressor(object)
  res <- object$y - object$fitted
  streamed <- object$training == "stream"
  structure(list(
    method = object$method, training = object$training,
    alpha = if (streamed) NA_real_ else object$alpha,
    alphas = object$alphas, alpha_beyond = object$alpha_beyond,
    loo_rmse = if (streamed) NA_real_ else sqrt(min(object$loo_error)),
    valid_rmse = if (streamed) object$valid_rmse[object$best_epoch] else
      NA_real_,
    rmse = sqrt(mean(res^2)),
    r_squared = 1 - sum(res^2) / sum((object$y - mean(object$y))^2),
    residuals = stats::fivenum(res),
    n_train = object$n_train,
    num_features = nrow(object$coef),
    length = object$transform$length,
    variable_length = isTRUE(object$transform$variable_length),
    n_channels = object$transform$n_channels
  ), class = "summary.minirocket_regressor")
}

#' @rdname summary.minirocket_regressor
#' @export
coef.minirocket_regressor <- function(object, ...) {
  check_regressor(object)
  w <- coef_with_intercept(object)
  stats::setNames(w[, 1], rownames(w))
}

#' @rdname summary.minirocket_regressor
#' @export
fitted.minirocket_regressor <- function(object, ...) {
  object$fitted
}

#' @rdname summary.minirocket_regressor
#' @export
residuals.minirocket_regressor <- function(object, ...) {
  object$y - object$fitted
}

#' @export
print.minirocket_regressor <- function(x, ...) {
  cat(gettextf("MiniRocket %s regressor", regressor_kind(x),
               domain = "R-velkor"), "\n", sep = "")
  cat("  ", training_text(x), "\n", sep = "")
  if (x$training == "stream") {
    held <- sprintf(ngettext(x$n_valid, "held-back RMSE %s, %d series",
                             "held-back RMSE %s, %d series",
                             domain = "R-velkor"),
                    format(x$valid_rmse[x$best_epoch], digits = 3), x$n_valid)
    cat("  ", gettextf("step size %s, %d epochs, weights of epoch %d (%s)",
                       format(x$step_size), x$epochs, x$best_epoch, held,
                       domain = "R-velkor"), "\n", sep = "")
  } else {
    cat("  ", gettextf("alpha %s (leave-one-out RMSE %s)",
                       format(x$alpha, digits = 3),
                       format(sqrt(min(x$loo_error)), digits = 3),
                       domain = "R-velkor"), "\n", sep = "")
    cat(alpha_edge(x))
  }
  invisible(x)
}

regressor_kind <- function(x) {
  if (x$training == "stream") {
    gettext("least-squares (streamed)", domain = "R-velkor")
  } else {
    "ridge"
  }
}

#' @export
print.summary.minirocket_regressor <- function(x, ...) {
  cat(sprintf(ngettext(x$n_train,
                       "MiniRocket %s regressor: %d features, %s, %d training series",
                       "MiniRocket %s regressor: %d features, %s, %d training series",
                       domain = "R-velkor"),
              regressor_kind(x), x$num_features, inputs_text(x), x$n_train),
      "\n", sep = "")
  cat(gettext("Training residuals:", domain = "R-velkor"), "\n", sep = "")
  print(stats::setNames(x$residuals,
                        c("Min", "1Q", "Median", "3Q", "Max")),
        digits = 4)
  cat(gettextf("Training RMSE %s, R-squared %s", format(x$rmse, digits = 4),
               format(x$r_squared, digits = 4), domain = "R-velkor"), "\n",
      sep = "")
  if (x$training == "stream") {
    cat(gettextf("held-back RMSE %s", format(x$valid_rmse, digits = 4),
                 domain = "R-velkor"), "\n", sep = "")
  } else {
    cat(gettextf("alpha %s, leave-one-out RMSE %s",
                 format(x$alpha, digits = 3), format(x$loo_rmse, digits = 4),
                 domain = "R-velkor"), "\n", sep = "")
    cat(alpha_edge(x, indent = ""))
  }
  invisible(x)
}

check_regressor <- function(object, arg = "object") {
  check_linear_model(object, "minirocket_regressor",
                     gettext("regressor from minirocket_regressor()",
                             domain = "R-velkor"),
                     fields = function(o) list(
                       method = identical(o$method, "ridge") &&
                         identical(o$training, "memory") ||
                         identical(o$method, "least_squares") &&
                         identical(o$training, "stream"),
                       training = is.character(o$training) &&
                         length(o$training) == 1L
                     ), outputs = function(o) 1L,
                     arg = arg)
}
