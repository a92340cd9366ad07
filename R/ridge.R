# Layer: the ridge, on a feature matrix: the Gram matrix, the penalties
# chosen by exact leave-one-out error, and the coefficients. Its two long
# steps may run on forked workers (parallel.R's fork_jobs()), within the
# call's plan, when they are large enough to repay them; what runs where
# never changes the bits of the model.

# Product size (series^2 x features multiply-adds) from which the Gram
# matrix's parts run on forked workers on a reference BLAS: below it (some
# 175 series at 9,996 features), the workers' start (4 ms and more each) and
# the copies of their n x n results (4 to 7 ms per MB) cost more than they
# save; from it, eight workers are 1.4 to 3.6 times as fast as one process
# (bench/results/2026-12-17-breakeven.md). An optimised BLAS shares each
# product among its own threads, and workers lost to it at every size.
gram_fork_work <- 3e8

# Columns per part of the Gram matrix: five blocks of 256, eight parts for
# the default 9,996 features, one per worker of an eight-core machine.
gram_part_columns <- 1280L

# Series from which the penalties come from Cholesky factorisations on a
# reference BLAS (use_cholesky()): ten of them on four forked workers take
# 0.84 to 0.90 of one eigendecomposition's time from 1000 series on, and
# 0.61 to 0.65 on eight (bench/results/2026-12-17-breakeven.md). On fewer
# workers they lose some time, but the route must not follow the machine:
# the two routes differ in the last bits.
ridge_cholesky_rows <- 1000L

# Matrices from this size on are collected as soon as they are garbage, at
# the cost of a few milliseconds per collection.
large_garbage_bytes <- 2^24

# Ridge regression of the columns of targets (one output per column) on the
# standardised features, with the penalty among alphas that has the smallest
# exact leave-one-out squared error, mean over series and outputs. Besides
# the model's fields, loo_residuals holds the leave-one-out residuals at the
# chosen penalty (one row per series, one column per output), which the
# classifier calibrates its probabilities on; the caller drops it.
#
# With centred features Z = U diag(s) V', the fit at penalty a is
# mean(Y) + U diag(s^2 / (s^2 + a)) U' (Y - mean(Y)), and since the centred
# columns are orthogonal to the intercept the leave-one-out residual is the
# residual divided by 1 - h, h = 1/n + sum_j U_ij^2 s_j^2 / (s_j^2 + a).
# U and s^2 come from the eigendecomposition of Z Z' (n x n) when there are
# fewer series than features, and of Z'Z otherwise. One decomposition serves
# every penalty; each penalty then costs a few n x n products at most.
ridge_fit <- function(features, targets, alphas, plan = single_plan()) {
  n <- nrow(features)
  intercept <- colMeans(targets)
  yc <- sweep(targets, 2L, intercept)
  if (n > ncol(features)) {
    return(ridge_primal(features, targets, yc, intercept, alphas))
  }
  started <- proc.time()[["elapsed"]]
  # The Gram matrix, then the penalties: the two long steps, reported.
  progress_phase("gram", gettext("ridge: Gram matrix", domain = "R-velkor"))
  g <- standardised_gram(features, plan)
  progress_phase("penalties",
                 gettext("ridge: penalties", domain = "R-velkor"))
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
  if (use_cholesky(n)) {
    fit <- ridge_loo_cholesky(g$gram, yc, alphas, n * shift,
                              plan_forks(plan, length(alphas), TRUE))
    g$gram <- NULL
  } else {
    e <- eigen(g$gram, symmetric = TRUE)
    g$gram <- NULL
    fit <- ridge_loo_eigen(e, yc, alphas, n * shift)
  }
  progress_at(1)
  note_reference_blas(n, ncol(features),
                      proc.time()[["elapsed"]] - started)
  # Coefficients on the standardised features, Z'w with
  # w = (Z Z' + a I)^-1 Y, without Z: Z'w = (F'w - center 1'w) / scale.
  w <- fit$w
  coef <- (crossprod(features, w) - outer(g$center, colSums(w))) / g$scale
  dimnames(coef) <- list(NULL, colnames(targets))
  list(center = g$center, scale = g$scale, coef = coef,
       intercept = intercept, alpha = fit$alpha, alphas = alphas,
       loo_error = fit$loo_error, alpha_beyond = fit$alpha_beyond,
       loo_residuals = fit$loo_residuals)
}

