# Around the stack: the linear algebra of the models, on feature matrices
# alone (it calls no other layer), shared by the classifier and the
# regressor. Every model here is fitted on standardised features (training
# mean and standard deviation) and stored as coefficients on that scale, with
# an unpenalised intercept; linear_scores() folds the standardisation back in.

# Mean and standard deviation of every feature. A constant feature carries no
# information, and a unit scale keeps it at 0 once standardised. The columns
# are taken a block at a time, so the scratch stays a small slice of the
# feature matrix; each column's figures come out as they would from the whole.
feature_moments <- function(features, block = 256L) {
  n <- nrow(features)
  p <- ncol(features)
  center <- numeric(p)
  scale <- numeric(p)
  for (start in seq(1L, p, by = block)) {
    cols <- start:min(p, start + block - 1L)
    part <- features[, cols, drop = FALSE]
    center[cols] <- colMeans(part)
    part <- sweep(part, 2L, center[cols])
    scale[cols] <- sqrt(colSums(part^2) / max(1, n - 1))
  }
  scale[scale == 0] <- 1
  list(center = center, scale = scale)
}

# Ridge regression of the columns of targets (one output per column) on the
# standardised features, with the penalty among alphas that has the smallest
# exact leave-one-out squared error, mean over series and outputs.
#
# With centred features Z = U diag(s) V', the fit at penalty a is
# mean(Y) + U diag(s^2 / (s^2 + a)) U' (Y - mean(Y)), and since the centred
# columns are orthogonal to the intercept the leave-one-out residual is the
# residual divided by 1 - h, h = 1/n + sum_j U_ij^2 s_j^2 / (s_j^2 + a).
# U and s^2 come from the eigendecomposition of Z Z' (n x n) when there are
# fewer series than features, and of Z'Z otherwise. One decomposition serves
# every penalty; each penalty then costs a few n x n products at most.
ridge_fit <- function(features, targets, alphas, n_threads = NULL) {
  n <- nrow(features)
  intercept <- colMeans(targets)
  yc <- sweep(targets, 2L, intercept)
  if (n > ncol(features)) {
    return(ridge_primal(features, targets, yc, intercept, alphas))
  }
  started <- proc.time()[["elapsed"]]
  # The Gram matrix, then the penalties: the two long steps, reported.
  tick <- progressr::progressor(steps = 2L)
  tick(amount = 0, message = "ridge: matriz de Gram")
  workers <- gram_workers(n, ncol(features), n_threads)
  g <- standardised_gram(features, workers = workers)
  tick(message = "ridge: penalizaciones")
  # G 1 = 0: the intercept's direction is a null direction of G, and its
  # share of 1 - h (1/n at every penalty) would cancel against the 1/n of
  # the intercept, as the fitted values would against Y, losing up to half
  # the digits at small penalties (enough to change which of two nearly
  # equal penalties wins). Adding shift * 1 1' moves that direction to the
  # eigenvalue n * shift, and changes nothing else since Y is centred: the
  # residuals and 1 - h are then sums of terms of one sign, less a known
  # small term.
  shift <- sum(diag(g$gram)) / n^2
  g$gram <- g$gram + shift
  if (use_penalty_workers(n, length(alphas), workers)) {
    fit <- ridge_loo_cholesky(g$gram, yc, alphas, workers, n * shift)
    g$gram <- NULL
  } else {
    e <- eigen(g$gram, symmetric = TRUE)
    g$gram <- NULL
    fit <- ridge_loo_eigen(e, yc, alphas, n * shift)
  }
  tick()
  note_reference_blas(n, ncol(features),
                      proc.time()[["elapsed"]] - started)
  # Coefficients on the standardised features, Z'w with
  # w = (Z Z' + a I)^-1 Y, without Z: Z'w = (F'w - center 1'w) / scale.
  w <- fit$w
  coef <- (crossprod(features, w) - outer(g$center, colSums(w))) / g$scale
  dimnames(coef) <- list(NULL, colnames(targets))
  list(center = g$center, scale = g$scale, coef = coef,
       intercept = intercept, alpha = fit$alpha, alphas = alphas,
       loo_error = fit$loo_error)
}

