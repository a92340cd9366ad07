# Layer: the API, the part both models share: the transform and the
# training features they start from, and the check of a fitted model that
# every method runs before reading it.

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
  damaged(list(transform = tryCatch(is.list(check_minirocket(object$transform)),
                                    error = function(e) FALSE)))
  damaged(fields(object))
  p <- object$transform$num_features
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
