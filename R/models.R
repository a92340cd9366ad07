# Layer: the API, the part both models share: the one constructor of a
# model object, the check of a fitted model that every method runs before
# reading it, and the scores of new series or features. The method settled
# before a fit is method.R's, the warnings on columns that hold the labels
# label-columns.R's.

# The number of features a transform fitted with num_features has, known
# before it is fitted: each kernel has the same share of the features.
# num_features is checked here as minirocket_fit() checks it.
planned_features <- function(num_features) {
  num_features <- check_num_features(num_features)
  n_kernels * max(1L, num_features %/% n_kernels)
}

# What both models do with their training series s, in order: keep what
# predict() compares new series with (their summary, as given), normalise
# them as asked, then, under the call's one progress bar (for k outputs),
# fit the transform with the model's arguments (checked by
# minirocket_fit()) and the model on it: fit(transform, s), which knows the
# method's own way. The model comes back with the summary.
fit_on_series <- function(s, method, k, plan, num_features,
                          max_dilations_per_kernel, reference_length,
                          missing_values, normalise, seed, fit) {
  summary <- series_summary(s)
  s <- normalise_series(s, normalise)
  phases <- fit_phases(method, s, planned_features(num_features), k, plan)
  model <- with_progress_bar(phases, {
    transform <- minirocket_fit(
      s, num_features = num_features,
      max_dilations_per_kernel = max_dilations_per_kernel,
      reference_length = reference_length, missing_values = missing_values,
      normalise = normalise, seed = seed)
    fit(transform, s)
  })
  model$series_summary <- summary
  model
}

# The phases of a model's fit on the series set s (NULL for a fit on n
# rows of features), p features and k outputs, with their estimated costs,
# for the call's progress bar (with_progress_bar()). The costs are rough
# seconds from this machine's measurements (bench/results/): a transform
# of 10,000 series of 500 points at 9,996 features took 3.5 s on eight
# threads; a Gram matrix, about 1e-9 s per series^2 x feature on R's
# reference BLAS (on as many forked workers as threads); an epoch, about
# 1e-8 s per series x feature in memory and twice that streamed from
# counts (on as many workers). Only their ratios matter.
fit_phases <- function(method, s, p, k, plan, n = n_cases(s)) {
  threads <- max(1, plan$most)
  n <- as.double(n)
  transform <- if (is.null(s)) 0 else 6e-10 * n * mean_length(s) * p / threads
  switch(method,
         ridge = if (n <= p) {
           c(transform = transform, gram = 1e-9 * n^2 * p / threads,
             penalties = 2e-9 * n^3)
         } else {
           c(transform = transform, penalties = 1e-9 * n * p^2 + 2e-9 * p^3)
         },
         logistic = c(transform = transform,
                      epochs = expected_epochs * 1e-8 * n * p * max(1, k / 2)),
         stream = c(first_pass = 1.2 * transform,
                    epochs = expected_epochs * 2e-8 * n * p / threads,
                    scoring = 1e-8 * n * p / threads))
}

# The features of the training series, as the transform phase of a model's
# fit.
training_transform <- function(transform, s, plan) {
  progress_phase("transform", gettext("transform", domain = "R-velkor"))
  map_features(transform, s, plan)
}

# The one constructor of a fitted model, for every path: kind "classifier"
# or "regressor"; method the model ("ridge", "logistic" or "least_squares");
# training where its features were ("memory", or "stream" when they were
# never held whole); transform what made them (NULL for a model fitted on a
# feature matrix alone); fit the fields of the fit; y the training response
# and scores its fitted scores. inputs, for a model fitted on a feature
# matrix alone, holds what it knows of its features: their column names
# (columns) and the transform_id() of the transform that made them, each
# NULL when unknown.
new_model <- function(kind, method, training, transform, fit, y, scores,
                      inputs = NULL) {
  names(fit$center) <- NULL
  names(fit$scale) <- NULL
  rownames(fit$coef) <- NULL
  model <- c(list(method = method, training = training,
                  transform = transform), fit)
  model$columns <- inputs$columns
  model$transform_id <- inputs$transform_id
  if (kind == "classifier") {
    model <- c(model, list(levels = levels(droplevels(y)),
                           ordered = is.ordered(y),
                           n_train = length(y), y = y))
    model$fitted <- as_classes(model, scores)
  } else {
    model <- c(model, list(n_train = length(y), y = y))
    model$fitted <- scores[, 1L]
  }
  structure(model, class = paste0("minirocket_", kind))
}

