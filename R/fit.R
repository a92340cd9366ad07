# Layer: the API. Fitting the transform: the dilations, the padding of each
# group, the channel subsets and the biases, drawn from the training series
# through the module layer's convolutions.

#' Fit a MiniRocket transform
#'
#' Chooses the dilations and the biases of the MiniRocket transform (Dempster,
#' Schmidt and Webb, KDD 2021) from a training set. All 84 kernels are used at
#' every dilation; each (dilation, kernel) pair is one group of features, and
#' the biases of a group are quantiles of the convolution of one training
#' case drawn at random for that group.
#'
#' The dilations are `floor(2^e)` for exponents `e` evenly spaced from 0 to
#' `log2((L - 1) / 8)`, where `L` is the series length. Repeated values are
#' merged and the features spread across the remaining dilations in proportion
#' to how often each value repeats. The groups alternate between pooling over
#' the whole convolution and over its central part (the positions where the
#' dilated kernel lies entirely inside the series); a central group takes its
#' biases from the central part of its convolution as well.
#'
#' @inheritSection velkor-input-forms Input forms
#'
#' @section Several channels:
#' Each group also draws a subset of the channels: `floor(2^u)` channels with
#' `u` uniform on `[0, log2(min(C, 9) + 1))` for `C` channels, then that many
#' distinct channels at random, so that small subsets are the most frequent.
#' The features of a group for a case are the features of a single series,
#' the sum of the case's chosen channels (in increasing order of channel,
#' added left to right): the convolution is linear, so this is the sum of the
#' channels' convolutions. The biases come from the same sum of the drawn
#' case. With one channel nothing extra is drawn, and the fit is the
#' univariate one.
#'
#' @section Series of different lengths:
#' Given as a list, series may have different lengths. The dilations are
#' chosen for a reference length, by default the longest training series, and
#' each group's biases come from the convolution of its drawn case at that
#' case's own length; a central group draws among the cases long enough to
#' have a central part at its dilation. The fitted transform takes series of
#' any length. A series too short for the central part of a group (at most
#' `8 * dilation` points) gets 0 for that group's features.
#'
#' Series shorter than a kernel (fewer than 9 points; at least one is
#' needed) use dilation 1 only, and all their groups pool the whole
#' convolution, since no central part exists: their features then still vary
#' from series to series.
#'
#' @section Reproducibility:
#' With a `seed`, the fit is reproducible under the same random number
#' generator, that is the same [RNGkind()]; another kind, or another
#' `sample.kind`, draws other series and channels.
#'
#' @param x The training series, in one of the forms under "Input forms"
#'   (see [velkor-input-forms]).
#' @param num_features Number of features wanted. It is rounded down to a
#'   multiple of 84, and never below 84 (10000 gives 9996); at most 100000.
#' @param max_dilations_per_kernel Largest number of dilations per kernel,
#'   before repeated dilations are merged.
#' @param seed `NULL`, or a whole number that makes the fit reproducible. With a
#'   seed the caller's random number state is left as it was.
#' @param reference_length For a list of series, the length the dilations are
#'   chosen for; `NULL` takes the longest training series. Only for lists.
#' @param missing_values What to do with missing values (`NA` or `NaN`) in
#'   the series: `"refuse"` (the default) stops with an error naming the
#'   first one (case, channel and position); `"interpolate"` fills each gap
#'   by linear interpolation between the nearest observed points of the same
#'   series and channel, and a gap at either end with the nearest observed
#'   value. A series (or channel of a case) with no observed value at all is
#'   refused, naming its case. The fitted transform remembers the choice, and
#'   [minirocket_transform()] and the models' `predict()` treat new series
#'   the same way. Series without missing values give the same result either
#'   way; infinite values are refused either way. The archive's sets with
#'   gaps (MelbournePedestrian, the DodgerLoop sets) need `"interpolate"`,
#'   which is also how the archive's own "adjusted" versions of them were
#'   made.
#' @param normalise `"none"` (the default), or `"series"` to centre each
#'   series (each channel of each case) on its own mean and divide it by its
#'   own standard deviation (a constant series is only centred), as the
#'   archive's sets are distributed: for data whose level and scale say
#'   nothing of the class, such as sensors of differing gains. The fitted
#'   transform remembers the choice, and [minirocket_transform()] and the
#'   models' `predict()` normalise new series the same way; the features of
#'   a series are then those of the series rescaled or shifted. The
#'   published results are for series that were normalised before, with
#'   `"none"`.
#' @return An object of class `"minirocket"`: a list with the integer vectors
#'   `kernel_ids`, `dilations`, `padding_flags` and `bias_offsets` (one entry
#'   per group, plus a final one for `bias_offsets`), the double vector
#'   `biases` (one per feature), the training series length `length` (the
#'   reference length for a list) and the number of features
#'   `num_features`. A multivariate fit adds the channel count `n_channels`
#'   and `channels`, a list with the increasing channel indices of each group;
#'   a fit on a list adds `variable_length = TRUE`, a fit with
#'   `missing_values = "interpolate"` adds `missing_values = "interpolate"`,
#'   a fit with `normalise = "series"` adds `normalise = "series"`,
#'   and a fit on series with named columns (a data frame, a matrix with
#'   column names) adds their names, `column_names`: series given later
#'   with named columns are then matched by name, reordered when they are
#'   the same names and refused when they are not; series without names are
#'   taken by position.
#' @seealso [minirocket_transform()] to compute the features,
#'   [summary.minirocket()] for the features by dilation, drawn by `plot()`,
#'   [minirocket_classifier()] for a complete classifier.
#' @examples
#' x <- matrix(rnorm(20 * 50), nrow = 20)
#' fit <- minirocket_fit(x, num_features = 840, seed = 1)
#' fit
#' features <- minirocket_transform(fit, x, n_threads = 1)
#' dim(features)
#'
#' # Three channels: 10 cases x 3 channels x 40 points.
#' cube <- array(rnorm(10 * 3 * 40), c(10, 3, 40))
#' fit3 <- minirocket_fit(cube, num_features = 168, seed = 1)
#' fit3$channels[1:3]
#' dim(minirocket_transform(fit3, cube, n_threads = 1))
#'
#' # Series of different lengths, as a list.
#' cases <- lapply(c(30, 45, 60, 38), rnorm)
#' fit_any <- minirocket_fit(cases, num_features = 168, seed = 1)
#' dim(minirocket_transform(fit_any, list(rnorm(50), rnorm(25)), n_threads = 1))
#'
#' # Gaps filled by linear interpolation, in training and in new data alike.
#' x[3, 10:12] <- NA
#' fit_gaps <- minirocket_fit(x, num_features = 168, seed = 1,
#'                            missing_values = "interpolate")
#' dim(minirocket_transform(fit_gaps, x, n_threads = 1))
#' @section Errors:
#' Every refusal of velkor's R code is a condition of class `velkor_error`
#' (warnings: `velkor_warning`), with a subclass for its kind and a text in
#' the session's language: see [velkor-conditions]. The compiled module,
#' which this function calls, re-checks its arguments and refuses a call
#' with fixed Spanish sentences (such as
#' `"kernel_ids debe contener valores entre 0 y 83."`), or fails with
#' `std::bad_alloc` when it cannot allocate its scratch memory; these come
#' through unchanged and unclassed, and after velkor's own checks only a
#' transform or model edited past them can meet the first kind.
#' @export
minirocket_fit <- function(x, num_features = 10000,
                           max_dilations_per_kernel = 32,
                           reference_length = NULL,
                           missing_values = c("refuse", "interpolate"),
                           normalise = c("none", "series"), seed = NULL) {
  check_no_labels(num_features)
  missing_values <- check_missing(missing_values)
  normalise <- check_normalise(normalise)
  s <- order_time_columns(as_series(x, missing_values = missing_values))
  check_layout(s)
  check_column_scale(s)
  num_features <- check_num_features(num_features)
  max_dilations <- check_count(max_dilations_per_kernel,
                               "max_dilations_per_kernel", 1)
  seed <- check_seed(seed)
  if (!is.null(reference_length)) {
    if (is.null(s$lengths)) {
      signal_error(gettext("reference_length is only used with a list of series of different lengths; series of one length are their own reference.",
                           domain = "R-velkor"), "argument")
    }
    reference_length <- check_count(reference_length, "reference_length", 1)
  }
  object <- with_seed(seed, fit_parameters(normalise_series(s, normalise),
                                           num_features, max_dilations,
                                           reference_length))
  if (missing_values == "interpolate") {
    object$missing_values <- missing_values
  }
  if (normalise == "series") {
    object$normalise <- normalise
  }
  # Kept so that series given later with named columns are matched by
  # name, as lm() matches its terms.
  object$column_names <- usable_names(time_names(s))
  object
}

