# Bit-for-bit comparison of the installed velkor against a reference build
# (by default the straightforward one in /tmp/rlib-base), over many random
# parameter sets with awkward values and a fixed set of hostile ones. Not a
# test: it needs two builds. Run it once more with a candidate built without
# OpenMP (SHLIB_OPENMP_CXXFLAGS= in a file named by R_MAKEVARS_USER).
#   Rscript bench/exactness.R [reference_lib] [candidate_lib] [n_cases]
args <- commandArgs(trailingOnly = TRUE)
ref_lib <- if (length(args) >= 1) args[[1]] else "/tmp/rlib-base"
new_lib <- if (length(args) >= 2) args[[2]] else .libPaths()[[1]]
n_cases <- if (length(args) >= 3) as.integer(args[[3]]) else 300L

specials <- c(NA, NaN, -NaN, Inf, -Inf, -0, 0, 1e308, -1e308, 5e-324,
              .Machine$double.xmax, 2^1023)

random_series <- function(n) {
  x <- switch(sample(3, 1),
              rnorm(n),
              round(rnorm(n) * 4) / 4, # ties between values and biases
              cumsum(rnorm(n)))
  if (n > 0 && runif(1) < 0.6) {
    k <- sample(n, sample(0:min(n, 6), 1))
    x[k] <- sample(specials, length(k), replace = TRUE)
  }
  x
}

random_dilation <- function(ncol) {
  as.integer(switch(sample(6, 1),
         0L, -sample(1:40, 1), sample(1:3, 1),
         max(1L, as.integer(floor((ncol - 1) / 8))),
         sample(c(.Machine$integer.max, 2^30, 1e6), 1),
         sample(1:max(1L, ncol), 1)))
}

case <- function() {
  # Odd counts and powers of two: the latter give X a power-of-two stride,
  # and a thread's block starts off a cache line for most of the others.
  nrow <- sample(c(0:20, 31, 33, 64, 65, 127, 128, 255, 512, 1024, 1031), 1)
  ncol <- sample(c(0:12, 17, 40, 101), 1)
  if (runif(1) < 0.05) { # longer than the single-series chunk
    nrow <- sample(1:3, 1)
    ncol <- sample(c(1025, 2500), 1)
  }
  X <- matrix(0, nrow, ncol)
  for (i in seq_len(nrow)) X[i, ] <- random_series(ncol)
  G <- sample(1:12, 1)
  padding <- sample(0:1, G, replace = TRUE)
  dil <- vapply(seq_len(G), function(g) random_dilation(ncol), integer(1))
  dil[padding == 1L] <- abs(dil[padding == 1L])
  dil[padding == 1L & dil < 0] <- 0L
  counts <- sample(c(0:6, 9, 13), G, replace = TRUE)
  offs <- c(0L, cumsum(counts))
  F <- offs[G + 1]
  biases <- rnorm(F)
  if (F > 0) {
    k <- sample(F, sample(0:min(F, 4), 1))
    biases[k] <- sample(c(NA, NaN, Inf, -Inf, 0, -0), length(k), TRUE)
    if (runif(1) < 0.3 && nrow > 0 && ncol > 0) {
      biases <- sample(c(X), F, replace = TRUE) # exact ties
    }
  }
  list(X = X, kernel_ids = sample(0:83, G, TRUE), dilations = as.integer(dil),
       padding_flags = as.integer(padding), bias_offsets = as.integer(offs),
       biases = biases, threads = sample(c(1L, 2L, 3L, 8L), 1))
}

# Runs every case through one library in a child process; returns results.
run_lib <- function(lib, cases) {
  callr::r(function(cases) {
    lapply(cases, function(cs) {
      tr <- tryCatch(velkor:::minirocket_transform_cpp(
        cs$X, cs$kernel_ids, cs$dilations, cs$padding_flags,
        cs$bias_offsets, cs$biases, cs$threads),
        error = function(e) conditionMessage(e))
      conv <- lapply(seq_len(nrow(cs$X)), function(i) {
        lapply(seq_along(cs$kernel_ids), function(g) {
          velkor:::minirocket_get_convolutions_cpp(
            cs$X[i, ], cs$kernel_ids[g], cs$dilations[g])
        })
      })
      list(tr = tr, conv = conv)
    })
  }, args = list(cases = cases), libpath = c(lib, .libPaths()))
}

