# Layer: the API. The classifier: its fit, predictions and summaries.

#' MiniRocket classifier
#'
#' Fits a MiniRocket transform to the training series, then a linear
#' classifier on its features, standardised with the training mean and
#' standard deviation.
#'
#' @section Models:
#' * `"ridge"`: a ridge regression of one-vs-rest targets (+1 for the
#'   series' class, -1 for the others) with an unpenalised intercept. The
#'   penalty is the one among `alphas` with the smallest exact leave-one-out
#'   squared error, computed in closed form for every penalty from one
#'   eigendecomposition of the \eqn{n \times n} Gram matrix of the
#'   standardised features (of the \eqn{p \times p} one when there are more
#'   series than features). The predicted class is the one with the highest
#'   score. Its probabilities (`predict(type = "prob")`) are the softmax of
#'   the scores divided by one `temperature`, chosen to minimise the
#'   cross-entropy of the exact leave-one-out scores of the training series
#'   (each series scored by the ridge fitted without it, which the choice
#'   of the penalty already computes): no series is held back and nothing
#'   is fitted again. The targets of that fit are softened, as Platt's
#'   scaling softens its own, by half a series (a series of a class of
#'   \eqn{n_c} series counts as \eqn{(n_c + 1/2) / (n_c + 1)} of its
#'   class), so that a training set whose classes the scores separate does
#'   not give probabilities of 0 and 1. One temperature keeps the order of
#'   the scores, so the most probable class is the predicted class.
#' * `"logistic"`: a multinomial (softmax) logistic regression trained by
#'   minibatches of 256 series with the Adam step rule. A tenth of each
#'   class (at most 2048 series in all) is held back: the step size is the
#'   one among 0.01, 0.001, 1e-4 and 1e-5 whose first epoch (at most 20
#'   minibatches) leaves the smallest held-back loss, it is halved whenever that loss has not
#'   fallen by 0.001 for two epochs, and training stops at the second
#'   halving (or after 100 epochs). The weights kept are those of the last
#'   epoch that brought the held-back loss more than 0.001 below the best
#'   loss before it: an epoch whose loss is lower by less than that counts
#'   as no progress, so the epoch kept need not have the very smallest
#'   loss (`valid_loss` and `plot()` show every epoch's). The held-back
#'   series are not used to fit the weights.
#' * `"stream"`: the logistic model, trained without holding the features
#'   (see [velkor-memory]): the features are made a block at a time, and
#'   their means and standard deviations gathered, in a first pass over the
#'   training series; the minibatches then come from a cache of the
#'   features as small integer counts (1 or 2 bytes each, which give back
#'   the same features bit for bit), kept in memory or in a file, or, when
#'   neither may hold it, from the series transformed again a chunk at a
#'   time in every epoch. Its
#'   held-back series, step sizes and stopping rule are those of
#'   `"logistic"`, and it draws from the random stream alike; its
#'   minibatches are of 256 series too, up to 16,384 training series, and
#'   beyond that of a 64th of them, so that an epoch takes at most 64
#'   steps (each step waits for every worker, whatever its size; the
#'   model's `batch_size` says which). The result is
#'   a logistic model like any other (`method` is `"logistic"`, and
#'   `training` is `"stream"`), and the same on threads and on future
#'   workers. On threads, where R can fork (not on Windows) and the set is
#'   large, the first pass runs on forked processes, as many as the thread
#'   count (see [velkor-threads]), each transforming its blocks on one
#'   thread and turning them into counts; with the cache, each minibatch's
#'   gradient is then added up from eight fixed pieces, made on as many
#'   forked processes that read the one cache, and so are the
#'   held-back loss of every epoch and the final scores of the training
#'   series. The pieces are the same wherever they are made, so the model
#'   does not depend on the thread count.
#' * `"auto"`: `"stream"` when the in-memory fit would not fit comfortably
#'   (see [velkor-memory]); otherwise ridge when there are fewer than
#'   2000 training series, and logistic from 2000 on.
#'
#' The ridge costs about \eqn{n^2 p} operations for \eqn{n} training series
#' and \eqn{p} features (and \eqn{n^3} for its penalties), the logistic
#' model about \eqn{n p k} per epoch for \eqn{k} classes. Measured with R's
#' reference BLAS on eight threads and 9996 features: up to 2000 series the
#' ridge is about as fast as the logistic model (2000 series: 11 s against
#' 8 s) and 2 to 3 points more accurate; from 2500 on its lead is half a
#' point or less while it takes 2.4 to 5.5 times as long. `"auto"`
#' therefore keeps it below 2000 series, which covers the usual sizes of the
#' UCR archive, and takes the logistic model beyond. An
#' optimised multi-threaded BLAS (OpenBLAS, MKL) runs the ridge's large
#' products and eigendecomposition many times faster and helps the logistic
#' model's small minibatch products far less: with one, the ridge stays
#' practical to several thousand series, with `method = "ridge"`. The
#' measurements behind these choices are in the benchmarks of the source
#' repository (`bench/models.R`, `bench/archive.R`).
#'
#' Memory, and the linear algebra on R's reference BLAS: [velkor-memory].
#'
#' @section Progress:
#' A fit reports through the progressr package as one bar, labelled with
#' its phase: the transform of the training series, block by block (a
#' single block says when it starts), or for `"stream"` the first pass;
#' the ridge's Gram matrix and penalties, or the training, with each
#' epoch's held-back loss; for `"stream"` the scoring of the training
#' series. Each phase moves the bar by a share estimated from its cost (the
#' training's assumes some 25 epochs, and ends when training stops), so
#' that progressr's estimate of the time left means something. Nothing
#' shows until a handler is enabled:
#' `progressr::handlers(global = TRUE)` in an interactive session; in a
#' batch job (`Rscript`), also `options(progressr.enable = TRUE)`, since
#' progressr reports only to interactive sessions unless told otherwise.
#'
#' @section Random numbers:
#' The transform draws its biases, and the logistic model its held-back
#' series and the order of its minibatches, from R's random stream. A `seed`
#' makes the whole fit reproducible under the same [RNGkind()], and leaves
#' the caller's random state as it was.
#'
#' @inheritParams minirocket_fit
#' @param x Training series, in any form [minirocket_transform()] takes. A
#'   column of a matrix or data frame of series that equals `y` (its labels,
#'   or their codes) draws a warning (class `velkor_warning_label_column`):
#'   it is most often the label column of a file read with [read.table()],
#'   which would leak the class into the features.
#' @param n_threads Number of threads of the transform, as
#'   [minirocket_transform()] takes it, settled once as the call starts (see
#'   [velkor-threads]). The result does not depend on it. The model's matrix products run in R's BLAS, on the
#'   threads the BLAS uses; with a single-threaded reference BLAS, the
#'   ridge's long steps and the streamed training run on up to that many
#'   forked processes when they are large enough to repay them (see
#'   [velkor-memory]).
#' @param y The class of each series: a factor (ordered or not), a vector
#'   of labels, or a one-column data frame or matrix of them (`df["label"]`),
#'   with one element per series of `x` and no missing values. At least two
#'   classes must be present, none of them `""`. Levels of a factor with no
#'   series stay on the predictions, so that they compare with test labels
#'   of the same levels; the model cannot predict them. A column of `x` that
#'   maps one to one onto the classes (the labels recoded), or a leading
#'   column that counts up in row order (a row index or an id), draws a
#'   warning (classes `velkor_warning_label_column` and
#'   `velkor_warning_id_column`). Labels that are not a factor
#'   draw a warning (class `velkor_warning_labels`) when they hold numbers
#'   with fractions or, for 10 series or more, more distinct values than 90 %
#'   of the series: such a `y` is more likely a quantity, for
#'   [minirocket_regressor()].
#' @param alphas Candidate ridge penalties, positive numbers (used by the
#'   ridge only).
#' @param method `"auto"`, `"ridge"`, `"logistic"` or `"stream"` (see the
#'   section Models).
#' @param parallel Where blocks of series are transformed; see
#'   [minirocket_transform()].
#' @return An object of class `"minirocket_classifier"`, a list with
#'   * `method`: `"ridge"` or `"logistic"`, the model fitted; for the
#'     streamed logistic model also `training = "stream"`, `cache`
#'     (where its features were cached: `"memory"`, `"disk"` or `"none"`),
#'     `cached` (whether they were) and `batch_size` (the series of each
#'     minibatch);
#'   * `transform`: the fitted transform, from [minirocket_fit()];
#'   * `center`, `scale`: the mean and standard deviation of each feature
#'     over the training set (a constant feature gets scale 1);
#'   * `coef`: the coefficients on the standardised features, one row per
#'     feature and one column per class; `intercept`: one per class;
#'   * `levels`: the classes the model was fitted on, those with series;
#'     `ordered`: whether `y` was an ordered factor;
#'   * `n_train`: the number of training series (also `nobs()`); `y`: their
#'     classes, as a factor with the levels of `y`; `fitted`: their
#'     predicted classes;
#'   * `series_summary`: what the model keeps of its training series, as
#'     given (before `normalise`), for `predict()` to compare new series
#'     with (see the section New series of
#'     [predict.minirocket_classifier()]): per channel, the range of the
#'     series' means (`level`) and standard deviations (`scale`), the
#'     standard deviation of all their values (`spread`), and the least,
#'     median and largest length (`length`);
#'   * `call`: the call, for [update()] and [getCall()];
#'   * for the ridge, `alpha` (the penalty chosen), `alphas` (the
#'     candidates), `loo_error` (the leave-one-out error of each) and
#'     `temperature` (that of its probabilities) and
#'     `alpha_beyond` (whether, `alpha` being at an end of `alphas`, a
#'     penalty beyond that end has a lower error, so that a wider grid
#'     would change the model: `print()` then says so);
#'   * for the logistic model, `step_size` (the step chosen), `step_losses`
#'     (the held-back loss after one epoch at each candidate step),
#'     `valid_loss` (the held-back loss after each epoch), `train_loss`
#'     (the mean loss of each epoch's minibatches), `epochs`,
#'     `best_epoch` (the epoch whose weights are kept) and `n_valid` (the
#'     number of series held back).
#' @seealso [predict.minirocket_classifier()], [summary.minirocket_classifier()]
#'   and [minirocket_regressor()]; [features_classifier()] fits the same
#'   models on features you already have.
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
#'
#' predict(model, x[c(1, 20), ], type = "prob", n_threads = 1)
#'
#' # The logistic model.
#' model <- minirocket_classifier(x, y, num_features = 840, seed = 1,
#'                                n_threads = 1, method = "logistic")
#' predict(model, x[c(1, 20), ], type = "prob", n_threads = 1)
#' @inheritSection minirocket_fit Errors
#' @export
minirocket_classifier <- function(x, y, num_features = 10000,
                                  max_dilations_per_kernel = 32,
                                  reference_length = NULL,
                                  missing_values = c("refuse",
                                                     "interpolate"),
                                  normalise = c("none", "series"),
                                  method = c("auto", "ridge", "logistic",
                                             "stream"),
                                  alphas = 10^seq(-3, 3, length.out = 10),
                                  seed = NULL, n_threads = NULL,
                                  parallel = NULL) {
  s <- order_time_columns(
    as_series(x, missing_values = check_missing(missing_values)))
  normalise <- check_normalise(normalise)
  y <- check_labels(y, n_cases(s))
  s <- check_label_column(s, y)
  alphas <- check_alphas(alphas)
  method <- check_choice(method, c("auto", "ridge", "logistic", "stream"),
                         "method")
  seed <- check_seed(seed)
  plan <- call_plan(n_threads, parallel)
  # The method is settled before anything is computed: the feature count
  # follows from num_features alone.
  method <- choose_method(method, n_cases(s), planned_features(num_features))
  model <- fit_on_series(
    s, method, nlevels(droplevels(y)), plan, num_features,
    max_dilations_per_kernel, reference_length, missing_values, normalise,
    seed, function(transform, s) {
      if (method == "stream") {
        stream_classifier(transform, s, y, seed, plan)
      } else {
        fit_classifier(training_transform(transform, s, plan), y, method,
                       alphas, seed, transform, plan)
      }
    })
  with_call(model, match.call())
}