# The leave-one-out errors of every penalty from the eigendecomposition e
# of the Gram matrix, and w = (Z Z' + a I)^-1 Y at the chosen penalty a.
ridge_loo_eigen <- function(e, yc, alphas, null_ev) {
  ev <- pmax(e$values, 0)
  fit <- ridge_loo(e$vectors, ev, yc, alphas, null_ev)
  fit$w <- e$vectors %*% (fit$uty / (ev + fit$alpha))
  fit
}

# The same from one Cholesky factorisation per penalty, the penalties
# shared among forked workers. With G = Z Z' + shift 1 1' (see ridge_fit())
# the residual at penalty a is a (G + a I)^-1 Y and 1 - h is
# a diag((G + a I)^-1) - a / (n (null_ev + a)). A factorisation costs about a quarter of the
# eigendecomposition, so with a single-threaded BLAS and enough workers the
# penalties together take less time than the one eigendecomposition.
ridge_loo_cholesky <- function(gram, yc, alphas, workers, null_ev) {
  n <- nrow(gram)
  one <- function(a) {
    diag(gram) <- diag(gram) + a
    r <- chol(gram)
    rm(gram)
    w <- backsolve(r, backsolve(r, yc, transpose = TRUE))
    r <- backsolve(r, diag(n))
    d <- rowSums(r^2)
    list(w = w, loo = mean((a * w / (a * d - a / (n * (null_ev + a))))^2))
  }
  fits <- parallel::mclapply(alphas, one, mc.cores = workers,
                             mc.preschedule = FALSE)
  failed <- !vapply(fits, is.list, logical(1))
  if (any(failed)) {
    stop_worker(fits[[which(failed)[1L]]])
  }
  loo_error <- vapply(fits, `[[`, numeric(1), "loo")
  best <- which.min(loo_error)
  list(loo_error = loo_error, alpha = alphas[best], w = fits[[best]]$w)
}

# The error of a forked worker (its try-error, or NULL when it died).
stop_worker <- function(result) {
  why <- if (is.null(result)) "termin\u00f3 sin resultado"
         else trimws(as.character(result))
  stop(full_stop(paste0("Un proceso auxiliar del ajuste ridge fall\u00f3: ",
                        why)), call. = FALSE)
}

# Whether the penalties run on workers, one Cholesky factorisation each,
# rather than after one eigendecomposition: when the rounds of workers
# cost at most three factorisations (an eigendecomposition costs
# four or so with the reference LAPACK, measured at 1800 series), and the
# Gram matrix is large enough that the eigendecomposition takes seconds.
use_penalty_workers <- function(n, n_alphas, workers) {
  workers > 1L && n >= 1000L && ceiling(n_alphas / workers) <= 3L
}

# The leave-one-out error of every penalty, from U, s^2 and U'Y. With
# null_ev (the n x n problem of ridge_fit(), U square, the intercept's
# direction at eigenvalue null_ev), the residuals and 1 - h are taken as
# sums over the components, U diag(a / (s^2 + a)) U'Y and
# sum_j U_ij^2 a / (s_j^2 + a) - a / (n (null_ev + a)); without it (the
# p x p problem) as differences. The leverages of all penalties come a
# block of rows of U at a time, so that U^2 is never held whole.
ridge_loo <- function(u, ev, yc, alphas, null_ev = NULL, block = 256L) {
  n <- nrow(u)
  uty <- crossprod(u, yc)
  shrink <- vapply(alphas, function(a) ev / (ev + a), numeric(length(ev)))
  weight <- if (is.null(null_ev)) shrink else 1 - shrink
  q <- matrix(0, n, length(alphas))
  for (start in seq(1L, n, by = block)) {
    rows <- start:min(n, start + block - 1L)
    q[rows, ] <- u[rows, , drop = FALSE]^2 %*% weight
  }
  loo_error <- vapply(seq_along(alphas), function(j) {
    if (is.null(null_ev)) {
      residual <- yc - u %*% (shrink[, j] * uty)
      rest <- 1 - 1 / n - q[, j]
    } else {
      residual <- u %*% (weight[, j] * uty)
      rest <- q[, j] - alphas[j] / (n * (null_ev + alphas[j]))
    }
    mean((residual / rest)^2)
  }, numeric(1))
  list(uty = uty, loo_error = loo_error, alpha = alphas[which.min(loo_error)])
}