n_kernels <- 84L

# minirocket_fit(x, y), as other libraries fit: the labels land in
# num_features, whose own message would not say what went wrong.
check_no_labels <- function(num_features) {
  if (is.factor(num_features) || is.character(num_features) ||
      (is.atomic(num_features) && length(num_features) > 1L)) {
    signal_error(gettext("minirocket_fit() takes no labels: it fits the transform on the series alone, and its second argument is num_features. To fit a model on labels, use minirocket_classifier(x, y) for classes or minirocket_regressor(x, y) for numbers.",
                         domain = "R-velkor"), "argument")
  }
}

# Beyond this, the biases alone are megabytes and a feature matrix of a few
# thousand series no longer fits in memory.
max_features <- 100000L

# num_features, checked: a whole number from 1 to max_features. Above the
# maximum, that is the reason to give, even for a count too large to be an
# integer.
check_num_features <- function(num_features) {
  if (is.numeric(num_features) && length(num_features) == 1L &&
      isTRUE(num_features > max_features)) {
    signal_error(gettextf("num_features must be at most %d; for more features, join those of several transforms fitted with different seeds.",
                          max_features, domain = "R-velkor"), "argument")
  }
  check_count(num_features, "num_features", 1)
}

fit_parameters <- function(s, num_features, max_dilations,
                           reference_length = NULL) {
  variable <- !is.null(s$lengths)
  len <- if (!variable) s$length
         else if (is.null(reference_length)) max(s$lengths)
         else reference_length
  per_kernel <- max(1L, num_features %/% n_kernels)
  dil <- fit_dilations(len, per_kernel, max_dilations)
  n_dil <- length(dil$dilations)
  n_groups <- n_dil * n_kernels

  # Dilation-major order; within a dilation the flag alternates from kernel
  # to kernel, and the pattern shifts by one at the next dilation, so that
  # every kernel pools both ways across the dilations.
  kernel_ids <- rep.int(seq_len(n_kernels) - 1L, n_dil)
  dil_index <- rep(seq_len(n_dil) - 1L, each = n_kernels)
  dilations <- dil$dilations[dil_index + 1L]
  padding_flags <- (dil_index + kernel_ids) %% 2L
  # Series shorter than a kernel have no central part at any dilation: a
  # central group would be 0 for every case, so all groups pool the whole
  # convolution. From 9 points on, the largest dilation keeps a central part.
  padding_flags[!has_central(len, dilations)] <- 0L
  counts <- dil$features[dil_index + 1L]
  bias_offsets <- c(0L, cumsum(counts))

  # The case each group's biases are drawn from.
  drawn <- sample.int(n_cases(s), n_groups, replace = TRUE)
  if (variable) {
    drawn <- redraw_short(drawn, s$lengths, dilations, padding_flags)
  }
  channels <- if (s$channels > 1L) draw_channels(s$channels, n_groups)
  biases <- fit_biases(s, drawn, channels, kernel_ids, dilations,
                       padding_flags, counts)
  object <- list(kernel_ids = kernel_ids, dilations = dilations,
                 padding_flags = padding_flags, bias_offsets = bias_offsets,
                 biases = biases, length = len,
                 num_features = bias_offsets[n_groups + 1L])
  if (!is.null(channels)) {
    object$n_channels <- s$channels
    object$channels <- channels
  }
  if (variable) {
    object$variable_length <- TRUE
  }
  structure(object, class = "minirocket")
}

