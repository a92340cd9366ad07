# Layer: the API, the part both models share before a fit: the method it
# runs, settled from the memory the in-memory fit would need.

# Bytes an in-memory fit on n series and p features holds at its peak: the
# feature matrix and the copies the fit makes of it, 2.9 times the matrix as
# measured on the largest fits (bench/models.R).
in_memory_bytes <- function(n, p) 2.9 * 8 * as.double(n) * p

# Whether the in-memory fit of n series and p features fits comfortably, in
# three quarters of the memory available; TRUE when that is not known.
fits_in_memory <- function(n, p, share = 0.75) {
  available <- available_memory()
  is.na(available) || in_memory_bytes(n, p) <= share * available
}

# The method a fit runs once the feature count p is known: "stream" as
# asked; a named in-memory method, after checking that it fits; "auto" the
# in-memory method `in_memory` where that fits comfortably, else "stream".
settle_method <- function(method, n, p, in_memory) {
  if (method == "stream") {
    return(method)
  }
  if (method != "auto") {
    check_in_memory(n, p)
    return(method)
  }
  if (fits_in_memory(n, p)) in_memory else "stream"
}

# A fit named to run in memory that cannot: refused before the transform
# starts, saying what would fit.
check_in_memory <- function(n, p) {
  available <- available_memory()
  need <- in_memory_bytes(n, p)
  if (is.na(available) || need <= available) {
    return(invisible())
  }
  features <- 84L * floor(available / (need / p) / 84)
  fit_n <- floor(available / (need / n))
  msg <- gettextf("The features of %d series (%d per series) need about %s to fit the model in memory, and %s are available.",
                  n, p, format_bytes(need), format_bytes(available),
                  domain = "R-velkor")
  advice <- if (features >= 84) {
    gettextf("Use method = \"stream\" (or \"auto\"), which does not keep the features, or at most %.0f series or %.0f features (num_features).",
             fit_n, features, domain = "R-velkor")
  } else {
    gettextf("Use method = \"stream\" (or \"auto\"), which does not keep the features, or at most %.0f series.",
             fit_n, domain = "R-velkor")
  }
  signal_error(paste(msg, advice), "memory")
}