# More series than features: the p x p problem, on the standardised matrix.
ridge_primal <- function(features, targets, yc, intercept, alphas) {
  m <- feature_moments(features)
  z <- sweep(features, 2L, m$center)
  z <- sweep(z, 2L, m$scale, `/`)
  e <- eigen(crossprod(z), symmetric = TRUE)
  ev <- pmax(e$values, 0)
  # U = Z V / s; components with s = 0 never enter the fit.
  keep <- ev > max(ev) * 1e-12
  ev <- ev[keep]
  u <- sweep(z %*% e$vectors[, keep, drop = FALSE], 2L, sqrt(ev), `/`)
  fit <- ridge_loo(u, ev, yc, alphas)
  coef <- crossprod(z, u %*% (fit$uty / (ev + fit$alpha)))
  colnames(coef) <- colnames(targets)
  list(center = m$center, scale = m$scale, coef = coef,
       intercept = intercept, alpha = fit$alpha, alphas = alphas,
       loo_error = fit$loo_error)
}

# Z Z' of the standardised features Z, with the features' means and
# standard deviations, a block of columns at a time, so that Z is never
# held whole: each block is standardised as feature_moments() does it, and
# its product added in. The blocks are shared among forked workers when the
# BLAS runs on one thread (R's reference BLAS) and the product is large
# enough to pay for the workers; a multi-threaded BLAS shares each product
# itself.
standardised_gram <- function(features, n_threads = NULL, block = 256L,
                              workers = gram_workers(nrow(features),
                                                     ncol(features),
                                                     n_threads)) {
  spans <- gram_spans(ncol(features), block, workers)
  run <- function(span) gram_span(features, span, block)
  if (length(spans) > 1L) {
    # Each worker's part is collected and added in as it is read, so that
    # only one part at a time is held beside the sum. Each part also leaves
    # its serialised bytes and the previous sum behind: where those are
    # large, they are collected at once rather than left to pile up
    # (PhalangesOutlinesCorrect's fit peaked at 1.8 times its features
    # beyond them, against 0.7 with the collection).
    collect <- 8 * as.double(nrow(features))^2 >= large_garbage_bytes
    jobs <- lapply(spans, function(span) {
      parallel::mcparallel(run(span), silent = TRUE)
    })
    out <- NULL
    for (job in jobs) {
      part <- parallel::mccollect(job)[[1L]]
      if (!is.list(part)) {
        parallel::mccollect(jobs, wait = TRUE)
        stop_worker(part)
      }
      out <- if (is.null(out)) part else list(
        gram = out$gram + part$gram, center = c(out$center, part$center),
        scale = c(out$scale, part$scale))
      rm(part)
      if (collect) invisible(gc(verbose = FALSE, full = FALSE))
    }
  } else {
    out <- run(spans[[1L]])
  }
  out$scale[out$scale == 0] <- 1
  out
}

# Matrices from this size on are collected as soon as they are garbage, at
# the cost of a few milliseconds per collection.
large_garbage_bytes <- 2^24

# The first columns of the blocks of block columns, in at most `workers`
# spans of consecutive blocks, as even as the blocks allow.
gram_spans <- function(p, block, workers) {
  starts <- seq(1L, p, by = block)
  workers <- min(workers, length(starts))
  unname(split(starts, ((seq_along(starts) - 1L) * workers) %/%
                 length(starts)))
}

# The Gram matrix of the standardised columns of the blocks that start at
# `starts`, with their means and standard deviations (0 for a constant one).
gram_span <- function(features, starts, block) {
  n <- nrow(features)
  p <- ncol(features)
  gram <- matrix(0, n, n)
  center <- scale <- numeric()
  for (start in starts) {
    part <- features[, start:min(p, start + block - 1L), drop = FALSE]
    mu <- colMeans(part)
    part <- part - rep(mu, each = n)
    s <- sqrt(colSums(part^2) / max(1, n - 1))
    part <- part / rep(replace(s, s == 0, 1), each = n)
    gram <- gram + tcrossprod(part)
    center <- c(center, mu)
    scale <- c(scale, s)
  }
  list(gram = gram, center = center, scale = scale)
}

