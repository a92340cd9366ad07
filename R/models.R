# Layer: the API, the part both models share: the method settled before a
# fit, the one constructor of a model object, the check of a fitted model
# that every method runs before reading it, and the scores of new series or
# features.

# The number of features a transform fitted with num_features has, known
# before it is fitted: each kernel has the same share of the features.
# num_features is checked here as minirocket_fit() checks it.
planned_features <- function(num_features) {
  num_features <- check_num_features(num_features)
  n_kernels * max(1L, num_features %/% n_kernels)
}

# The one constructor of a fitted model, for every path: kind "classifier"
# or "regressor"; method the model ("ridge", "logistic" or "least_squares");
# training where its features were ("memory", or "stream" when they were
# never held whole); transform what made them (NULL for a model fitted on a
# feature matrix alone); fit the fields of the fit; y the training response
# and scores its fitted scores.
new_model <- function(kind, method, training, transform, fit, y, scores) {
  names(fit$center) <- NULL
  names(fit$scale) <- NULL
  rownames(fit$coef) <- NULL
  model <- c(list(method = method, training = training,
                  transform = transform), fit)
  if (kind == "classifier") {
    model <- c(model, list(levels = levels(y), ordered = is.ordered(y),
                           n_train = length(y), y = y))
    model$fitted <- as_classes(model, scores)
  } else {
    model <- c(model, list(n_train = length(y), y = y))
    model$fitted <- scores[, 1L]
  }
  structure(model, class = paste0("minirocket_", kind))
}

# The class of the highest score in each row, as a factor like the training
# y (ordered if it was), named by the series when they have names.
as_classes <- function(model, scores) {
  classes <- factor(model$levels[max.col(scores, ties.method = "first")],
                    levels = model$levels, ordered = isTRUE(model$ordered))
  names(classes) <- rownames(scores)
  classes
}

# Bytes an in-memory fit on n series and p features holds at its peak: the
# feature matrix and the copies the fit makes of it, 2.9 times the matrix as
# measured on the largest fits (bench/models.R).
in_memory_bytes <- function(n, p) 2.9 * 8 * as.double(n) * p

# Whether the in-memory fit of n series and p features fits comfortably, in
# three quarters of the memory available; TRUE when that is not known.
fits_in_memory <- function(n, p, share = 0.75) {
  available <- available_memory()
  is.na(available) || in_memory_bytes(n, p) <= share * available
}

# The method a fit runs once the feature count p is known: "stream" as
# asked; a named in-memory method, after checking that it fits; "auto" the
# in-memory method `in_memory` where that fits comfortably, else "stream".
settle_method <- function(method, n, p, in_memory) {
  if (method == "stream") {
    return(method)
  }
  if (method != "auto") {
    check_in_memory(n, p)
    return(method)
  }
  if (fits_in_memory(n, p)) in_memory else "stream"
}

# A fit named to run in memory that cannot: refused before the transform
# starts, saying what would fit.
check_in_memory <- function(n, p) {
  available <- available_memory()
  need <- in_memory_bytes(n, p)
  if (is.na(available) || need <= available) {
    return(invisible())
  }
  features <- 84L * floor(available / (need / p) / 84)
  fit_n <- floor(available / (need / n))
  msg <- gettextf("The features of %d series (%d per series) need about %s to fit the model in memory, and %s are available.",
                  n, p, format_bytes(need), format_bytes(available),
                  domain = "R-velkor")
  advice <- if (features >= 84) {
    gettextf("Use method = \"stream\" (or \"auto\"), which does not keep the features, or at most %.0f series or %.0f features (num_features).",
             fit_n, features, domain = "R-velkor")
  } else {
    gettextf("Use method = \"stream\" (or \"auto\"), which does not keep the features, or at most %.0f series.",
             fit_n, domain = "R-velkor")
  }
  stopf(paste(msg, advice), "memory")
}


