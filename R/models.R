# Layer: the API, the part both models share: the transform and the
# training features they start from, the check of a fitted model that every
# method runs before reading it, and the scores of new series or features.

# The transform fitted to the training series x and their features, as both
# models start. The thread count is only checked here: map_features()
# resolves it, so that on future workers an unset count stays unset and each
# worker takes its own share of its machine.
model_features <- function(x, num_features, max_dilations_per_kernel, seed,
                           n_threads, parallel, reference_length,
                           missing_values = "refuse") {
  n_threads <- requested_threads(n_threads)
  transform <- minirocket_fit(x, num_features = num_features,
                              max_dilations_per_kernel =
                                max_dilations_per_kernel, seed = seed,
                              reference_length = reference_length,
                              missing_values = missing_values)
  features <- map_features(transform, x, n_threads = n_threads,
                           parallel = parallel)
  list(transform = transform, features = features)
}

# The fields that scoring reads, checked against the transform, so that a
# damaged model is refused with its own name rather than with a wrong or
# empty answer. fields(object) gives the model's own checks (TRUE when sound)
# and outputs(object) its number of score columns; the first damaged field is
# named.
check_linear_model <- function(object, class, what, fields, outputs, arg) {
  if (!inherits(object, class) || !is.list(object)) {
    stop(sprintf("%s debe ser un %s.", arg, what), call. = FALSE)
  }
  damaged <- function(checks) {
    bad <- names(checks)[!vapply(checks, isTRUE, logical(1))]
    if (length(bad)) {
      stop(sprintf(paste0("%s no es un %s v\u00e1lido: el campo %s est\u00e1 ",
                          "da\u00f1ado."), arg, what, bad[1]), call. = FALSE)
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
model_scores <- function(object, newdata, type, n_threads, parallel) {
  model <- scoring_model(object)
  if (is.null(object$transform)) {
    features <- check_features(newdata, length(object$center), "newdata")
    return(score_block(features, model, type))
  }
  map_features(object$transform, newdata, fun = score_block,
               fun_args = list(model = model, type = type),
               n_threads = n_threads, parallel = parallel, arg = "newdata")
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
    stop(sprintf(paste0("%s debe ser una matriz num\u00e9rica de ",
                        "caracter\u00edsticas, con una fila por serie y una ",
                        "columna por caracter\u00edstica."), arg),
         call. = FALSE)
  }
  if (!is.null(width) && ncol(features) != width) {
    stop(sprintf(paste0("%s debe tener %d columnas, una por ",
                        "caracter\u00edstica de la transformaci\u00f3n, no ",
                        "%d."), arg, width, ncol(features)), call. = FALSE)
  }
  # range() reads the matrix without a logical copy of it.
  if (anyNA(features) || !all(is.finite(range(features)))) {
    stop(arg, " solo puede contener valores finitos (sin NA).", call. = FALSE)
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
        warn_velkor(sprintf(paste0(
          "La columna %d de %s es igual a y, as\u00ed que el modelo ",
          "aprender\u00eda de la respuesta: si es la columna de la etiqueta ",
          "(read.table() lee la clase de un archivo UCR como primera ",
          "columna), qu\u00edtela con %s[, -%d]."), j, arg, arg, j),
          "velkor_warning_label_column")
        return(invisible())
      }
    }
  }
  invisible()
}

# What a model takes, as its print() and summary() say it: the channels
# (when several) and the lengths of its transform, or, for a model fitted on
# a feature matrix alone, that. x has the transform's length,
# variable_length and n_channels.
inputs_text <- function(x) {
  if (is.null(x$length)) {
    return("fitted on a feature matrix (predict() takes features)")
  }
  channels <- if (is.null(x$n_channels)) ""
              else sprintf("%d channels, ", x$n_channels)
  paste0(channels, length_text(x))
}
