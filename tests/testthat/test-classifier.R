test_that("predict gives the training levels and one score per class", {
  d <- wave_series(12, 40)
  model <- minirocket_classifier(d$x, d$y, num_features = 840, seed = 1,
                                 n_threads = 2)
  expect_s3_class(model, "minirocket_classifier")
  pred <- predict(model, d$x, n_threads = 2)
  expect_identical(levels(pred), c("slow", "fast"))
  expect_length(pred, 12L)
  expect_identical(as.character(pred), as.character(d$y))

  scores <- predict(model, d$x[1:3, ], type = "decision", n_threads = 1)
  expect_identical(dim(scores), c(3L, 2L))
  expect_identical(dimnames(scores), list(rownames(d$x)[1:3], c("slow", "fast")))
  expect_identical(pred[1:3],
                   factor(colnames(scores)[max.col(scores)], levels(pred)))
  expect_output(print(model), "2 classes")

  # Labels given as a plain vector become the levels of a factor.
  labels <- ifelse(d$y == "slow", 7, 3)
  model <- minirocket_classifier(d$x, labels, num_features = 84, seed = 1,
                                 n_threads = 1)
  expect_identical(levels(predict(model, d$x, n_threads = 1)), c("3", "7"))
})

test_that("leave-one-out errors and coefficients match refits from scratch", {
  # Both paths: fewer series than features (n x n eigenproblem) and more.
  set.seed(4)
  for (p in c(9, 3)) {
    n <- 6
    f <- matrix(rnorm(n * p), n)
    f[, 2] <- 1 # a constant feature
    y <- factor(c("a", "b", "c", "a", "b", "c"))
    alphas <- c(0.1, 2)
    model <- velkor:::ridge_fit(f, velkor:::class_targets(y), alphas)

    z <- scale(f)
    z[, 2] <- 0
    target <- 2 * outer(as.integer(y), 1:3, `==`) - 1
    ridge <- function(z, t, a) {
      zc <- sweep(z, 2, colMeans(z))
      tc <- sweep(t, 2, colMeans(t))
      w <- solve(crossprod(zc) + a * diag(ncol(z)), crossprod(zc, tc))
      list(w = w, b = colMeans(t) - drop(colMeans(z) %*% w))
    }
    loo <- vapply(alphas, function(a) {
      r <- vapply(seq_len(n), function(i) {
        m <- ridge(z[-i, , drop = FALSE], target[-i, ], a)
        target[i, ] - (drop(z[i, ] %*% m$w) + m$b)
      }, numeric(3))
      mean(r^2)
    }, numeric(1))
    expect_equal(model$loo_error, loo, tolerance = 1e-8, label = p)
    m <- ridge(z, target, model$alpha)
    expect_equal(unname(model$coef), unname(m$w), tolerance = 1e-8, label = p)
    expect_equal(unname(model$intercept), unname(m$b), tolerance = 1e-8)
  }
})

test_that("ItalyPowerDemand reaches the published accuracy", {
  dir <- ucr_dir()
  skip_if_not(nzchar(dir), "UCR data not available")
  read <- function(split) {
    ucr_read(file.path(dir, "ItalyPowerDemand",
                       sprintf("ItalyPowerDemand_%s.tsv", split)))
  }
  train <- read("TRAIN")
  test <- read("TEST")
  acc <- vapply(1:3, function(s) {
    model <- minirocket_classifier(train$x, train$y, seed = s, n_threads = 2)
    mean(predict(model, test$x, n_threads = 2) == test$y)
  }, numeric(1))
  expect_gt(mean(acc), 0.969 - 0.02)
})
