# Shared fixtures: short names for the two module routines, the module's
# messages, an independent plain-R reference of the convolution, the features
# and the biases, and a helper that runs one module case through every path.

conv <- function(x, kernel_id, dilation) {
  velkor:::minirocket_get_convolutions_cpp(x, kernel_id, dilation)
}

# The module's transform in this process, the one in-process wrapper of its
# .Call. A parameter list named like the arguments (a thread fixture) goes in
# with do.call(mr_transform, c(p, n_threads = n)).
mr_transform <- function(X, kernel_ids, dilations, padding_flags, bias_offsets,
                         biases, n_threads = 1L) {
  velkor:::minirocket_transform_cpp(X, kernel_ids, dilations, padding_flags,
                                    bias_offsets, biases, n_threads)
}

# Every message the module refuses a call with, written once; the tests that
# expect a refusal take it from here.
module_messages <- c(
  kernel_id = "kernel_id debe estar entre 0 y 83.",
  long_series = "x no puede tener m\u00e1s de 2147483647 valores.",
  dimensions = paste("Las dimensiones de kernel_ids, dilations, padding_flags",
                     "y bias_offsets son inconsistentes."),
  n_threads = "n_threads debe ser mayor o igual que 0.",
  biases = "bias_offsets y biases son inconsistentes.",
  padding_flags = "padding_flags debe contener solo los valores 0 y 1.",
  dilations = paste("dilations no puede ser negativa en un grupo con",
                    "padding_flags 1."),
  kernel_ids = "kernel_ids debe contener valores entre 0 y 83."
)

# Exact bit patterns, so that +0/-0 and NaN payloads count as different.
bits <- function(x) writeBin(as.double(x), raw())

expect_same_bits <- function(object, expected) {
  expect_identical(bits(object), bits(expected))
}

# Kernel k's weights from first principles: combn() lists the triples of
# positions in lexicographic order, and the three positions get weight 2.
kernel_weights <- function(k) {
  w <- rep(-1, 9)
  w[utils::combn(0:8, 3)[, k + 1] + 1] <- 2
  w
}

# The convolution in plain R: each output adds its in-range products in order
# of tap, starting from +0. Vectorised over outputs only, which keeps each
# output's own order of additions.
ref_conv <- function(x, k, d) {
  w <- kernel_weights(k)
  n <- length(x)
  t <- seq_len(n) - 1
  s <- numeric(n)
  d <- if (is.na(d)) -2^31 else as.double(d)  # NA arrives as the smallest int
  for (j in 0:8) {
    i <- t + (j - 4) * d
    ok <- i >= 0 & i < n
    s[ok] <- s[ok] + w[j + 1] * x[i[ok] + 1]
  }
  s
}

# Features of one series for one group from its convolution values y.
ppv_row <- function(y, d, p, b) {
  z <- if (p != 0) y[(4 * d + 1):(length(y) - 4 * d)] else y
  vapply(b, function(bias) sum(z > bias, na.rm = TRUE) / length(z), numeric(1))
}

# The whole feature matrix, group by group, with the driver's skip rules and
# the convolution taken from `convolve`.
ref_transform <- function(X, kernel_ids, dilations, padding_flags,
                          bias_offsets, biases, convolve = ref_conv) {
  G <- length(kernel_ids)
  out <- matrix(0, nrow(X), bias_offsets[G + 1])
  for (g in seq_len(G)) {
    first <- bias_offsets[g]
    last <- bias_offsets[g + 1]
    d <- dilations[g]
    p <- padding_flags[g]
    if (last <= first || (p == 1 && ncol(X) - 8 * as.double(d) <= 0)) next
    cols <- (first + 1):last
    for (i in seq_len(nrow(X))) {
      y <- convolve(X[i, ], kernel_ids[g], d)
      out[i, cols] <- ppv_row(y, d, p, biases[cols])
    }
  }
  out
}

# Runs one case at 1, 2 and 3 threads and recounts it from the single-series
# routine; all four must agree bit for bit. Returns the features.
expect_module_paths <- function(X, kernel_ids, dilations, padding_flags,
                                bias_offsets, biases) {
  args <- list(X, kernel_ids, dilations, padding_flags, bias_offsets, biases)
  one <- do.call(mr_transform, c(args, n_threads = 1L))
  for (n_threads in 2:3) {
    expect_identical(do.call(mr_transform, c(args, n_threads = n_threads)), one)
  }
  expect_same_bits(do.call(ref_transform, c(args, convolve = conv)), one)
  invisible(one)
}

# The biases group g of a fit must hold if it drew `case` (a vector, or a
# channels x time matrix whose group channels are summed first to last, as
# the fit sums them): type-7 quantiles, from stats::quantile() rather than
# the fit's own interpolation, of the plain-R convolution over the positions
# the group pools, at the fractional parts of k * phi for the group's feature
# numbers k. A central group pools the central part, or the whole
# convolution of a case too short to have one.
expected_biases <- function(fit, case, g) {
  total <- if (is.matrix(case)) {
    Reduce(`+`, lapply(fit$channels[[g]], function(ch) case[ch, ]))
  } else {
    case
  }
  d <- fit$dilations[g]
  y <- ref_conv(total, fit$kernel_ids[g], d)
  n <- length(y)
  if (fit$padding_flags[g] == 1L && n > 8 * d) {
    y <- y[(4 * d + 1):(n - 4 * d)]
  }
  k <- (fit$bias_offsets[g] + 1):fit$bias_offsets[g + 1]
  golden <- (1 + sqrt(5)) / 2
  unname(stats::quantile(y, (k * golden) %% 1, type = 7))
}

# A folder of the archives' data (ucr, ucr-archive or uea): under
# VELKOR_DATA, which CI sets, or VELKOR_UCR_DIR for the UCR sets, else in
# ../shared/data beside the repository; "" when none is there.
data_dir <- function(archive = "ucr") {
  root <- Sys.getenv("VELKOR_DATA")
  candidates <- c(if (archive == "ucr") Sys.getenv("VELKOR_UCR_DIR"),
                  if (nzchar(root)) file.path(root, archive),
                  file.path("..", "..", "..", "shared", "data", archive),
                  file.path("..", "..", "shared", "data", archive))
  hit <- candidates[nzchar(candidates) & dir.exists(candidates)]
  if (length(hit)) normalizePath(hit[1]) else ""
}

# The UCR archive folder (its .tsv sets).
ucr_dir <- function() data_dir("ucr")