# The logistic model trained on streamed features (stream_fit()).
stream_classifier <- function(transform, s, y, seed, plan) {
  classes <- trained_classes(y)
  streamed <- stream_fit(transform, s, as.integer(classes),
                         as.integer(classes), levels(classes), softmax_loss,
                         seed, plan)
  new_model("classifier", "logistic", "stream", transform, streamed$model,
            y, streamed$scores)
}

# Training series from which "auto" fits the logistic model. Measured once
# the ridge's Gram matrix and penalties ran on forked workers (bench/models.R
# crossover, reference BLAS, eight threads): up to 2000 series the ridge is
# 2 to 3 points more accurate and about as fast; from 2500 on, half a point
# or less, at 2.4 to 5.5 times the time.
ridge_max_series <- 2000L

# The model and the path of a fit on n series of p features: "auto" streams
# when the in-memory fit would not fit comfortably, and a named in-memory
# model that cannot fit at all is refused here, before the transform.
choose_method <- function(method, n, p) {
  settle_method(method, n, p,
                if (n < ridge_max_series) "ridge" else "logistic")
}

#' Predict with a MiniRocket classifier
#'
#' @param object A classifier from [minirocket_classifier()].
#' @param newdata Series to classify, in any form [minirocket_transform()]
#'   takes, with the training channels and, for a model fitted on series of
#'   one length, that length (a model fitted on a list takes any length).
#'   Columns are matched by name when the training series had names (a data
#'   frame), as [lm()] matches its terms, and by position otherwise. For a
#'   model fitted by [features_classifier()] without a transform, a feature
#'   matrix with the training columns, matched by name in the same way.
#'   Missing: the fitted classes of the training series (`type = "class"`
#'   only).
#' @param type `"class"` for the predicted classes; `"decision"` for the
#'   scores (ridge scores, or the logistic model's log-odds up to a constant
#'   per series; the class predicted is the one with the highest score);
#'   `"prob"` for class probabilities: the logistic model's softmax, or for
#'   the ridge the softmax of its scores divided by its `temperature`, fitted
#'   on the exact leave-one-out scores of the training series (see the
#'   section Models of [minirocket_classifier()]). Either way the most
#'   probable class is the predicted class. A ridge classifier saved by
#'   velkor 0.1.0 gives no probabilities: fit it again.
#' @param n_threads Number of threads, or `NULL`, as in
#'   [minirocket_classifier()]; the predictions do not depend on it.
#' @param parallel Where blocks of series are transformed; see
#'   [minirocket_transform()].
#' @param ... Not used: any argument here is refused, naming it, so that a
#'   misspelt one (`n_thread`) is not dropped silently.
#' @return For `"class"`, a factor with the levels of the training `y`
#'   (ordered if `y` was), one element per series of `newdata`, named by the
#'   series when they have names (as the regressor's predictions are); for
#'   `"decision"` and `"prob"`, a numeric matrix with one row per series and
#'   one column per class the model was fitted on (for `"prob"`, rows sum
#'   to 1).
#' @section New series:
#' A model fitted on series keeps a summary of them (`series_summary`), and
#' `predict()` warns, with class `velkor_warning_new_data` (see
#' [velkor-conditions]), when the new series lie far outside it: a series
#' whose mean lies more than 3 standard deviations of the training values
#' beyond the training series' means (data shifted), or whose standard
#' deviation is more than 10 times the largest of the training series' or
#' less than a tenth of the least (data in other units); or new series
#' whose median length is more than 1.5 times the longest training series
#' or less than the shortest divided by 1.5 (possible for a model fitted on
#' a list). Such series go through a transform whose biases and dilations
#' were drawn from other data, and their predictions may be poor. A model
#' fitted with `normalise = "series"` is checked on the lengths only; one
#' fitted on features, or saved by velkor 0.1.0, is not checked. The test
#' split of each of the 67 UCR archive sets of velkor's benchmarks draws no
#' warning.
#' The classes or values are returned either way.
#' @examples
#' set.seed(1)
#' y <- factor(rep(c("a", "b"), each = 8))
#' x <- matrix(rnorm(16 * 30), nrow = 16) + (y == "b")
#' model <- minirocket_classifier(x, y, num_features = 168, seed = 2,
#'                                n_threads = 1)
#' predict(model, x, type = "decision", n_threads = 1)[1:3, ]
#'
#' # Series in other units than the training series: a warning.
#' tryCatch(predict(model, x * 1000, n_threads = 1),
#'          velkor_warning_new_data = function(w) conditionMessage(w))
#' @inheritSection minirocket_fit Errors
#' @export
predict.minirocket_classifier <- function(object, newdata,
                                          type = c("class", "decision",
                                                   "prob"),
                                          n_threads = NULL, parallel = NULL,
                                          ...) {
  check_dots("predict()", ...)
  check_classifier(object)
  type <- check_choice(type, c("class", "decision", "prob"), "type")
  if (missing(newdata)) {
    # As lm() and glm() do: the fitted values, which the model keeps.
    if (type == "class") {
      return(object$fitted)
    }
    signal_error(gettextf("Without newdata, predict() gives the fitted classes (type = \"class\"); for type = \"%s\", give newdata (the training series, for the training scores).",
                          type, domain = "R-velkor"), "argument")
  }
  if (type == "prob" && object$method == "ridge" &&
      is.null(object$temperature)) {
    signal_error(gettext("This ridge classifier was fitted by a version of velkor that did not calibrate probabilities: fit it again for type = \"prob\", or use type = \"decision\".",
                         domain = "R-velkor"), "model")
  }
  scores <- predict_scores(object, newdata,
                           call_plan(n_threads, parallel, small_input(newdata)))
  switch(type,
         class = as_classes(object, scores),
         decision = scores,
         prob = class_probabilities(object, scores))
}