# Workers for the Gram matrix: the thread count of the call (see
# velkor-threads) when the BLAS is single-threaded and the product has some
# 1e8 multiply-adds or more (a tenth of a second with the reference BLAS,
# many times what starting a worker costs), else one; one where R cannot
# fork, or in a forked child.
gram_workers <- function(n, p, n_threads) {
  if (.Platform$OS.type != "unix" || !reference_blas() ||
      as.double(n) * n * p < 1e8 || in_forked_child()) {
    return(1L)
  }
  threads_of(resolve_threads(n_threads))
}

# Whether R runs on a reference (single-threaded, unoptimised) BLAS: the
# one R ships, or the system's libblas from Netlib. An optimised BLAS names
# itself in its path.
reference_blas <- function(path = extSoftVersion()[["BLAS"]]) {
  nzchar(path) &&
    !grepl("openblas|mkl|blis|atlas|accelerate|veclib|flexiblas|armpl|cublas",
           path, ignore.case = TRUE)
}

# Once a session, a ridge fit that spent long in its linear algebra on a
# reference BLAS says so, with how to switch.
note_reference_blas <- function(n, p, seconds, threshold = 5) {
  if (seconds < threshold || isTRUE(.velkor_state$blas_noted) ||
      !reference_blas()) {
    return(invisible())
  }
  .velkor_state$blas_noted <- TRUE
  message(sprintf(paste0(
    "El \u00e1lgebra lineal del ridge (%d series, %d caracter\u00edsticas) ",
    "tard\u00f3 %.1f s con la BLAS de referencia de R (%s). Con una BLAS ",
    "optimizada tarda menos (1800 series en 8 hilos: unos 8 s con la de ",
    "referencia y 3,5 s con OpenBLAS): en Debian y Ubuntu basta instalar ",
    "el paquete libopenblas0-pthread, y R la usa al reiniciarse. Este ",
    "aviso sale una vez por sesi\u00f3n."),
    n, p, seconds, basename(extSoftVersion()[["BLAS"]])))
}

# The coefficients on the raw features, with the standardisation folded in:
# scores = features %*% coef + offset.
folded_coef <- function(model) {
  coef <- model$coef / model$scale
  list(coef = coef, offset = model$intercept - drop(model$center %*% coef))
}

# Scores of a fitted linear model, one column per output. Folding the
# standardisation into the coefficients sends the feature matrix, the large
# operand, through one product, and never copies it.
linear_scores <- function(model, features) {
  w <- folded_coef(model)
  scores <- features %*% w$coef
  scores <- scores + rep(w$offset, each = nrow(scores))
  dimnames(scores) <- list(rownames(features), colnames(model$coef))
  scores
}

# coef() of a model: one row for the intercept and one per feature of
# minirocket_transform(), so that cbind(1, features) %*% coef gives the scores.
raw_coef <- function(model) {
  w <- folded_coef(model)
  out <- rbind(w$offset, w$coef)
  dimnames(out) <- list(c("(Intercept)", feature_names(nrow(w$coef))),
                        colnames(model$coef))
  out
}

# Multinomial (softmax) logistic regression of the classes y on the
# standardised features, trained by minibatches with Adam (adam_fit()).
# Draws from the session's random stream (the held-back rows, the order of
# the minibatches), so the caller sets the seed.
logistic_fit <- function(features, y, ...) {
  n <- nrow(features)
  yi <- as.integer(y)
  m <- feature_moments(features)
  valid <- holdout_rows(yi)
  # With no class large enough to spare a series, the training loss decides.
  train <- if (length(valid)) seq_len(n)[-valid] else seq_len(n)
  n_valid <- length(valid)
  if (!n_valid) valid <- train
  # Series in columns: a minibatch is then a set of contiguous columns, and
  # both of its products run down contiguous memory.
  series <- transpose_rows(features)
  fit <- adam_fit(function(rows) series[, rows, drop = FALSE], train,
                  series[, valid, drop = FALSE], yi, valid, m, levels(y),
                  softmax_loss, ...)
  c(list(center = m$center, scale = m$scale), fit, list(n_valid = n_valid))
}

