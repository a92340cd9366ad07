# Layer: the API. The transform's exported entry point, and the check of a
# fitted transform that every feature-making path starts from.

#' MiniRocket features of a set of series
#'
#' Computes the features of a fitted MiniRocket transform: for every feature,
#' the proportion of the convolution (or of its central part) that lies above
#' the feature's bias. The values do not depend on the number of threads.
#'
#' On one thread, large inputs are sent to the compiled code in blocks of
#' rows, which keep a block's series in the processor's caches, and an
#' interrupt takes effect between blocks. On more threads the compiled code
#' fills the whole result in one call, without a copy (an interrupt then
#' takes effect when the call ends). The result is the same, bit for bit,
#' either way. A transform reports its progress,
#' block by block (a single block when it starts and when it ends), through
#' the progressr package: enable a handler with
#' `progressr::handlers(global = TRUE)` or wrap the call in
#' [progressr::with_progress()] to see it; in a batch job (`Rscript`), also
#' set `options(progressr.enable = TRUE)`.
#'
#' With `parallel = "future"`, the blocks run on the workers of the current
#' [future::plan()] (local R sessions, other machines, a scheduler), which
#' must have velkor installed. Only each block's series travel to a worker,
#' and only its features come back; the result is the same, bit for bit, as
#' with `"threads"`. Each worker's thread count is as [velkor-threads] says.
#' An error on a worker stops the call with a message naming the block of
#' rows, and no partial result is returned. The option `velkor.parallel` sets the default
#' for `parallel`.
#'
#' Multivariate series are transformed one channel subset at a time (the sum
#' of the subset's channels goes through the compiled code with the groups
#' that use it), and series of different lengths one length at a time. A
#' series too short for the central part of a group gets 0 for that group's
#' features.
#'
#' @param object A fitted transform, from [minirocket_fit()], or a model
#'   fitted on series (from [minirocket_classifier()] or
#'   [minirocket_regressor()]), whose transform is then used.
#' @param x Series in one of the forms of [velkor-input-forms], with the
#'   channels of the training series, and no missing values unless the
#'   transform was fitted with `missing_values = "interpolate"` (then their
#'   gaps are filled the same way). A transform fitted on series of one length takes only
#'   that length; one fitted on a list takes any length. Columns are matched
#'   by name when both the training series and `x` have names (data
#'   frames, matrices with column names): reordered when the names are the
#'   same, refused with the difference when they are not; otherwise by
#'   position.
#' @param n_threads Number of threads, `"auto"` for a count that follows the
#'   machine during the call, or `NULL` to resolve it as the section Threads
#'   says. The result does not depend on it.
#' @param parallel Where the blocks of rows run: `"threads"` (this R
#'   process, on `n_threads` threads) or `"future"` (the workers of the
#'   current future plan; needs the future package). `NULL` takes the option
#'   `velkor.parallel`, and `"threads"` when it is not set.
#' @return A numeric matrix with one row per series (row names kept) and one
#'   column per feature, named `feature1`, `feature2`, ... as the rows of
#'   `coef()` of a model; [minirocket_feature_map()] says what each is. Its
#'   attribute `"velkor_transform"` identifies the transform, so that
#'   [features_classifier()] and a model's `predict()` can refuse features
#'   of another one.
#' @inheritSection velkor-threads Threads
#' @seealso [minirocket_fit()]
#' @examples
#' x <- matrix(rnorm(10 * 40), nrow = 10)
#' fit <- minirocket_fit(x, num_features = 168, seed = 1)
#' features <- minirocket_transform(fit, x, n_threads = 2)
#' features[1:3, 1:5]
#'
#' # A list of series of different lengths, with a transform fitted on a list.
#' cases <- lapply(c(30, 45, 60), rnorm)
#' fit_any <- minirocket_fit(cases, num_features = 84, seed = 1)
#' minirocket_transform(fit_any, list(a = rnorm(40), b = rnorm(12)),
#'                      n_threads = 1)[, 1:4]
#'
#' if (requireNamespace("future", quietly = TRUE)) {
#'   # The blocks on the workers of a future plan; the same features.
#'   old_plan <- future::plan(future::sequential)
#'   on_plan <- minirocket_transform(fit, x, n_threads = 1,
#'                                   parallel = "future")
#'   future::plan(old_plan)
#'   identical(on_plan, features)
#' }
#' @inheritSection minirocket_fit Errors
#' @export
minirocket_transform <- function(object, x, n_threads = NULL,
                                 parallel = NULL) {
  object <- model_transform(object)
  check_minirocket(object)
  plan <- call_plan(n_threads, parallel, small_input(x))
  features <- with_progress_bar(c(transform = 1), {
    progress_phase("transform", gettext("transform", domain = "R-velkor"))
    map_features(object, x, plan)
  })
  attr(features, "velkor_transform") <- transform_id(object)
  features
}