#' Summaries of a MiniRocket classifier
#'
#' `summary()` gives the model, the classes with their training counts, the
#' training accuracy and how the model was chosen; `coef()` the coefficients
#' on the features of [minirocket_transform()]; `fitted()` the predicted
#' class of each training series.
#'
#' @param object A classifier from [minirocket_classifier()].
#' @param ... Not used.
#' @return `summary()`: an object of class
#'   `"summary.minirocket_classifier"`, a list with `method`, `levels`,
#'   `class_counts`, `train_accuracy`, `num_features`, `length`,
#'   `variable_length`, and `alpha`, `alphas`, `loo_error`, `alpha_beyond`
#'   and `temperature` (ridge) or
#'   `step_size`,
#'   `epochs`, `best_epoch`, `valid_loss` and `n_valid` (logistic).
#'   `coef()`: a matrix with one column per class and a row `(Intercept)`
#'   followed by one row per feature, such that
#'   `cbind(1, features) %*% coef(object)` gives the scores of
#'   `predict(type = "decision")`. `fitted()`: a factor, one
#'   element per training series, named by the series when they have names.
#' @examples
#' set.seed(1)
#' y <- factor(rep(c("a", "b"), each = 8))
#' x <- matrix(rnorm(16 * 30), nrow = 16) + (y == "b")
#' model <- minirocket_classifier(x, y, num_features = 168, seed = 2,
#'                                n_threads = 1)
#' summary(model)
#' dim(coef(model))
#' table(fitted(model), y)
#' @export
summary.minirocket_classifier <- function(object, ...) {
  check_classifier(object)
  out <- list(method = object$method, levels = object$levels,
              class_counts = table(object$y, dnn = NULL),
              train_accuracy = mean(object$fitted == object$y),
              num_features = nrow(object$coef),
              length = object$transform$length,
              variable_length = isTRUE(object$transform$variable_length),
              n_channels = object$transform$n_channels)
  keep <- if (object$method == "ridge") {
    c("alpha", "alphas", "loo_error", "alpha_beyond", "temperature")
  } else {
    c("step_size", "epochs", "best_epoch", "valid_loss", "n_valid")
  }
  structure(c(out, object[keep]), class = "summary.minirocket_classifier")
}