# Training by minibatches with Adam of a linear model on the standardised
# features (moments m), one output per element of outputs, for the loss
# objective (softmax_loss or squared_loss) and the targets target[rows].
# features_of(rows) gives the raw features of the training rows `rows`, one
# series per column; it is asked for chunk_batches minibatches at a time, in
# the order of the epoch. The held-back series (valid_series, one per column,
# rows valid) are never trained on: the step size is the candidate of steps
# whose first epoch leaves the smallest held-back loss, the step is halved
# whenever that loss has not fallen by 0.001 for `patience` epochs, training
# stops at the halving after `max_halvings` or after max_epochs epochs (once
# the loss has stalled twice, more halvings rarely find much, and every epoch
# costs as much as the first), and the weights kept are those of the best
# held-back loss. Each epoch is a step of progress. Draws the order of the
# minibatches from the session's random stream.
#
# With pieces > 1, a minibatch's gradient is added up from that many pieces
# of its series (batch_part()), which batch_parts(rows, ws), when given, makes
# elsewhere (for the training rows `rows`, a list of parts for each of the
# folded weights ws) instead of features_of(): the same pieces give the same
# bits wherever they are made. The candidate steps' trials then run in
# step, a minibatch's pieces made once for all of them.
# valid_scores(w), when given, makes the held-back series' scores at the
# folded weights w in place of valid_series, which may then be NULL.
adam_fit <- function(features_of, train, valid_series, target, valid, m,
                     outputs, objective, max_epochs = 100L, batch_size = 256L,
                     steps = 10^(-2:-5), patience = 2L, max_halvings = 1L,
                     trial_batches = 20L, chunk_batches = 1L, pieces = 1L,
                     batch_parts = NULL, valid_scores = NULL) {
  p <- length(m$center)
  k <- length(outputs)
  if (is.null(valid_scores)) {
    valid_scores <- function(w) folded_scores(w, valid_series)
  }
  loss_of <- function(state) {
    objective$value(valid_scores(folded_coef(c(state, m))), target[valid])
  }
  shuffle <- function() train[sample.int(length(train))]
  # The epoch's training loss is the mean of each minibatch's loss at the
  # weights it met, without another pass over the training series.
  epoch <- function(state, step, order = shuffle()) {
    chunk <- batch_size * chunk_batches
    total <- 0
    for (rows in split(order, ceiling(seq_along(order) / chunk))) {
      series <- if (is.null(batch_parts)) features_of(rows)
      batches <- if (length(rows) <= batch_size) list(seq_along(rows))
                 else split(seq_along(rows),
                            ceiling(seq_along(rows) / batch_size))
      for (cols in batches) {
        state <- if (pieces == 1L) {
          adam_step(state, m, series[, cols, drop = FALSE],
                    target[rows[cols]], step, objective$grad,
                    objective$value)
        } else {
          w <- folded_coef(c(state, m))
          parts <- if (is.null(batch_parts)) {
            lapply(batch_pieces(cols, pieces), function(piece) {
              batch_part(series[, piece, drop = FALSE], w,
                         target[rows[piece]], objective, length(cols))
            })
          } else {
            batch_parts(rows[cols], list(w))[[1L]]
          }
          adam_parts_step(state, m, parts, step)
        }
        total <- total + state$batch_loss
      }
    }
    state$train_loss <- total / length(order)
    state
  }
  tick <- progressr::progressor(steps = max_epochs)

  start <- list(coef = matrix(0, p, k, dimnames = list(NULL, outputs)),
                intercept = stats::setNames(numeric(k), outputs),
                m_coef = matrix(0, p, k), v_coef = matrix(0, p, k),
                m_int = numeric(k), v_int = numeric(k), t = 0)
  # The candidates start from the same weights and see the minibatches in
  # the same order, so that only the step size differs between them; on a
  # large set a part of an epoch tells them apart as well as the whole.
  first <- shuffle()
  first <- first[seq_len(min(length(first), trial_batches * batch_size))]
  tried <- if (is.null(batch_parts)) {
    lapply(steps, function(step) epoch(start, step, first))
  } else {
    trials_in_step(start, steps, first, batch_size, m, batch_parts)
  }
  tried <- lapply(tried, function(state) {
    list(state = state, loss = loss_of(state))
  })
  losses <- vapply(tried, `[[`, numeric(1), "loss")
  pick <- which.min(losses)
  step <- steps[pick]
  state <- tried[[pick]]$state
  best <- list(state = state, loss = losses[pick], epoch = 1L)
  history <- losses[pick]
  train_history <- state$train_loss
  tick(message = epoch_message(1L, history))
  bad <- 0L
  halvings <- 0L
  epochs <- 1L
  while (epochs < max_epochs && halvings <= max_halvings) {
    state <- epoch(state, step)
    epochs <- epochs + 1L
    loss <- loss_of(state)
    history <- c(history, loss)
    train_history <- c(train_history, state$train_loss)
    tick(message = epoch_message(epochs, history))
    if (loss < best$loss - 1e-3) {
      best <- list(state = state, loss = loss, epoch = epochs)
      bad <- 0L
    } else if ((bad <- bad + 1L) >= patience) {
      step <- step / 2
      halvings <- halvings + 1L
      bad <- 0L
    }
  }
  tick(amount = max_epochs - epochs, message = "entrenado")
  list(coef = best$state$coef, intercept = best$state$intercept,
       step_size = steps[pick], step_losses = losses, epochs = epochs,
       best_epoch = best$epoch, valid_loss = history,
       train_loss = train_history)
}