# A model with the call that fitted it, last, which update() and getCall()
# read as they read lm()'s.
with_call <- function(model, call) {
  model$call <- call
  model
}

# nobs() is registered with stats when stats loads, so that velkor's
# namespace loads with base alone.
#' @exportS3Method stats::nobs
nobs.minirocket_classifier <- function(object, ...) object$n_train

#' @exportS3Method stats::nobs
nobs.minirocket_regressor <- function(object, ...) object$n_train

# A line for print() and summary() when the chosen penalty is the smallest
# or the largest of alphas and a penalty beyond that end has a lower
# leave-one-out error (alpha_beyond, see beyond_grid()): a wider grid would
# then change the model. Empty otherwise, or with a single candidate. A
# model saved before alpha_beyond was kept says so at either end.
alpha_edge <- function(x, indent = "  ") {
  alphas <- x$alphas
  if (length(alphas) < 2L || is.null(x$alpha) || is.na(x$alpha) ||
      isFALSE(x$alpha_beyond)) {
    return("")
  }
  text <- if (x$alpha == min(alphas)) {
    gettext("alpha is the smallest of alphas, and smaller penalties have a lower leave-one-out error: extend alphas downwards",
            domain = "R-velkor")
  } else if (x$alpha == max(alphas)) {
    gettext("alpha is the largest of alphas, and larger penalties have a lower leave-one-out error: extend alphas upwards",
            domain = "R-velkor")
  }
  if (is.null(text)) "" else paste0(indent, text, "\n")
}

# The class of the highest score in each row, as a factor like the training
# y (its levels, those without series included, and ordered if it was),
# named by the series when they have names.
as_classes <- function(model, scores) {
  all_levels <- if (is.factor(model$y)) levels(model$y) else model$levels
  classes <- factor(model$levels[max.col(scores, ties.method = "first")],
                    levels = all_levels, ordered = isTRUE(model$ordered))
  names(classes) <- rownames(scores)
  classes
}

# The fields that scoring reads, checked against the transform, so that a
# damaged model is refused with its own name rather than with a wrong or
# empty answer. fields(object) gives the model's own checks (TRUE when sound)
# and outputs(object) its number of score columns; the first damaged field is
# named.
check_linear_model <- function(object, class, what, fields, outputs, arg) {
  if (!inherits(object, class) || !is.list(object)) {
    signal_error(gettextf("%s must be a %s.", arg, what, domain = "R-velkor"),
                 "model")
  }
  damaged <- function(checks) {
    bad <- names(checks)[!vapply(checks, isTRUE, logical(1))]
    if (length(bad)) {
      signal_error(gettextf("%s is not a valid %s: the field %s is damaged.", arg,
                            what, bad[1], domain = "R-velkor"), "model")
    }
  }
  # A model fitted on a feature matrix alone holds a NULL transform (an
  # element that a lost transform no longer is); its width is that of its
  # means.
  features_only <- "transform" %in% names(object) && is.null(object$transform)
  damaged(list(transform = features_only ||
                 tryCatch(is.list(check_minirocket(object$transform)),
                          error = function(e) FALSE)))
  damaged(fields(object))
  p <- if (is.null(object$transform)) length(object$center)
       else object$transform$num_features
  k <- outputs(object)
  # Read in place: is.finite() would make a logical copy of each field at
  # every prediction.
  finite <- function(v, len) {
    is.double(v) && length(v) == len && !anyNA(v) &&
      (len == 0L || (is.finite(min(v)) && is.finite(max(v))))
  }
  damaged(list(
    coef = is.matrix(object$coef) && finite(object$coef, p * k) &&
      identical(dim(object$coef), as.integer(c(p, k))),
    intercept = finite(object$intercept, k),
    center = finite(object$center, p),
    scale = finite(object$scale, p) && all(object$scale > 0),
    columns = is.null(object$columns) ||
      is.character(object$columns) && length(object$columns) == p,
    series_summary = valid_series_summary(object$series_summary,
                                          object$transform)
  ))
  invisible(object)
}