# The fields that scoring reads, checked against the transform, so that a
# damaged model is refused with its own name rather than with a wrong or
# empty answer. fields(object) gives the model's own checks (TRUE when sound)
# and outputs(object) its number of score columns; the first damaged field is
# named.
check_linear_model <- function(object, class, what, fields, outputs, arg) {
  if (!inherits(object, class) || !is.list(object)) {
    stopf(gettextf("%s must be a %s.", arg, what, domain = "R-velkor"),
          "model")
  }
  damaged <- function(checks) {
    bad <- names(checks)[!vapply(checks, isTRUE, logical(1))]
    if (length(bad)) {
      stopf(gettextf("%s is not a valid %s: the field %s is damaged.", arg,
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
  finite <- function(v, len) {
    is.double(v) && length(v) == len && all(is.finite(v))
  }
  damaged(list(
    coef = is.matrix(object$coef) && finite(object$coef, p * k) &&
      identical(dim(object$coef), as.integer(c(p, k))),
    intercept = finite(object$intercept, k),
    center = finite(object$center, p),
    scale = finite(object$scale, p) && all(object$scale > 0)
  ))
  invisible(object)
}

# The fields of a model that scoring reads: all that travels with each block
# of a prediction, the training data left behind.
scoring_model <- function(object) {
  object[c("coef", "intercept", "center", "scale")]
}

# The scores of one block's features, or for type = "prob" the softmax
# probabilities of the logistic model.
score_block <- function(features, model, type = "decision") {
  scores <- linear_scores(model, features)
  if (type == "prob") exp(scores - log_sum_exp(scores)) else scores
}

# The scores of newdata: series through the model's transform, block by
# block, or for a model fitted on a feature matrix alone, a feature matrix
# with its columns.
model_scores <- function(object, newdata, type, plan) {
  model <- scoring_model(object)
  if (is.null(object$transform)) {
    features <- check_features(newdata, length(object$center), "newdata")
    return(score_block(features, model, type))
  }
  map_features(object$transform, newdata, plan, fun = score_block,
               fun_args = list(model = model, type = type), arg = "newdata")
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
    stopf(gettextf("%s must be a numeric matrix of features, with one row per series and one column per feature.",
                   arg, domain = "R-velkor"), "input")
  }
  if (!is.null(width) && ncol(features) != width) {
    stopf(gettextf("%s must have %d columns, one per feature of the transform, not %d.",
                   arg, width, ncol(features), domain = "R-velkor"), "input")
  }
  # range() reads the matrix without a logical copy of it.
  if (anyNA(features) || !all(is.finite(range(features)))) {
    stopf(gettextf("%s can only contain finite values (no NA).", arg,
                   domain = "R-velkor"), "values")
  }
  if (!is.double(features)) {
    storage.mode(features) <- "double"
  }
  features
}

# A data frame read from an archive file with read.table() still holds the
# class in its first column, and used as series data the label leaks into
# the features. A column of univariate series of one length that equals y
# (its values, or for classes their codes or the numbers they name) is
# warned about; columns are compared in full only when their first value
# matches.
check_label_column <- function(s, y, arg = "x") {
  if (!is.null(s$lengths) || s$channels != 1L) {
    return(invisible())
  }
  x <- s$x
  values <- if (is.factor(y)) {
    list(as.integer(y), suppressWarnings(as.numeric(levels(y)))[y])
  } else {
    list(y)
  }
  for (v in values[!vapply(values, anyNA, logical(1))]) {
    for (j in which(x[1L, ] == v[1L])) {
      if (all(x[, j] == v)) {
        warningf(gettextf("Column %d of %s equals y, so the model would learn from the response: if it is the label column (read.table() reads the class of a UCR file as the first column), drop it with %s[, -%d].",
                          j, arg, arg, j, domain = "R-velkor"),
                 "label_column")
        return(invisible())
      }
    }
  }
  invisible()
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
