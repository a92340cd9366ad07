#' velkor: MiniRocket time-series classification
#'
#' A compiled, multi-threaded MiniRocket transform whose features are the same
#' bit for bit at every thread count.
#'
#' @keywords internal
#' @useDynLib velkor, .registration = TRUE
#' @importFrom Rcpp sourceCpp
"_PACKAGE"