set.seed(20261216)
cases <- replicate(n_cases, case(), simplify = FALSE)
# Windows with NA and NaN together, and cancelling infinities.
mixed <- matrix(c(NA, NaN, 1, -NaN, NA, Inf, -Inf, 2, NaN, NA, 0, -0, 3,
                  Inf, Inf, NA, -Inf, NaN, 1, 2), nrow = 2)
for (d in c(0L, 1L, 2L, -1L)) {
  cases[[length(cases) + 1]] <- list(
    X = mixed, kernel_ids = 0:83, dilations = rep(d, 84),
    padding_flags = rep(0L, 84), bias_offsets = 0:84, biases = rep(0, 84),
    threads = 2L)
}
# Hostile series, every kernel at every dilation from -(n + 1) to n + 1 (so
# every tap that can reach in or fall out does) and the extremes: values
# whose double overflows (2 * x and x + x alike), sums that overflow only
# on the way, signed zeros that must come out +0, NaN next to infinities.
# Each also through the single-series routine, for every dilation; n = 13
# and 40 make several outputs a dilation apart share their loads, and n = 1
# leaves only the centre tap.
big <- .Machine$double.xmax
hostile_series <- list(
  c(big, -big, big / 2, 0.75 * big, -0.6 * big, big, 1, -0, 0, -big, big,
    0.5 * big, -big),
  c(-0, -0, -0, 0, -0, 0, 0, -0, -0, -0, 0, -0, -0),
  c(Inf, -Inf, 1, NaN, -Inf, 2, NA, Inf, -0, 3, -NaN, big, -big),
  c(5e-324, -5e-324, 2.2e-308, -2.2e-308, 1e-300, 1, -1, 1e16, 1, -1e16,
    0.1, 0.2, 0.3),
  cumsum(c(big / 4, rep(c(big / 8, -big / 8), 19), big / 4)),
  c(0.75 * big)
)
for (x in hostile_series) {
  n <- length(x)
  dils <- c(-(n + 1):(n + 1), .Machine$integer.max, -.Machine$integer.max,
            NA_integer_, 2^30)
  dils <- as.integer(dils)
  X <- rbind(x, rev(x), -x, x * 0.5, x)
  for (threads in c(1L, 3L)) {
    G <- 84 * length(dils)
    pad <- rep(0:1, length.out = G)
    kd <- expand.grid(k = 0:83, d = dils)
    # Padding 1 only where the dilation is 0 or more.
    pad[is.na(kd$d) | kd$d < 0] <- 0L
    cases[[length(cases) + 1]] <- list(
      X = X, kernel_ids = kd$k, dilations = kd$d, padding_flags = pad,
      bias_offsets = as.integer(0:G * 2),
      biases = rep(c(0, big / 2, -big, Inf, NaN, -0), length.out = 2 * G),
      threads = threads)
  }
}
ref <- run_lib(ref_lib, cases)
new <- run_lib(new_lib, cases)

bytes <- function(r) {
  con <- rawConnection(raw(0), "wb")
  on.exit(close(con))
  writeBin(c(numeric(0), unlist(lapply(r$conv, unlist))), con)
  c(rawConnectionValue(con), serialize(r$tr, NULL))
}
same_value <- mapply(identical, ref, new)
same_bits <- mapply(function(a, b) identical(bytes(a), bytes(b)), ref, new)
cat(sprintf("%d cases (%s vs %s): %d identical(), %d identical bytes\n",
            length(cases), ref_lib, new_lib, sum(same_value), sum(same_bits)))
if (!all(same_value & same_bits)) {
  bad <- which(!(same_value & same_bits))
  cat("differing cases:", head(bad, 20), "\n")
  out <- Sys.getenv("DIFF_FILE", "differing_cases.rds")
  saveRDS(cases[bad], out)
  cat("saved to", out, "\n")
  quit(status = 1)
}
