# Linear models on MiniRocket features, shared by the classifier and the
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

# Scores of a fitted linear model, one column per output. The standardisation
# is folded into the coefficients, so that the feature matrix, the large
# operand, goes through one product and is never copied.
linear_scores <- function(model, features) {
  coef <- model$coef / model$scale
  offset <- model$intercept - drop(model$center %*% coef)
  scores <- features %*% coef
  scores <- scores + rep(offset, each = nrow(scores))
  dimnames(scores) <- list(rownames(features), colnames(model$coef))
  scores
}
