# Layer: the input forms, the part that deals with the level, scale and
# length of series: each series centred and scaled by its own mean and
# standard deviation when a fit asks for it (normalise = "series"), which
# the fitted transform then remembers, as it remembers its rule for missing
# values; and the small summary of its training series that a model keeps,
# against which predict() checks new series.

check_normalise <- function(normalise) {
  check_choice(normalise, c("none", "series"), "normalise")
}

# The choice a fitted transform was made with.
normalise_rule <- function(object) {
  if (identical(object$normalise, "series")) "series" else "none"
}

# The mean and standard deviation (n - 1 in the denominator, 0 for a single
# point) of every series and channel, as n x channels matrices, and the
# cases' lengths. A matrix or an array is read a block of cases at a time,
# so that the scratch stays a small slice of the series.
series_moments <- function(s, block = 4096L) {
  n <- n_cases(s)
  channels <- s$channels
  if (!is.null(s$lengths)) {
    m <- vapply(s$x, function(case) {
      m <- row_moments(matrix(case, nrow = channels))
      c(m$mean, m$sd)
    }, numeric(2L * channels))
    m <- matrix(m, nrow = 2L * channels)
    return(list(mean = t(m[seq_len(channels), , drop = FALSE]),
                sd = t(m[channels + seq_len(channels), , drop = FALSE]),
                lengths = s$lengths))
  }
  mean <- sd <- matrix(0, n, channels)
  for (start in seq(1L, n, by = block)) {
    rows <- start:min(n, start + block - 1L)
    m <- row_moments(case_rows(s$x, rows, channels))
    mean[rows, ] <- m$mean
    sd[rows, ] <- m$sd
  }
  list(mean = mean, sd = sd, lengths = rep(s$length, n))
}

# The cases `rows` of a series matrix or array as a matrix with one row per
# case and channel (cases first, then channels) and one column per point.
case_rows <- function(x, rows, channels) {
  if (channels == 1L) {
    return(x[rows, , drop = FALSE])
  }
  part <- x[rows, , , drop = FALSE]
  dim(part) <- c(length(rows) * channels, dim(x)[3L])
  part
}

row_moments <- function(part) {
  mean <- rowMeans(part)
  sd <- sqrt(rowSums((part - mean)^2) / max(1L, ncol(part) - 1L))
  list(mean = mean, sd = sd)
}

# Each series (each channel of each case) centred by its mean and divided by
# its standard deviation, a constant one only centred. A set already
# normalised is returned as it is, so that a fit that hands its series to
# another step does not normalise them twice.
normalise_series <- function(s, rule, block = 4096L) {
  if (rule == "none" || isTRUE(s$normalised)) {
    return(s)
  }
  channels <- s$channels
  scaled <- function(part) {
    m <- row_moments(part)
    (part - m$mean) / replace(m$sd, m$sd == 0, 1)
  }
  if (!is.null(s$lengths)) {
    s$x[] <- lapply(s$x, function(case) {
      if (is.matrix(case)) scaled(case)
      else as.vector(scaled(matrix(case, nrow = 1L)))
    })
  } else {
    n <- n_cases(s)
    for (start in seq(1L, n, by = block)) {
      rows <- start:min(n, start + block - 1L)
      part <- scaled(case_rows(s$x, rows, channels))
      if (channels == 1L) {
        s$x[rows, ] <- part
      } else {
        dim(part) <- c(length(rows), channels, dim(s$x)[3L])
        s$x[rows, , ] <- part
      }
    }
  }
  s$normalised <- TRUE
  s
}

# What a model keeps of its training series, per channel: the range of the
# series' means (level) and standard deviations (scale), the standard
# deviation of all their values (spread), and the least, median and
# largest length.
series_summary <- function(s) {
  m <- series_moments(s)
  w <- m$lengths
  grand <- colSums(m$mean * w) / sum(w)
  within <- colSums(pmax(w - 1, 0) * m$sd^2)
  between <- colSums(w * sweep(m$mean, 2L, grand)^2)
  list(level = apply(m$mean, 2L, range),
       scale = apply(m$sd, 2L, range),
       spread = sqrt((within + between) / max(1, sum(w) - 1)),
       length = as.double(c(min(w), stats::median(w), max(w))))
}

