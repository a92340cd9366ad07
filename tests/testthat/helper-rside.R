# Noisy sine waves of two shapes, one series per row, labelled by shape: small
# enough for every test, separable enough for the classifier.
wave_series <- function(n = 7, len = 40, seed = 1) {
  set.seed(seed)
  y <- factor(rep_len(c("slow", "fast"), n), levels = c("slow", "fast"))
  t <- seq(0, 2 * pi, length.out = len)
  freq <- ifelse(y == "slow", 1, 3)
  x <- t(vapply(freq, function(f) sin(f * t), numeric(len))) +
    matrix(rnorm(n * len, sd = 0.3), n)
  rownames(x) <- sprintf("s%d", seq_len(n))
  list(x = x, y = y)
}

# The module's transform on all rows in one call, for comparison with the
# R wrapper.
module_transform <- function(fit, x, n_threads) {
  velkor:::minirocket_transform_cpp(x, fit$kernel_ids, fit$dilations,
                                    fit$padding_flags, fit$bias_offsets,
                                    fit$biases, n_threads)
}
