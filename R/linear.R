# Around the stack: the arithmetic of linear models on feature matrices, with
# no other layer's help and no parallel work of its own, shared by the ridge
# (ridge.R), the minibatch training (adam.R) and the streamed training.
# Every model is fitted on standardised features (training mean and standard
# deviation) and stored as coefficients on that scale, with an unpenalised
# intercept; linear_scores() folds the standardisation back in. A matrix of
# features_t holds one series per column (the transpose of a feature
# matrix): a minibatch is then a set of contiguous columns.

# Mean and standard deviation of every feature. A constant feature carries no
# information, and a unit scale keeps it at 0 once standardised. The columns
# are taken a block at a time, so the scratch stays a small slice of the
# feature matrix; each column's figures come out as they would from the whole.
feature_moments <- function(features, block = 256L) {
  p <- ncol(features)
  center <- numeric(p)
  scale <- numeric(p)
  for (start in seq(1L, p, by = block)) {
    cols <- start:min(p, start + block - 1L)
    m <- column_moments(features[, cols, drop = FALSE])
    center[cols] <- m$center
    scale[cols] <- m$scale
  }
  scale[scale == 0] <- 1
  list(center = center, scale = scale)
}

# The one standardisation of a block of feature columns, which the moments
# of an in-memory fit and the ridge's Gram matrix share: each column's mean,
# its deviations from it, and its standard deviation (0 for a constant
# column, which the callers then scale by 1). The streamed training takes
# the same figures from exact sums of counts instead (sums_moments()).
column_moments <- function(part) {
  n <- nrow(part)
  center <- colMeans(part)
  part <- part - rep(center, each = n)
  list(centred = part, center = center,
       scale = sqrt(colSums(part^2) / max(1, n - 1)))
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
coef_with_intercept <- function(model) {
  w <- folded_coef(model)
  out <- rbind(w$offset, w$coef)
  dimnames(out) <- list(c("(Intercept)", feature_names(nrow(w$coef))),
                        colnames(model$coef))
  out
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
# in all), none from a class of one series; drawn from the session's random
# stream. train: the rows trained on; valid: the rows whose loss chooses the
# weights, or with no class large enough to spare a series, the training
# rows themselves (n_valid 0), so that the training loss decides.
holdout_split <- function(strata, share = 0.1, max_rows = 2048L) {
  n <- length(strata)
  share <- min(share, max_rows / n)
  rows <- lapply(split(seq_len(n), strata), function(r) {
    take <- if (length(r) < 2L) 0L else max(1L, floor(share * length(r)))
    r[sample.int(length(r), take)]
  })
  valid <- sort(unlist(rows, use.names = FALSE))
  train <- if (length(valid)) seq_len(n)[-valid] else seq_len(n)
  list(train = train, valid = if (length(valid)) valid else train,
       n_valid = length(valid))
}

# The pieces of a minibatch (positions, or rows): `pieces` runs of
# consecutive elements, as even as they allow.
batch_pieces <- function(rows, pieces) {
  unname(split(rows, ceiling(seq_along(rows) * pieces / length(rows))))
}

# A piece of a minibatch of n series: for its raw features (one series per
# column) at the folded weights w, F'G and 1'G of its share G of the
# minibatch's gradient with respect to the scores, and its summed loss.
batch_part <- function(features_t, w, target, objective, n) {
  scores <- folded_scores(w, features_t)
  g <- objective$grad(scores, target) / n
  list(coef = features_t %*% g, int = colSums(g),
       loss = objective$value(scores, target) * length(target))
}

# One Adam step on a minibatch, from its pieces (batch_part()) added in
# order: one piece, or the fixed pieces of the streamed training.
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

# The temperature T of a ridge classifier's probabilities, softmax(scores / T),
# fitted on the exact leave-one-out scores of its training series (each
# scored by the ridge fitted without it), so that no series is held back and
# nothing is fitted again. T minimises the cross-entropy of those scores
# against targets softened, as Platt softened his, but by half a series
# (Jeffreys' rule rather than Laplace's): a series of a class of n_c series
# puts (n_c + 1/2) / (n_c + 1) on its class and the rest evenly on the
# others. Without that, classes that the leave-one-out scores separate would
# drive T to 0 and the probabilities to 0 and 1; with Platt's whole series,
# they were less sure than the accuracy on small sets, and on the test
# splits of 67 archive sets the mean log loss was 0.478 and the calibration
# error 0.110, against 0.463 and 0.094 with half a series
# (bench/results/2026-12-18-probabilities.md). The loss is convex in
# 1 / T, so a search over log(1 / T) finds its one minimum. A single T > 0
# keeps the order of each series' scores: the most probable class is the
# predicted one.
fit_temperature <- function(scores, classes) {
  code <- as.integer(classes)
  k <- ncol(scores)
  per_class <- tabulate(code, k)[code]
  own <- (per_class + 0.5) / (per_class + 1)
  targets <- matrix((1 - own) / (k - 1), nrow(scores), k)
  targets[cbind(seq_along(code), code)] <- own
  target_score <- rowSums(targets * scores)
  loss <- function(log_beta) {
    beta <- exp(log_beta)
    mean(log_sum_exp(beta * scores) - beta * target_score)
  }
  1 / exp(stats::optimize(loss, c(-12, 12), tol = 1e-8)$minimum)
}

# Class probabilities from a classifier's scores: the softmax of the
# logistic model's log-odds, or of the ridge's scores over its temperature.
class_probabilities <- function(model, scores) {
  if (!is.null(model$temperature)) {
    scores <- scores / model$temperature
  }
  exp(scores - log_sum_exp(scores))
}

# log(sum(exp(row))) of every row, without overflow.
log_sum_exp <- function(logits) {
  top <- logits[cbind(seq_len(nrow(logits)), max.col(logits, "first"))]
  top + log(rowSums(exp(logits - top)))
}

# The scores of series held in columns at the folded weights w.
folded_scores <- function(w, features_t) {
  scores <- crossprod(features_t, w$coef)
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