#' @rdname summary.minirocket_classifier
#' @export
coef.minirocket_classifier <- function(object, ...) {
  check_classifier(object)
  coef_with_intercept(object)
}

#' @rdname summary.minirocket_classifier
#' @export
fitted.minirocket_classifier <- function(object, ...) {
  object$fitted
}

# residuals() would fall to the default and return NULL without a word.
#' @export
residuals.minirocket_classifier <- function(object, ...) {
  signal_error(gettext("A classifier has no residuals: compare fitted(object) with object$y, or use predict(object, newdata, type = \"decision\") for the scores.",
                       domain = "R-velkor"), "argument")
}

#' @export
print.minirocket_classifier <- function(x, ...) {
  cat(if (x$training == "stream") {
    gettextf("MiniRocket %s classifier (streamed)", x$method,
             domain = "R-velkor")
  } else {
    gettextf("MiniRocket %s classifier", x$method, domain = "R-velkor")
  }, "\n", sep = "")
  cat("  ", gettextf("%d classes: %s", length(x$levels), list_some(x$levels),
                     domain = "R-velkor"), "\n", sep = "")
  cat("  ", training_text(x), "\n", sep = "")
  print_fit(x)
  invisible(x)
}

#' @export
print.summary.minirocket_classifier <- function(x, ...) {
  cat(gettextf("MiniRocket %s classifier: %d features, %s", x$method,
               x$num_features, inputs_text(x), domain = "R-velkor"), "\n",
      sep = "")
  cat(gettext("Training series per class:", domain = "R-velkor"), "\n",
      sep = "")
  print(x$class_counts)
  cat(gettextf("Training accuracy: %.4f", x$train_accuracy,
               domain = "R-velkor"), "\n", sep = "")
  print_fit(x)
  invisible(x)
}