# Whether x, in any input form, holds too few series points for the module
# to use more than one thread (see call_threads()), as its size tells
# without reading its values; then its plan need not read the machine.
small_input <- function(x) {
  points <- if (is.data.frame(x)) as.double(nrow(x)) * length(x)
            else if (is.list(x)) sum(as.double(lengths(x)))
            else as.double(length(x))
  points < min_parallel_values
}

# The transform of a fitted classifier or regressor, which is what a user
# who hands one over means; any other object is left to check_minirocket().
model_transform <- function(object, arg = "object") {
  if (!inherits(object, c("minirocket_classifier", "minirocket_regressor"))) {
    return(object)
  }
  if (is.null(object$transform)) {
    signal_error(gettextf("%s was fitted on a feature matrix and has no transform: give the transform (from minirocket_fit()) that made its features.",
                          arg, domain = "R-velkor"), "model")
  }
  object$transform
}

# What identifies a transform among others: its feature count and a sum of
# its biases weighted by position, which another seed or other parameters
# change. Features keep it as their attribute "velkor_transform", so that a
# model can tell features of another transform from those it was fitted on.
transform_id <- function(object) {
  b <- object$biases
  sprintf("%d:%.17g", object$num_features,
          sum(b * sin(seq_along(b))) +
            sum(object$dilations * object$kernel_ids))
}

# The features of x in any input form, or what fun makes of them block by
# block (see map_blocks()): the one way from an API function's series to
# features, validated here once against the transform.
map_features <- function(object, x, plan, fun = NULL, fun_args = list(),
                         arg = "x", rows_per_block = NULL) {
  s <- as_series(x, arg, missing_rule(object))
  # Names first: an extra or missing column is then refused by its name
  # rather than by the length it changes.
  s <- if (is.null(object$column_names)) order_time_columns(s, arg)
       else align_time_names(object, s, arg)
  check_compatible(object, s, arg)
  s <- normalise_series(s, normalise_rule(object))
  map_blocks(object, s, plan, fun = fun, fun_args = fun_args, arg = arg,
             rows_per_block = rows_per_block)
}

# The fields the module reads, with the types it takes, so that a damaged
# object is refused here with its own name rather than deep in the module.
check_minirocket <- function(object, arg = "object") {
  ok <- inherits(object, "minirocket") &&
    is.integer(object$kernel_ids) && is.integer(object$dilations) &&
    is.integer(object$padding_flags) && is.integer(object$bias_offsets) &&
    is.double(object$biases) && length(object$length) == 1L &&
    length(object$num_features) == 1L && valid_channels(object) &&
    (is.null(object$missing_values) ||
       identical(object$missing_values, "interpolate")) &&
    (is.null(object$normalise) || identical(object$normalise, "series")) &&
    (is.null(object$column_names) ||
       (is.character(object$column_names) &&
          length(object$column_names) == object$length))
  if (!ok) {
    signal_error(gettextf("%s must be a \"minirocket\" object from minirocket_fit().",
                          arg, domain = "R-velkor"), "model")
  }
  damaged <- damaged_parameters(object)
  if (length(damaged)) {
    signal_error(gettextf("%s must be a \"minirocket\" object from minirocket_fit(): %s.",
                          arg, damaged[1L], domain = "R-velkor"), "model")
  }
  invisible(object)
}

# What is wrong with the values of a transform's group parameters, first
# fault first; none for a sound transform. The module would take a dilation
# below 1 in a group that pools the whole convolution, pool a NaN bias to 0
# and read offsets out of order as empty groups: each is a silent wrong
# answer or a late, obscure error; a length below 1 or NA would be blamed on
# the new series.
damaged_parameters <- function(object) {
  g <- length(object$kernel_ids)
  offsets <- object$bias_offsets
  len <- object$length
  c(if (!is.numeric(len) || !isTRUE(len >= 1 && len == round(len))) {
      gettext("length must be a whole number of at least 1",
              domain = "R-velkor")
    },
    if (length(object$dilations) != g || length(object$padding_flags) != g ||
        length(offsets) != g + 1L) {
      gettext("kernel_ids, dilations, padding_flags and bias_offsets differ in length",
              domain = "R-velkor")
    },
    if (anyNA(object$dilations) || any(object$dilations < 1L)) {
      gettext("dilations must hold whole numbers of at least 1",
              domain = "R-velkor")
    },
    if (!all(is.finite(object$biases))) {
      gettext("biases must hold finite values only", domain = "R-velkor")
    },
    if (length(offsets) != g + 1L || anyNA(offsets) || offsets[1L] != 0L ||
        any(diff(offsets) < 0L) ||
        offsets[length(offsets)] != length(object$biases) ||
        !isTRUE(object$num_features == length(object$biases))) {
      gettext("bias_offsets must rise without falling from 0 to the number of biases, num_features",
              domain = "R-velkor")
    })
}

