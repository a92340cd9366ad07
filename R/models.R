# Layer: the API, the part both models share: the transform and the
# training features they start from, the check of a fitted model that every
# method runs before reading it, and the scores of new series or features.

# The transform fitted to the training series x and their features, as both
# models start. The thread count is only checked here: map_features()
# resolves it, so that on future workers an unset count stays unset and each
# worker takes its own share of its machine. path(num_features) says, once
# the transform is fitted and before any feature is made, whether the
# features are made here ("memory") or left to the streamed training
# ("stream", features NULL).
model_features <- function(x, num_features, max_dilations_per_kernel, seed,
                           n_threads, parallel, reference_length,
                           missing_values = "refuse",
                           path = function(p) "memory") {
  n_threads <- requested_threads(n_threads)
  transform <- minirocket_fit(x, num_features = num_features,
                              max_dilations_per_kernel =
                                max_dilations_per_kernel, seed = seed,
                              reference_length = reference_length,
                              missing_values = missing_values)
  if (path(transform$num_features) == "stream") {
    return(list(transform = transform, features = NULL))
  }
  features <- map_features(transform, x, n_threads = n_threads,
                           parallel = parallel)
  list(transform = transform, features = features)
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
  stop(sprintf(paste0("Las caracter\u00edsticas de %d series (%d por serie) ",
                      "necesitan unos %s para ajustar el modelo en memoria, ",
                      "y hay %s disponibles. Use method = \"stream\" (o ",
                      "\"auto\"), que no guarda las caracter\u00edsticas, ",
                      "o como mucho %d series%s."),
               n, p, format_bytes(need), format_bytes(available),
               floor(available / (need / n)),
               if (features >= 84) {
                 sprintf(" o %d caracter\u00edsticas (num_features)", features)
               } else {
                 ""
               }), call. = FALSE)
}

# The linear model fitted by minibatches on features that are never held
# whole (stream_source()): the held-back rows are drawn within strata (the
# classes, or one stratum), the target given to adam_fit() as it is, and the
# fitted scores of every training series made a chunk at a time. forks: the
# forked workers of the first pass and of the minibatches (NULL: as
# count_forks() decides); batch_size: the series of each minibatch (NULL:
# stream_batch_size()). The held-back scores are made in fixed pieces, and
# the fitted scores in fixed chunks, here or on the piece workers, so that
# their bits do not depend on where they are made.
stream_fit <- function(transform, s, target, strata, outputs, loss, seed,
                       n_threads, parallel, forks = NULL,
                       batch_size = NULL) {
  source <- stream_source(transform, s, n_threads = n_threads,
                          parallel = parallel, cache_bytes = cache_budget(),
                          cache_dir = cache_directory(), forks = forks)
  on.exit(source$close())
  m <- source$moments
  n <- n_cases(s)
  p <- transform$num_features
  workers <- piece_workers(source, target, loss, source$forks)
  if (!is.null(workers)) {
    on.exit(workers$stop(), add = TRUE, after = FALSE)
  }
  # The scores of chunks of the training series (a list of rows) at the
  # folded weights w.
  score_chunks <- if (is.null(workers)) {
    function(chunks, w) chunk_scores(chunks, w, source$features_of)
  } else {
    workers$scores
  }
  fit <- with_seed(seed, {
    valid <- holdout_rows(strata)
    train <- if (length(valid)) seq_len(n)[-valid] else seq_len(n)
    n_valid <- length(valid)
    if (!n_valid) valid <- train
    if (is.null(batch_size)) batch_size <- stream_batch_size(length(train))
    # Without workers the held-back features are made once and kept.
    valid_series <- if (is.null(workers)) source$features_of(valid)
    valid_scores <- if (is.null(workers)) {
      at <- batch_pieces(seq_along(valid), stream_pieces)
      function(w) {
        do.call(rbind, lapply(at, function(cols) {
          folded_scores(w, valid_series[, cols, drop = FALSE])
        }))
      }
    } else {
      pieces <- batch_pieces(valid, stream_pieces)
      function(w) do.call(rbind, score_chunks(pieces, w))
    }
    adam_fit(source$features_of, train, NULL, target, valid, m, outputs,
             loss, batch_size = batch_size,
             chunk_batches = max(1L, floor(stream_chunk_rows(p) / batch_size)),
             pieces = stream_pieces,
             batch_parts = workers$parts, valid_scores = valid_scores)
  })
  model <- c(list(center = m$center, scale = m$scale), fit,
             list(n_valid = n_valid, batch_size = batch_size,
                  cached = source$cached, cache = source$cache))
  chunks <- split(seq_len(n), ceiling(seq_len(n) / stream_chunk_rows(p)))
  scores <- matrix(0, n, length(outputs),
                   dimnames = list(case_names(s), outputs))
  tick <- progressr::progressor(steps = length(chunks))
  w <- folded_coef(model)
  # A round of chunks at a time: one for each piece worker.
  for (round in split(chunks, ceiling(seq_along(chunks) / stream_pieces))) {
    values <- score_chunks(round, w)
    for (i in seq_along(round)) {
      scores[round[[i]], ] <- values[[i]]
    }
    tick(amount = length(round), message = "puntuaciones de entrenamiento")
  }
  list(model = model, scores = scores)
}

# Features of one chunk of the streamed training: 128 MB, in whole
# minibatches of 256 series.
stream_chunk_bytes <- 2^27
stream_chunk_rows <- function(p) {
  256L * max(1L, floor(stream_chunk_bytes / (8 * p * 256)))
}

# The minibatch of the streamed training of n series: 256 series, as in
# memory, or on large sets enough that an epoch takes at most stream_steps
# minibatches. Each minibatch is a round trip to the piece workers, whose
# cost (the weights out, the pieces' sums back, the slowest worker awaited)
# does not shrink with it; past some tens of thousands of series an epoch
# has steps enough (bench/models.R).
stream_batch_size <- function(n) {
  as.integer(max(256, ceiling(n / stream_steps)))
}
stream_steps <- 64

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