# Whether a penalty up to eight decades beyond the end of alphas where the
# chosen one lies has a leave-one-out error lower by more than
# beyond_gain, so that a wider grid would choose a better model: print()
# says so then, and only then. At the small end the error often levels off
# (more features than series, where every small penalty interpolates
# alike: CBF's 30 series at 840 features gain a millionth from 1e-3 to
# 1e-7), and a note there would send the user to widen a grid for nothing.
# loo(a) gives the errors of penalties a.
beyond_grid <- function(fit, alphas, loo) {
  alpha <- fit$alpha
  far <- 10^c(1, 2, 4, 8)
  extra <- if (length(alphas) < 2L) NULL
           else if (alpha == min(alphas)) alpha / far
           else if (alpha == max(alphas)) alpha * far
  fit$alpha_beyond <- length(extra) > 0L &&
    any(loo(extra) < min(fit$loo_error) * (1 - beyond_gain))
  fit
}

# The relative gain in leave-one-out error that counts as a better model.
beyond_gain <- 1e-3

# The leave-one-out errors of every penalty from the eigendecomposition e
# of the Gram matrix, and w = (Z Z' + a I)^-1 Y at the chosen penalty a.
ridge_loo_eigen <- function(e, yc, alphas, null_ev) {
  ev <- pmax(e$values, 0)
  fit <- ridge_loo(e$vectors, ev, yc, alphas, null_ev)
  fit <- beyond_grid(fit, alphas, function(a) {
    ridge_loo(e$vectors, ev, yc, a, null_ev)$loo_error
  })
  fit$w <- e$vectors %*% (fit$uty / (ev + fit$alpha))
  fit
}

# The same from one Cholesky factorisation per penalty, the penalties
# shared among forked workers. With G = Z Z' + shift 1 1' (see ridge_fit())
# the residual at penalty a is a (G + a I)^-1 Y and 1 - h is
# a diag((G + a I)^-1) - a / (n (null_ev + a)). A factorisation costs about
# a quarter of the eigendecomposition, so with a single-threaded BLAS and
# forked workers the penalties together take less time than the one
# eigendecomposition. Which of the two runs depends on the size alone
# (use_cholesky()), never on the workers, so that the model is the same
# whatever runs it.
ridge_loo_cholesky <- function(gram, yc, alphas, null_ev, workers = 1L) {
  n <- nrow(gram)
  one <- function(a) {
    diag(gram) <- diag(gram) + a
    r <- chol(gram)
    rm(gram)
    w <- backsolve(r, backsolve(r, yc, transpose = TRUE))
    r <- backsolve(r, diag(n))
    d <- rowSums(r^2)
    residuals <- a * w / (a * d - a / (n * (null_ev + a)))
    list(w = w, loo = mean(residuals^2), residuals = residuals)
  }
  fits <- fork_jobs(alphas, one, workers = workers, name = function(a) {
    gettextf("for the ridge fit (penalty %s)", format(a, digits = 3),
             domain = "R-velkor")
  })
  loo_error <- vapply(fits, `[[`, numeric(1), "loo")
  best <- which.min(loo_error)
  fit <- list(loo_error = loo_error, alpha = alphas[best],
              w = fits[[best]]$w, loo_residuals = fits[[best]]$residuals)
  rm(fits)
  beyond_grid(fit, alphas, function(a) {
    vapply(fork_jobs(a, one, workers = workers, name = function(a) {
      gettextf("for the ridge fit (penalty %s)", format(a, digits = 3),
               domain = "R-velkor")
    }), `[[`, numeric(1), "loo")
  })
}

# Whether the penalties come from one Cholesky factorisation each rather than
# from one eigendecomposition: on a reference BLAS from ridge_cholesky_rows
# series on, where the eigendecomposition takes seconds and the
# factorisations, shared among forked workers, take less. The two routes
# differ in the last bits, so the choice rests on the data and the BLAS
# alone, never on the machine's processors, the call's thread count or the
# load: a model is the same wherever it is fitted. A call with fewer workers
# still takes the factorisations, one after another.
use_cholesky <- function(n) {
  n >= ridge_cholesky_rows && reference_blas()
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
  loo_residuals <- function(j) {
    if (is.null(null_ev)) {
      residual <- yc - u %*% (shrink[, j] * uty)
      rest <- 1 - 1 / n - q[, j]
    } else {
      residual <- u %*% (weight[, j] * uty)
      rest <- q[, j] - alphas[j] / (n * (null_ev + alphas[j]))
    }
    residual / rest
  }
  loo_error <- vapply(seq_along(alphas), function(j) {
    mean(loo_residuals(j)^2)
  }, numeric(1))
  best <- which.min(loo_error)
  list(uty = uty, loo_error = loo_error, alpha = alphas[best],
       loo_residuals = loo_residuals(best))
}