# A multivariate transform holds, for each group, increasing channel indices
# within its channel count.
valid_channels <- function(object) {
  if (is.null(object$channels) && is.null(object$n_channels)) {
    return(TRUE)
  }
  n_channels <- object$n_channels
  is.list(object$channels) &&
    length(object$channels) == length(object$kernel_ids) &&
    is.integer(n_channels) && length(n_channels) == 1L &&
    !is.na(n_channels) && n_channels >= 2L &&
    all(vapply(object$channels, function(ch) {
      is.integer(ch) && length(ch) >= 1L &&
        length(ch) <= max_group_channels && !anyNA(ch) && ch[1L] >= 1L &&
        ch[length(ch)] <= n_channels && all(diff(ch) > 0L)
    }, logical(1)))
}

#' What each feature of a transform is
#'
#' Maps the columns of [minirocket_transform()] (named `feature1`,
#' `feature2`, ..., as the rows of `coef()` of a model) to what makes them:
#' the kernel, the dilation, the pooling, the bias and, for several
#' channels, the channels summed.
#'
#' @param object A fitted transform from [minirocket_fit()], or a model
#'   from [minirocket_classifier()], [minirocket_regressor()] or
#'   [features_classifier()] with a transform.
#' @param features `NULL` for every feature, or the features wanted: column
#'   numbers or names.
#' @return A data frame with one row per feature: `feature` (the column
#'   name), `column`, `group` (the feature group: one kernel at one
#'   dilation), `kernel` (0 to 83: the kernel whose weights are 2 at the
#'   positions `kernel_positions` of its 9 taps, numbered 0 to 8, and -1
#'   elsewhere), `kernel_positions`, `dilation`, `pooling` (`"whole"`, the
#'   whole convolution, or `"central"`, the positions where the dilated
#'   kernel lies inside the series), `bias`, and `channels`, a list with
#'   the channels summed (`1` for univariate series).
#' @examples
#' x <- matrix(rnorm(10 * 40), 10)
#' fit <- minirocket_fit(x, num_features = 168, seed = 1)
#' features <- minirocket_transform(fit, x, n_threads = 1)
#' minirocket_feature_map(fit, c("feature1", "feature100"))
#' @export
minirocket_feature_map <- function(object, features = NULL) {
  object <- model_transform(object)
  check_minirocket(object)
  names <- feature_names(object$num_features)
  columns <- if (is.null(features)) seq_along(names)
             else if (is.character(features)) match(features, names)
             else if (is.numeric(features)) features
  if (is.null(columns) || anyNA(columns) || any(columns < 1) ||
      any(columns > length(names)) || any(columns != trunc(columns))) {
    signal_error(gettextf("features must be NULL, column numbers from 1 to %d, or column names of minirocket_transform() (\"feature1\", ...).",
                          length(names), domain = "R-velkor"), "argument")
  }
  group <- findInterval(columns - 1, object$bias_offsets,
                        rightmost.closed = FALSE)
  kernels <- object$kernel_ids[group]
  channels <- if (is.null(object$channels)) rep(list(1L), length(group))
              else object$channels[group]
  out <- data.frame(
    feature = names[columns], column = as.integer(columns),
    group = group, kernel = kernels,
    kernel_positions = I(lapply(kernels, kernel_positions)),
    dilation = object$dilations[group],
    pooling = c("whole", "central")[object$padding_flags[group] + 1L],
    bias = object$biases[columns], channels = I(channels),
    stringsAsFactors = FALSE)
  rownames(out) <- NULL
  out
}

# The three taps (0 to 8) of weight 2 of kernel k: the k-th triple in the
# lexicographic order of combn().
kernel_positions <- function(k) utils::combn(0:8, 3)[, k + 1L]
