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

# Clears velkor's thread settings (option and variable) and caps the cores
# the default may use at mc_cores, for the rest of the calling test; all of
# it is restored when the test ends.
local_unset_threads <- function(mc_cores, env = parent.frame()) {
  old_opt <- options(velkor.threads = NULL, mc.cores = mc_cores)
  old_env <- Sys.getenv("VELKOR_NUM_THREADS", unset = NA)
  Sys.unsetenv("VELKOR_NUM_THREADS")
  restore <- function() {
    options(old_opt)
    if (is.na(old_env)) Sys.unsetenv("VELKOR_NUM_THREADS")
    else Sys.setenv(VELKOR_NUM_THREADS = old_env)
  }
  # The call holds the function itself, so nothing is added to env.
  do.call(on.exit, list(as.call(list(restore)), add = TRUE), envir = env)
  invisible()
}