# Whether a model's series summary is absent (a model fitted on features,
# or saved before models kept one) or whole for its transform's channels.
valid_series_summary <- function(ref, transform) {
  if (is.null(ref)) {
    return(TRUE)
  }
  channels <- model_channels(transform)
  shaped <- function(v, dims) {
    is.double(v) && !anyNA(v) && length(v) == prod(dims)
  }
  is.list(ref) && !is.null(transform) &&
    shaped(ref$level, c(2L, channels)) && shaped(ref$scale, c(2L, channels)) &&
    shaped(ref$spread, channels) && shaped(ref$length, 3L)
}

# How far outside the training series new series lie before predict() says
# so. On the test splits of the archive sets of the benchmarks (67 UCR sets,
# bench/new-data.R), where none is flagged, the series' means lie at most
# 1.42 standard deviations of the training values beyond the training means
# (EOGHorizontalSignal), their standard deviations within a factor of 1.96
# of the training range (HouseTwenty), and their median lengths within the
# training lengths; AllGestureWiimoteX has test series of 2 points where
# training starts at 11, so lengths are judged by the median of a call
# rather than series by series.
level_margin <- 3
scale_factor <- 10
length_factor <- 1.5

# Warns (class velkor_warning_new_data) when the series of newdata lie far
# outside the summary of the training series the model keeps: a level more
# than level_margin standard deviations of the training values beyond the
# training series' means, a standard deviation scale_factor times beyond
# theirs, or a median length length_factor times beyond theirs. A model
# that normalises each series is checked on the lengths only; one saved
# without a summary is not checked.
check_new_series <- function(object, s, arg = "newdata") {
  ref <- object$series_summary
  if (is.null(ref)) {
    return(invisible())
  }
  m <- series_moments(s)
  found <- character()
  if (normalise_rule(object$transform) == "none") {
    beyond <- pmax(sweep(m$mean, 2L, ref$level[2L, ]),
                   -sweep(m$mean, 2L, ref$level[1L, ]), 0)
    far <- sweep(beyond, 2L, level_margin * ref$spread, ">") &
      rep(ref$spread > 0, each = nrow(beyond))
    if (any(far)) {
      at <- which(far, arr.ind = TRUE)[1L, ]
      k <- sum(rowSums(far) > 0)
      found <- c(found, sprintf(ngettext(
        k,
        "%d of %d series of %s lies far outside the training series' level (case %d: mean %s; training series' means %s to %s, their values' standard deviation %s).",
        "%d of %d series of %s lie far outside the training series' level (case %d: mean %s; training series' means %s to %s, their values' standard deviation %s).",
        domain = "R-velkor"), k, nrow(far), arg, at[[1L]],
        signif3(m$mean[at[[1L]], at[[2L]]]), signif3(ref$level[1L, at[[2L]]]),
        signif3(ref$level[2L, at[[2L]]]), signif3(ref$spread[at[[2L]]])))
    }
    far <- sweep(m$sd, 2L, scale_factor * ref$scale[2L, ], ">") |
      sweep(m$sd, 2L, ref$scale[1L, ] / scale_factor, "<")
    if (any(far)) {
      at <- which(far, arr.ind = TRUE)[1L, ]
      k <- sum(rowSums(far) > 0)
      found <- c(found, sprintf(ngettext(
        k,
        "%d of %d series of %s has a scale far outside the training series' (case %d: standard deviation %s; training series' %s to %s).",
        "%d of %d series of %s have a scale far outside the training series' (case %d: standard deviation %s; training series' %s to %s).",
        domain = "R-velkor"), k, nrow(far), arg, at[[1L]],
        signif3(m$sd[at[[1L]], at[[2L]]]), signif3(ref$scale[1L, at[[2L]]]),
        signif3(ref$scale[2L, at[[2L]]])))
    }
    if (length(found)) {
      found <- c(found, gettext("Put them in the units and at the level of the training series; or, if the level and scale of a series say nothing of its class or value, fit the model with normalise = \"series\".",
                                domain = "R-velkor"))
    }
  }
  typical <- stats::median(m$lengths)
  if (typical < ref$length[1L] / length_factor ||
      typical > ref$length[3L] * length_factor) {
    found <- c(found, gettextf("The series of %s are far shorter or longer than the training series (median length %s; training lengths %s to %s), and the transform's dilations were chosen for the training lengths.",
                               arg, signif3(typical), signif3(ref$length[1L]),
                               signif3(ref$length[3L]), domain = "R-velkor"))
  }
  if (length(found)) {
    signal_warning(paste(c(found, gettext("Predictions for them may be poor.",
                                          domain = "R-velkor")),
                         collapse = " "),
                   "new_data")
  }
  invisible()
}

signif3 <- function(v) format(signif(v, 3))