# The trial epochs of adam_fit() over the training rows `order`, one for each
# of the steps, from the state start, with the minibatches' parts made by
# batch_parts() for all the candidates at once: each candidate's parts, its
# steps and its training loss are those of its own epoch(), bit for bit.
trials_in_step <- function(start, steps, order, batch_size, m, batch_parts) {
  states <- rep(list(start), length(steps))
  total <- numeric(length(steps))
  for (rows in split(order, ceiling(seq_along(order) / batch_size))) {
    ws <- lapply(states, function(state) folded_coef(c(state, m)))
    parts <- batch_parts(rows, ws)
    for (i in seq_along(steps)) {
      states[[i]] <- adam_parts_step(states[[i]], m, parts[[i]], steps[i])
      total[i] <- total[i] + states[[i]]$batch_loss
    }
  }
  for (i in seq_along(steps)) {
    states[[i]]$train_loss <- total[i] / length(order)
  }
  states
}

epoch_message <- function(epoch, history) {
  sprintf("\u00e9poca %d, p\u00e9rdida retenida %s", epoch,
          format(history[epoch], digits = 4))
}

# The losses adam_fit() minimises: value(scores, target) is the mean loss of
# the series in the rows of scores, grad(scores, target) its gradient with
# respect to the scores. Softmax: the classes' integer codes; squared: the
# values, halved mean squared error.
softmax_loss <- list(
  value = function(logits, yi) {
    mean(log_sum_exp(logits) - logits[cbind(seq_along(yi), yi)])
  },
  grad = function(logits, yi) {
    g <- exp(logits - log_sum_exp(logits))
    hit <- cbind(seq_along(yi), yi)
    g[hit] <- g[hit] - 1
    g
  }
)

squared_loss <- list(
  value = function(scores, y) mean((scores[, 1L] - y)^2),
  grad = function(scores, y) scores - y
)

# Series held back from training, about a tenth of each class (at most 2048
# in all), none from a class of one series.
holdout_rows <- function(yi, share = 0.1, max_rows = 2048L) {
  share <- min(share, max_rows / length(yi))
  rows <- lapply(split(seq_along(yi), yi), function(r) {
    take <- if (length(r) < 2L) 0L else max(1L, floor(share * length(r)))
    r[sample.int(length(r), take)]
  })
  sort(unlist(rows, use.names = FALSE))
}