# A central group takes its biases from a case that has a central part at
# its dilation: a drawn case too short for it is replaced by one drawn among
# those long enough, if any (if none, the group keeps its case and takes the
# whole convolution, as every training case has 0 for its features).
redraw_short <- function(drawn, lengths, dilations, padding_flags) {
  short <- which(padding_flags == 1L &
                   !has_central(lengths[drawn], dilations))
  for (g in short) {
    long <- which(has_central(lengths, dilations[g]))
    if (length(long)) {
      drawn[g] <- long[sample.int(length(long), 1L)]
    }
  }
  drawn
}

# Channel subsets, one per group: floor(2^u) channels with u uniform below
# log2(min(C, 9) + 1), so that small subsets are the most frequent.
draw_channels <- function(n_channels, n_groups) {
  top <- log2(min(n_channels, max_group_channels) + 1)
  size <- floor(2^stats::runif(n_groups, 0, top))
  lapply(size, function(k) sort(sample.int(n_channels, k)))
}

# Dilations and the number of features of each kernel at each of them.
fit_dilations <- function(len, per_kernel, max_dilations) {
  n <- min(per_kernel, max_dilations)
  max_exponent <- log2(max(len - 1, 8) / 8)
  # 2^log2(v) often lands a hair below a whole v (4.999... for L = 41), and
  # floor() would then drop the largest dilation to v - 1: the small nudge
  # keeps it. The cap keeps the central part of the largest dilation at
  # least one point long, or the module would skip its central groups and
  # leave their features at 0; below 9 points only dilation 1 is left.
  d <- floor(2^seq(0, max_exponent, length.out = n) + 1e-9)
  d <- pmax(pmin(d, max_central_dilation(len)), 1L)
  runs <- rle(d)
  k <- length(runs$values)
  features <- as.integer(floor(runs$lengths * (per_kernel / n)))
  left <- per_kernel - sum(features)
  features <- features + tabulate((seq_len(left) - 1L) %% k + 1L, k)
  list(dilations = as.integer(runs$values), features = features)
}