# The fields of a model that scoring reads: all that travels with each block
# of a prediction, the training data left behind.
scoring_model <- function(object) {
  object[c("coef", "intercept", "center", "scale")]
}

# The scores of one block's features.
score_block <- function(features, model) linear_scores(model, features)

# The scores of newdata: series through the model's transform, block by
# block, or for a model fitted on a feature matrix alone, a feature matrix
# with its columns.
model_scores <- function(object, newdata, plan) {
  model <- scoring_model(object)
  if (is.null(object$transform)) {
    made_by <- attr(newdata, "velkor_transform")
    if (is.character(made_by) && is.character(object$transform_id) &&
        !identical(made_by, object$transform_id)) {
      signal_error(gettext("newdata was made by another transform than the model's training features (other parameters or another seed): transform the series with the transform that made them.",
                           domain = "R-velkor"), "input")
    }
    features <- check_features(newdata, length(object$center), "newdata")
    features <- align_features(features, object$columns, "newdata")
    return(score_block(features, model))
  }
  s <- as_series(newdata, "newdata", missing_rule(object$transform))
  scores <- map_features(object$transform, s, plan, fun = score_block,
                         fun_args = list(model = model), arg = "newdata")
  check_new_series(object, s)
  scores
}

# The scores of newdata as a call of its own, with its progress bar.
predict_scores <- function(object, newdata, plan) {
  with_progress_bar(c(transform = 1), {
    progress_phase("transform", gettext("transform", domain = "R-velkor"))
    model_scores(object, newdata, plan)
  })
}

# Features with named columns put in the order of the names `expected`.
align_features <- function(features, expected, arg) {
  idx <- match_names(expected, colnames(features), arg)
  if (is.null(idx)) features else features[, idx, drop = FALSE]
}

# A feature matrix given by the user, as a double matrix: one row per series
# and, when width is given, that many columns.
check_features <- function(features, width, arg) {
  if (is.data.frame(features) &&
      all(vapply(features, is.numeric, logical(1)))) {
    features <- as.matrix(features)
  }
  if (!is.matrix(features) || !is.numeric(features) || nrow(features) < 1L ||
      ncol(features) < 1L) {
    signal_error(gettextf("%s must be a numeric matrix of features, with one row per series and one column per feature.",
                          arg, domain = "R-velkor"), "input")
  }
  if (!is.null(width) && ncol(features) != width) {
    signal_error(gettextf("%s must have %d columns, one per feature of the transform, not %d.",
                          arg, width, ncol(features),
                          domain = "R-velkor"), "input")
  }
  # range() reads the matrix without a logical copy of it.
  if (anyNA(features) || !all(is.finite(range(features)))) {
    signal_error(gettextf("%s can only contain finite values (no NA).", arg,
                          domain = "R-velkor"), "values")
  }
  if (!is.double(features)) {
    storage.mode(features) <- "double"
  }
  features
}

# The features, inputs and training series of a model x, as print() says.
training_text <- function(x) {
  sprintf(ngettext(x$n_train, "%d features, %s, %d training series",
                   "%d features, %s, %d training series",
                   domain = "R-velkor"),
          nrow(x$coef), inputs_text(x$transform), x$n_train)
}

# What a model takes, as its print() and summary() say it: the channels
# (when several) and the lengths of its transform, or, for a model fitted on
# a feature matrix alone, that. x has the transform's length,
# variable_length and n_channels.
inputs_text <- function(x) {
  if (is.null(x$length)) {
    return(gettext("fitted on a feature matrix (predict() takes features)",
                   domain = "R-velkor"))
  }
  channels <- if (is.null(x$n_channels)) ""
              else gettextf("%d channels, ", x$n_channels, domain = "R-velkor")
  paste0(channels, length_text(x))
}