# How the model was chosen, for print() and summary().
print_fit <- function(x) {
  if (x$method == "ridge") {
    cat("  ", gettextf("alpha %s (leave-one-out error %s)",
                       format(x$alpha, digits = 3),
                       format(min(x$loo_error), digits = 3),
                       domain = "R-velkor"), "\n", sep = "")
    cat(alpha_edge(x))
  } else {
    # With no class large enough to spare a series, nothing was held back
    # and the loss that chose the weights is the training loss.
    loss <- format(x$valid_loss[x$best_epoch], digits = 3)
    loss <- if (x$n_valid > 0L) {
      sprintf(ngettext(x$n_valid, "held-back loss %s, %d series",
                       "held-back loss %s, %d series", domain = "R-velkor"),
              loss, x$n_valid)
    } else {
      gettextf("training loss %s: no series held back", loss,
               domain = "R-velkor")
    }
    cat("  ", gettextf("step size %s, %d epochs, weights of epoch %d (%s)",
                       format(x$step_size), x$epochs, x$best_epoch, loss,
                       domain = "R-velkor"), "\n", sep = "")
  }
}

check_classifier <- function(object, arg = "object") {
  check_linear_model(
    object, "minirocket_classifier",
    gettext("classifier from minirocket_classifier()", domain = "R-velkor"),
    fields = function(o) list(
      method = is.character(o$method) && length(o$method) == 1L &&
        o$method %in% c("ridge", "logistic"),
      training = is.character(o$training) && length(o$training) == 1L &&
        o$training %in% c("memory", "stream") &&
        (o$method == "logistic" || o$training == "memory"),
      temperature = is.null(o$temperature) ||
        (is.double(o$temperature) && length(o$temperature) == 1L &&
           is.finite(o$temperature) && o$temperature > 0),
      levels = is.character(o$levels) && length(o$levels) >= 2L &&
        !anyNA(o$levels) && !anyDuplicated(o$levels) &&
        (!is.factor(o$y) || all(o$levels %in% levels(o$y)))
    ),
    outputs = function(o) length(o$levels), arg = arg)
}