# Biases of every group: the type-7 quantiles of the convolution of the
# group's drawn case (the sum of its channels), over the positions the group
# pools. Groups are taken a few at a time and sorted together, by group and
# value (a sort, of at most sort_values values); a group as long as a whole
# sort is only partly sorted, at the positions its quantiles read. Memory
# stays about one sort, or one series if that is longer, whatever the number
# of groups.
fit_biases <- function(s, drawn, channels, kernel_ids, dilations,
                       padding_flags, counts) {
  levels <- quantile_levels(sum(counts))
  offsets <- c(0L, cumsum(counts))
  biases <- numeric(length(levels))
  lengths <- if (is.null(s$lengths)) rep.int(s$length, n_cases(s))
             else s$lengths
  # A central group pools its central part only (the whole convolution of a
  # drawn case too short to have one).
  central <- padding_flags == 1L & has_central(lengths[drawn], dilations)
  used <- lengths[drawn] - 2 * central_margin(dilations) * central
  sorts <- split(seq_along(drawn), sort_index(used, sort_values))
  for (groups in sorts) {
    values <- unlist(lapply(groups, function(g) {
      group_convolution(s, drawn[g], channels[[g]], kernel_ids[g],
                        dilations[g], central[g])
    }))
    cols <- (offsets[groups[1L]] + 1L):offsets[groups[length(groups)] + 1L]
    group <- rep.int(seq_along(groups), counts[groups])
    n <- used[groups][group]
    h <- (n - 1) * levels[cols]
    lo <- floor(h)
    hi <- pmin(lo + 1, n - 1)
    base <- c(0, cumsum(used[groups]))[group]
    sorted <- if (length(groups) == 1L && !anyNA(values)) {
      sort.int(values, partial = unique(c(lo, hi) + 1))
    } else {
      values[order(rep.int(seq_along(groups), used[groups]), values,
                   method = "radix")]
    }
    biases[cols] <- interpolate(sorted[base + lo + 1], sorted[base + hi + 1],
                                h - lo)
  }
  biases
}

# below + frac * (above - below). Convolutions may come near the double
# range (see check_magnitude()), where above - below overflows; those
# values, and only those, are taken the other way, which cannot.
interpolate <- function(below, above, frac) {
  out <- below + frac * (above - below)
  wide <- !is.finite(out)
  out[wide] <- (1 - frac[wide]) * below[wide] + frac[wide] * above[wide]
  out
}

# Values of convolutions sorted at once: short series share a sort, long
# ones get one each.
sort_values <- 16384

# The sort of each group: consecutive runs of sizes adding up to at most
# `limit`, or a run of one.
sort_index <- function(sizes, limit) {
  index <- integer(length(sizes))
  k <- 1L
  total <- 0
  for (i in seq_along(sizes)) {
    if (total > 0 && total + sizes[i] > limit) {
      k <- k + 1L
      total <- 0
    }
    index[i] <- k
    total <- total + sizes[i]
  }
  index
}