# One Adam step on a minibatch of raw features, one series per column, for
# the gradient grad(scores, target) of the loss with respect to the scores.
# The gradient with respect to the standardised-scale coefficients is taken
# without standardising the minibatch: Z'G = diag(1/scale) (F'G - center 1'G).
adam_step <- function(state, m, series, target, step,
                      grad = softmax_loss$grad, value = NULL, beta1 = 0.9,
                      beta2 = 0.999, eps = 1e-8) {
  scores <- scores_of_columns(c(state, m), series)
  if (!is.null(value)) {
    # The minibatch's summed loss, for the epoch's training loss.
    state$batch_loss <- value(scores, target) * length(target)
  }
  g <- grad(scores, target)
  g <- g / length(target)
  g_int <- colSums(g)
  g_coef <- (series %*% g - outer(m$center, g_int)) / m$scale
  adam_update(state, g_coef, g_int, step, beta1, beta2, eps)
}

# The pieces of a minibatch (positions, or rows): `pieces` runs of
# consecutive elements, as even as they allow.
batch_pieces <- function(rows, pieces) {
  unname(split(rows, ceiling(seq_along(rows) * pieces / length(rows))))
}

# A piece of a minibatch of n series: for its raw features (one series per
# column) at the folded weights w, F'G and 1'G of its share G of the
# minibatch's gradient with respect to the scores, and its summed loss.
batch_part <- function(series, w, target, objective, n) {
  scores <- folded_scores(w, series)
  g <- objective$grad(scores, target) / n
  list(coef = series %*% g, int = colSums(g),
       loss = objective$value(scores, target) * length(target))
}

# adam_step() from the pieces of a minibatch (batch_part()), added in order.
adam_parts_step <- function(state, m, parts, step) {
  coef <- parts[[1L]]$coef
  int <- parts[[1L]]$int
  loss <- parts[[1L]]$loss
  for (part in parts[-1L]) {
    coef <- coef + part$coef
    int <- int + part$int
    loss <- loss + part$loss
  }
  state <- adam_update(state, (coef - outer(m$center, int)) / m$scale, int,
                       step)
  state$batch_loss <- loss
  state
}

# Adam's update of the weights from the gradient with respect to the
# standardised-scale coefficients and the intercept.
adam_update <- function(state, g_coef, g_int, step, beta1 = 0.9,
                        beta2 = 0.999, eps = 1e-8) {
  t <- state$t + 1
  state$m_coef <- beta1 * state$m_coef + (1 - beta1) * g_coef
  state$v_coef <- beta2 * state$v_coef + (1 - beta2) * g_coef^2
  state$m_int <- beta1 * state$m_int + (1 - beta1) * g_int
  state$v_int <- beta2 * state$v_int + (1 - beta2) * g_int^2
  c1 <- step / (1 - beta1^t)
  c2 <- 1 / (1 - beta2^t)
  state$coef <- state$coef - c1 * state$m_coef / (sqrt(c2 * state$v_coef) + eps)
  state$intercept <- state$intercept -
    c1 * state$m_int / (sqrt(c2 * state$v_int) + eps)
  state$t <- t
  state
}

# log(sum(exp(row))) of every row, without overflow.
log_sum_exp <- function(logits) {
  top <- logits[cbind(seq_len(nrow(logits)), max.col(logits, "first"))]
  top + log(rowSums(exp(logits - top)))
}

# linear_scores() of series held in columns.
scores_of_columns <- function(model, series) {
  folded_scores(folded_coef(model), series)
}

# The scores of series held in columns at the folded weights w.
folded_scores <- function(w, series) {
  scores <- crossprod(series, w$coef)
  scores + rep(w$offset, each = nrow(scores))
}

# t(features), a block of rows at a time, so that the reads run along
# consecutive elements and each block is turned over in cache.
transpose_rows <- function(features, block = 256L) {
  n <- nrow(features)
  out <- matrix(0, ncol(features), n)
  for (start in seq(1L, n, by = block)) {
    rows <- start:min(n, start + block - 1L)
    out[, rows] <- t(features[rows, , drop = FALSE])
  }
  out
}