# More series than features: the p x p problem, on the standardised matrix.
ridge_primal <- function(features, targets, yc, intercept, alphas) {
  progress_phase("penalties", gettext("ridge: penalties", domain = "R-velkor"))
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
  fit <- beyond_grid(fit, alphas, function(a) {
    ridge_loo(u, ev, yc, a)$loo_error
  })
  coef <- crossprod(z, u %*% (fit$uty / (ev + fit$alpha)))
  colnames(coef) <- colnames(targets)
  list(center = m$center, scale = m$scale, coef = coef,
       intercept = intercept, alpha = fit$alpha, alphas = alphas,
       loo_error = fit$loo_error, alpha_beyond = fit$alpha_beyond,
       loo_residuals = fit$loo_residuals)
}

# Z Z' of the standardised features Z, with the features' means and
# standard deviations, a part of gram_part_columns columns at a time, so
# that Z is never held whole: each part's columns are standardised
# (column_moments()) a block at a time and their products added in, and the
# parts are then added in their order. The parts are the same whatever runs
# them, here or on forked workers, so the sum has the same bits. They run on
# workers when the BLAS runs on one thread (R's reference BLAS) and the
# product is large enough to repay the workers' start (gram_fork_work);
# a multi-threaded BLAS shares each product itself.
standardised_gram <- function(features, plan = single_plan(), block = 256L) {
  n <- nrow(features)
  p <- ncol(features)
  parts <- gram_parts(p, block)
  worth <- reference_blas() && as.double(n) * n * p >= gram_fork_work
  # Each part is added in as it is read, so that only one part at a time is
  # held beside the sum. Each also leaves the previous sum behind (and, from
  # a worker, its serialised bytes): where those are large, they are
  # collected at once rather than left to pile up (PhalangesOutlinesCorrect's
  # fit peaked at 1.8 times its features beyond them, against 0.7 with the
  # collection).
  collect <- 8 * as.double(n)^2 >= large_garbage_bytes
  out <- NULL
  fork_jobs(parts, gram_part, list(features = features, block = block),
            workers = plan_forks(plan, length(parts), worth),
            store = function(i, part) {
              out <<- if (is.null(out)) part else list(
                gram = out$gram + part$gram,
                center = c(out$center, part$center),
                scale = c(out$scale, part$scale))
              if (collect) collect_garbage()
            },
            name = function(starts) {
              gettextf("for the Gram matrix (columns %d to %d)", starts[1L],
                       min(p, starts[length(starts)] + block - 1L),
                       domain = "R-velkor")
            })
  out$scale[out$scale == 0] <- 1
  out
}

# The first columns of the blocks of block columns, in parts of
# gram_part_columns columns.
gram_parts <- function(p, block) {
  starts <- seq(1L, p, by = block)
  per_part <- max(1L, gram_part_columns %/% block)
  unname(split(starts, (seq_along(starts) - 1L) %/% per_part))
}

# The Gram matrix of the standardised columns of the blocks that start at
# `starts`, with their means and standard deviations (0 for a constant one).
gram_part <- function(starts, features, block) {
  n <- nrow(features)
  p <- ncol(features)
  gram <- matrix(0, n, n)
  center <- scale <- numeric()
  for (start in starts) {
    m <- column_moments(features[, start:min(p, start + block - 1L),
                                 drop = FALSE])
    part <- m$centred / rep(replace(m$scale, m$scale == 0, 1), each = n)
    m$centred <- NULL
    gram <- gram + tcrossprod(part)
    center <- c(center, m$center)
    scale <- c(scale, m$scale)
  }
  list(gram = gram, center = center, scale = scale)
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
  signal_message(gettextf("The ridge's linear algebra (%d series, %d features) took %.1f s with R's reference BLAS (%s). An optimised BLAS takes much less: on Debian and Ubuntu, install the package libopenblas0-pthread and R uses it once restarted. This note shows once a session.",
                          n, p, seconds, basename(extSoftVersion()[["BLAS"]]),
                          domain = "R-velkor"), "blas")
}