# Fractional parts of k * phi: a low-discrepancy sequence in (0, 1), so that
# the features of any group cover the distribution of its convolution evenly.
quantile_levels <- function(n) {
  phi <- (1 + sqrt(5)) / 2
  (seq_len(n) * phi) %% 1
}

#' @export
print.minirocket <- function(x, ...) {
  d <- unique(x$dilations)
  cat(gettext("MiniRocket transform", domain = "R-velkor"), "\n", sep = "")
  cat("  ", gettextf("%d features in %d groups (84 kernels x %d dilations)",
                     x$num_features, length(x$kernel_ids), length(d),
                     domain = "R-velkor"), "\n", sep = "")
  cat("  ", gettextf("dilations %d to %d, %s", min(d), max(d), length_text(x),
                     domain = "R-velkor"), "\n", sep = "")
  if (!is.null(x$n_channels)) {
    cat("  ", gettextf("%d channels, %d to %d per group", x$n_channels,
                       min(lengths(x$channels)), max(lengths(x$channels)),
                       domain = "R-velkor"), "\n", sep = "")
  }
  if (missing_rule(x) == "interpolate") {
    cat("  ", gettext("missing values filled by linear interpolation",
                      domain = "R-velkor"), "\n", sep = "")
  }
  if (normalise_rule(x) == "series") {
    cat("  ", gettext("each series centred and scaled by its own mean and standard deviation",
                      domain = "R-velkor"), "\n", sep = "")
  }
  invisible(x)
}

#' Summarise or plot a fitted transform
#'
#' `summary()` of a transform from [minirocket_fit()] prints what `print()`
#' does, then the number of features of each dilation by how their groups
#' pool (the whole convolution or its central part) and the range of the
#' biases; `plot()` draws those counts as bars.
#'
#' @param object,x A fitted transform, from [minirocket_fit()].
#' @param ... For `plot()`, graphical parameters passed to
#'   [graphics::barplot()], such as `col` or `ylab`; for `summary()`,
#'   nothing.
#' @return `summary()`: an object of class `"summary.minirocket"`, a list
#'   with the `transform`, `by_dilation` (a data frame with columns
#'   `dilation`, `whole` and `central`) and `biases` (their [stats::fivenum()]).
#'   `plot()`: invisibly, `by_dilation`.
#' @examples
#' x <- matrix(rnorm(20 * 50), nrow = 20)
#' fit <- minirocket_fit(x, num_features = 840, seed = 1)
#' summary(fit)
#' plot(fit)
#' @export
summary.minirocket <- function(object, ...) {
  check_dots("summary()", ...)
  check_minirocket(object)
  structure(list(transform = object,
                 by_dilation = features_by_dilation(object),
                 biases = stats::fivenum(object$biases)),
            class = "summary.minirocket")
}

# The features of each dilation, by how their groups pool: the whole
# convolution or its central part.
features_by_dilation <- function(object) {
  per_group <- diff(object$bias_offsets)
  pooling <- factor(c("whole", "central")[object$padding_flags + 1L],
                    levels = c("whole", "central"))
  counts <- tapply(per_group, list(object$dilations, pooling), sum)
  counts[is.na(counts)] <- 0L
  data.frame(dilation = as.integer(rownames(counts)),
             whole = as.integer(counts[, "whole"]),
             central = as.integer(counts[, "central"]))
}

#' @export
print.summary.minirocket <- function(x, ...) {
  print(x$transform)
  cat(gettext("Features by dilation and pooling:", domain = "R-velkor"),
      "\n", sep = "")
  print(x$by_dilation, row.names = FALSE)
  cat(gettextf("Biases from %s to %s (median %s)",
               format(x$biases[1L], digits = 3),
               format(x$biases[5L], digits = 3),
               format(x$biases[3L], digits = 3), domain = "R-velkor"),
      "\n", sep = "")
  invisible(x)
}

# A fitted transform has nothing to predict; the usual mistake is to expect
# the classifier.
#' @export
predict.minirocket <- function(object, ...) {
  signal_error(gettext("object is a fitted transform, not a model: use minirocket_transform() to get its features, or minirocket_classifier() to classify.",
                       domain = "R-velkor"), "model")
}
