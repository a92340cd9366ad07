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
# fewer series than features, and of Z'Z otherwise.
ridge_fit <- function(features, targets, alphas) {
  n <- nrow(features)
  m <- feature_moments(features)
  z <- sweep(features, 2L, m$center)
  z <- sweep(z, 2L, m$scale, `/`)

  intercept <- colMeans(targets)
  yc <- sweep(targets, 2L, intercept)

  dual <- n <= ncol(z)
  e <- eigen(if (dual) tcrossprod(z) else crossprod(z), symmetric = TRUE)
  ev <- pmax(e$values, 0)
  if (dual) {
    u <- e$vectors
  } else {
    # U = Z V / s; components with s = 0 never enter the fit.
    keep <- ev > max(ev) * 1e-12
    ev <- ev[keep]
    u <- sweep(z %*% e$vectors[, keep, drop = FALSE], 2L, sqrt(ev), `/`)
  }
  uty <- crossprod(u, yc)
  u2 <- u^2

  loo_error <- vapply(alphas, function(a) {
    shrink <- ev / (ev + a)
    fitted <- u %*% (shrink * uty)
    h <- 1 / n + drop(u2 %*% shrink)
    mean(((yc - fitted) / (1 - h))^2)
  }, numeric(1))
  alpha <- alphas[which.min(loo_error)]

  # Coefficients on the standardised features: Z' U diag(1/(s^2 + a)) U' Y.
  coef <- crossprod(z, u %*% (uty / (ev + alpha)))
  colnames(coef) <- colnames(targets)
  list(center = m$center, scale = m$scale, coef = coef,
       intercept = intercept, alpha = alpha, alphas = alphas,
       loo_error = loo_error)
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
# standardised features, trained by minibatches with Adam. A stratified share
# of the series is held back: the step size is the candidate of steps whose
# first epoch leaves the smallest held-back loss, the step is halved whenever
# that loss has not fallen by 0.001 for `patience` epochs, training stops at
# the halving after `max_halvings` or after max_epochs epochs (once the loss
# has stalled twice, more halvings rarely find much, and every epoch costs as
# much as the first), and the weights kept are those of the best held-back
# loss. Draws from the session's random stream (the
# held-back rows, the order of the minibatches), so the caller sets the seed.
logistic_fit <- function(features, y, max_epochs = 100L, batch_size = 256L,
                         steps = 10^(-2:-5), patience = 2L,
                         max_halvings = 1L, trial_batches = 20L) {
  n <- nrow(features)
  p <- ncol(features)
  k <- nlevels(y)
  yi <- as.integer(y)
  m <- feature_moments(features)
  valid <- holdout_rows(yi)
  # With no class large enough to spare a series, the training loss decides.
  train <- if (length(valid)) seq_len(n)[-valid] else seq_len(n)
  if (!length(valid)) valid <- train
  # Series in columns: a minibatch is then a set of contiguous columns, and
  # both of its products run down contiguous memory.
  series <- transpose_rows(features)
  valid_series <- series[, valid, drop = FALSE]

  loss_of <- function(state) {
    logits <- scores_of_columns(c(state, m), valid_series)
    mean(log_sum_exp(logits) - logits[cbind(seq_along(valid), yi[valid])])
  }
  shuffle <- function() train[sample.int(length(train))]
  epoch <- function(state, step, order = shuffle()) {
    total <- 0
    for (rows in split(order, ceiling(seq_along(order) / batch_size))) {
      state <- adam_step(state, m, series[, rows, drop = FALSE], yi[rows],
                         step)
      total <- total + state$batch_loss
    }
    state$train_loss <- total / length(order)
    state
  }

  start <- list(coef = matrix(0, p, k, dimnames = list(NULL, levels(y))),
                intercept = stats::setNames(numeric(k), levels(y)),
                m_coef = matrix(0, p, k), v_coef = matrix(0, p, k),
                m_int = numeric(k), v_int = numeric(k), t = 0)
  # The candidates start from the same weights and see the minibatches in
  # the same order, so that only the step size differs between them; on a
  # large set a part of an epoch tells them apart as well as the whole.
  first <- shuffle()
  first <- first[seq_len(min(length(first), trial_batches * batch_size))]
  tried <- lapply(steps, function(step) {
    state <- epoch(start, step, first)
    list(state = state, loss = loss_of(state))
  })
  losses <- vapply(tried, `[[`, numeric(1), "loss")
  pick <- which.min(losses)
  step <- steps[pick]
  state <- tried[[pick]]$state
  best <- list(state = state, loss = losses[pick], epoch = 1L)
  history <- losses[pick]
  train_history <- state$train_loss
  bad <- 0L
  halvings <- 0L
  epochs <- 1L
  while (epochs < max_epochs && halvings <= max_halvings) {
    state <- epoch(state, step)
    epochs <- epochs + 1L
    loss <- loss_of(state)
    history <- c(history, loss)
    train_history <- c(train_history, state$train_loss)
    if (loss < best$loss - 1e-3) {
      best <- list(state = state, loss = loss, epoch = epochs)
      bad <- 0L
    } else if ((bad <- bad + 1L) >= patience) {
      step <- step / 2
      halvings <- halvings + 1L
      bad <- 0L
    }
  }
  list(center = m$center, scale = m$scale, coef = best$state$coef,
       intercept = best$state$intercept, step_size = steps[pick],
       step_losses = losses, epochs = epochs, best_epoch = best$epoch,
       valid_loss = history, train_loss = train_history,
       n_valid = if (identical(valid, train)) 0L else length(valid))
}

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

# One Adam step on a minibatch of raw features, one series per column. The
# gradient with respect to the standardised-scale coefficients is taken
# without standardising the minibatch: Z'G = diag(1/scale) (F'G - center 1'G).
adam_step <- function(state, m, series, yi, step, beta1 = 0.9,
                      beta2 = 0.999, eps = 1e-8) {
  logits <- scores_of_columns(c(state, m), series)
  lse <- log_sum_exp(logits)
  g <- exp(logits - lse)
  hit <- cbind(seq_along(yi), yi)
  # The minibatch's summed loss at the weights it met: the epoch's training
  # loss, without another pass over the training series.
  state$batch_loss <- sum(lse - logits[hit])
  g[hit] <- g[hit] - 1
  g <- g / length(yi)
  g_int <- colSums(g)
  g_coef <- (series %*% g - outer(m$center, g_int)) / m$scale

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
  w <- folded_coef(model)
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
