# Layer: the API. The explanation of a model's scores over the time points
# of the series: every model velkor fits is linear in the features, and a
# feature is a count of pooled positions over their number, so each score
# is exactly a sum over positions of the weights of the features whose bias
# the convolution exceeds there. The convolutions come from the module's
# single-series routine, the same values bit for bit as the transform
# pools; the rest is vectorised R.

#' Explain a model's scores over the time points of each series
#'
#' Splits each decision score of a classifier (each prediction of a
#' regressor) exactly into a part for every time point of the series and a
#' part that belongs to none, the baseline. The contributions of a case and
#' class, added to its baseline, give `predict(model, newdata, type =
#' "decision")` (the regressor's prediction) to rounding.
#'
#' @section What the explanation is:
#' A feature is the share of its group's pooled positions where the
#' group's convolution exceeds the feature's bias, and the model adds the
#' features with weights: so each score is a sum, over the pooled positions
#' of every group, of the weights of the features whose bias the
#' convolution exceeds there, each divided by the number of positions the
#' feature pools. With `reference = "training"` each position is measured
#' against the training mean of each feature (its weight times the
#' indicator minus that mean), so that a contribution says how much the
#' series at that point moves the score away from a series with the
#' training set's average features, and the baseline is the model's
#' intercept. With `reference = "zero"` a position gets the weights of the
#' features it turns on, and the baseline holds the rest of the score: the
#' intercept less each feature's weight times its training mean. Features
#' a series pools no position of (a group whose central part a short series
#' lacks) add their part to the baseline.
#'
#' A convolution value at position `t` reads the nine points `t - 4d`, ...,
#' `t + 4d` of the series at dilation `d`. With `placement = "centre"` (the
#' default) its contribution goes to `t`, the centre tap; with `"taps"` it
#' is shared equally among the points its taps read inside the series. On
#' series whose class is a bump or a dip at a known place, the centre put
#' 62 % of the positive contributions toward the true class (63 to 78 % for
#' the ridge, 52 to 58 % for the logistic model) within a window of 40 % of
#' the series around it, and the taps 47 % (they spread a large dilation's
#' contribution over most of the series). For several channels,
#' a group convolves the sum of its channels, and its contribution is
#' shared equally among them.
#'
#' The explanation is exact, but it is not a separation of causes: whether
#' a position counts for a feature depends on the whole window its kernel
#' reads and on the feature's bias, and features of one convolution share
#' that window. Nor does it say what the score would be with a point
#' removed: the interactions through the bias thresholds are not separated.
#'
#' @param model A classifier from [minirocket_classifier()] or a regressor
#'   from [minirocket_regressor()], or one from [features_classifier()] or
#'   [features_regressor()] fitted with its `transform`.
#' @param newdata Series, in any form [predict.minirocket_classifier()]
#'   takes (gaps are filled as the model fills them).
#' @param ... Options, each named: `classes` (the classes to explain, as
#'   names or numbers among the model's classes; `NULL`, the default, for
#'   all; not for a regressor), `placement` (`"centre"`, the default, or
#'   `"taps"`), `reference` (`"training"`, the default, or `"zero"`),
#'   `n_threads` and `parallel` (as in [minirocket_transform()]: cases run
#'   in blocks, on forked processes of this session up to the thread count
#'   when there are many, or on the workers of a future plan). Any other
#'   argument is refused by name.
#' @return A data frame of class `"minirocket_explanation"`, one row per
#'   case, class (for a classifier), channel (for several channels) and time
#'   point, in that order, with columns `case` (the position of the series
#'   in `newdata`), `class` (a factor), `channel`, `time`, `value` (the
#'   series' value there, a gap filled) and `contribution`. Its attributes:
#'   `baseline`, a matrix with one row per case and one column per class
#'   explained (`"y"` for a regressor), the part of each score that belongs
#'   to no time point; `decision`, the model's scores of the cases (as
#'   `predict(type = "decision")` gives them); `predicted`, the predicted
#'   classes (a classifier); `placement`, `reference` and `lengths` (the
#'   number of points of each case).
#' @seealso [plot.minirocket_explanation()], [summary.minirocket_explanation()]
#' @examples
#' train <- cbf_data(n_per_class = 10, seed = 1)
#' model <- minirocket_classifier(train$x, train$y, num_features = 840,
#'                                seed = 1, n_threads = 1)
#' test <- cbf_data(n_per_class = 1, seed = 2)
#' ex <- minirocket_explain(model, test$x, n_threads = 1)
#' head(ex)
#' # The contributions and the baseline add up to the scores.
#' sums <- tapply(ex$contribution, list(ex$case, ex$class), sum)
#' all.equal(sums + attr(ex, "baseline"),
#'           predict(model, test$x, type = "decision", n_threads = 1),
#'           check.attributes = FALSE)
#' summary(ex)
#' plot(ex)
#' @export
minirocket_explain <- function(model, newdata, ...) {
  opts <- explain_options(...)
  regressor <- inherits(model, "minirocket_regressor")
  if (regressor) {
    check_regressor(model, "model")
  } else if (inherits(model, "minirocket_classifier")) {
    check_classifier(model, "model")
  } else {
    signal_error(gettext("model must be a classifier or a regressor fitted by velkor (minirocket_classifier(), minirocket_regressor(), or features_classifier() and features_regressor() with their transform).",
                         domain = "R-velkor"), "model")
  }
  transform <- model_transform(model, "model")
  if (missing(newdata)) {
    signal_error(gettext("newdata must be given: the series to explain.",
                         domain = "R-velkor"), "argument")
  }
  classes <- explain_classes(model, opts$classes, regressor)
  plan <- call_plan(opts$n_threads, opts$parallel)
  s <- as_series(newdata, "newdata", missing_rule(transform))
  check_compatible(transform, s, "newdata")
  s <- align_time_names(transform, s, "newdata")
  ex <- new_explainer(transform, scoring_model(model), classes,
                      opts$placement, opts$reference)
  parts <- explain_blocks(ex, s, plan)
  new_explanation(parts, s, model, classes, regressor, opts)
}

# The options of minirocket_explain(), each checked by name; an unnamed or
# unknown one is refused.
explain_options <- function(...) {
  known <- c("classes", "placement", "reference", "n_threads", "parallel")
  args <- list(...)
  given <- names(args)
  if (is.null(given)) given <- character(length(args))
  unknown <- !given %in% known
  if (any(unknown)) {
    do.call(check_dots, c(list("minirocket_explain()"), args[unknown]))
  }
  list(classes = args$classes,
       placement = check_choice(if (is.null(args$placement)) "centre"
                                else args$placement,
                                c("centre", "taps"), "placement"),
       reference = check_choice(if (is.null(args$reference)) "training"
                                else args$reference,
                                c("training", "zero"), "reference"),
       n_threads = args$n_threads, parallel = args$parallel)
}

# The columns of the model's scores to explain, as positions among its
# outputs (named): all by default; names or numbers among the classifier's
# classes.
explain_classes <- function(model, classes, regressor) {
  outputs <- if (regressor) "y" else model$levels
  if (is.null(classes)) {
    return(stats::setNames(seq_along(outputs), outputs))
  }
  ok <- !regressor && length(classes) >= 1L && !anyNA(classes) &&
    !anyDuplicated(classes) &&
    (is.character(classes) && all(classes %in% outputs) ||
       is.numeric(classes) && all(classes == trunc(classes)) &&
         all(classes >= 1 & classes <= length(outputs)))
  if (!ok) {
    signal_error(if (regressor) {
      gettext("classes is only for a classifier: a regressor has one score, its prediction.",
              domain = "R-velkor")
    } else {
      gettextf("classes must be NULL or distinct classes of the model, as names or numbers from 1 to %d: %s.",
               length(outputs), list_some(outputs), domain = "R-velkor")
    }, "argument")
  }
  at <- if (is.numeric(classes)) as.integer(classes)
        else match(classes, outputs)
  stats::setNames(at, outputs[at])
}

# What every case's explanation needs, made once per call. For each
# dilation: its groups, with their kernels, pooling, channel subsets and
# biases sorted within the group. And a table of slots, one row per slot
# and one column per class: group g has the slot first[g] for positions it
# does not pool, which weighs nothing, and first[g] + 1 + j for a pooled
# position whose convolution exceeds j of its biases, which holds the
# weights of the j features of lowest bias (those turned on), less, for
# the reference "training", the weights times the features' training
# means. A slot is divided by the positions its group pools only for a
# given length (length_prep()).
new_explainer <- function(transform, model, classes, placement, reference) {
  w <- folded_coef(model)
  coef <- w$coef[, classes, drop = FALSE]
  counts <- diff(transform$bias_offsets)
  n_groups <- length(counts)
  group <- rep.int(seq_len(n_groups), counts)
  order_f <- order(group, transform$biases, method = "radix")
  rank_f <- sequence(counts)
  first <- c(0L, cumsum(counts + 2L))[seq_len(n_groups)] + 1L
  table <- matrix(0, sum(counts + 2L), length(classes))
  at <- first[group] + 1L + rank_f
  table[at, ] <- coef[order_f, , drop = FALSE]
  # Sums within each group, one rank at a time over all groups.
  for (r in seq_len(max(1L, counts) - 1L) + 1L) {
    rows <- at[rank_f == r]
    table[rows, ] <- table[rows, , drop = FALSE] +
      table[rows - 1L, , drop = FALSE]
  }
  # Each group's weights times the training means of its features.
  held <- matrix(0, n_groups, length(classes))
  if (length(group)) {
    sums <- rowsum(coef * model$center, group, reorder = TRUE)
    held[as.integer(rownames(sums)), ] <- sums
  }
  if (reference == "training") {
    pooled <- sequence(counts + 1L, first + 1L)
    table[pooled, ] <- table[pooled, , drop = FALSE] -
      held[rep.int(seq_len(n_groups), counts + 1L), , drop = FALSE]
  }
  channels <- transform$channels
  subsets <- list(1L)
  subset_of <- rep.int(1L, n_groups)
  if (!is.null(channels)) {
    key <- vapply(channels, paste, character(1), collapse = " ")
    subset_of <- match(key, unique(key))
    subsets <- channels[!duplicated(key)]
  }
  sorted_biases <- transform$biases[order_f]
  batches <- lapply(unname(split(seq_len(n_groups), transform$dilations)),
                    function(gs) {
    # order_f keeps the groups in order, so its i-th feature is of group
    # group[i].
    sel <- group %in% gs
    biases <- unname(split(sorted_biases[sel], factor(group[sel], gs)))
    list(groups = gs, dilation = transform$dilations[gs[1L]],
         kernel_ids = transform$kernel_ids[gs],
         central = transform$padding_flags[gs] == 1L, first = first[gs],
         biases = biases, subset = subset_of[gs],
         expand = rep.int(seq_along(gs), lengths(subsets[subset_of[gs]])),
         channel = unlist(subsets[subset_of[gs]], use.names = FALSE))
  })
  list(batches = batches, table = table, first = first, counts = counts,
       order_f = order_f, dilations = transform$dilations,
       central = transform$padding_flags == 1L,
       shares = 1 / lengths(subsets[subset_of]), held = held,
       intercept = model$intercept[classes], offset = w$offset[classes],
       subsets = subsets, n_channels = model_channels(transform),
       placement = placement, reference = reference,
       score_model = model)
}

# What the cases of one length n share: the table of slots divided by the
# positions each group pools (and shared among its channels), which groups
# pool any position, and for each dilation the slot of "no feature on" at
# each position of each group (base), with keep 0 where a central group
# does not pool (its slot then stays that of "not pooled"), and the taps
# inside the series at each position.
length_prep <- function(ex, n) {
  margin <- central_margin(as.double(ex$dilations))
  has_pool <- !ex$central | has_central(n, ex$dilations)
  pooled <- ifelse(ex$central, n - 2 * margin, n)
  scale <- ifelse(has_pool, ex$shares / pooled, 0)
  table <- ex$table * rep.int(scale, ex$counts + 2L)
  t <- seq_len(n)
  batches <- lapply(ex$batches, function(batch) {
    d <- as.double(batch$dilation)
    taps <- outer(t, (-4:4) * d, `+`)
    base <- matrix(rep(batch$first + 1L, each = n), n)
    keep <- NULL
    outside <- which(!central_positions(n, d))
    if (length(outside) && any(batch$central)) {
      keep <- matrix(1L, n, length(batch$first))
      keep[outside, batch$central] <- 0L
      base <- base - 1L + keep
    }
    list(base = base, keep = keep, inside = rowSums(taps >= 1 & taps <= n))
  })
  list(n = n, table = table, has_pool = has_pool, pooled = pooled,
       batches = batches)
}

# The explanation of one case: x its values (a vector, or channels x time),
# as the model reads them, and prep what cases of its length share
# (length_prep()). Returns its contributions, a time x (channel, class)
# matrix, the columns channel-fastest; the part of its scores that no
# position holds; and its features, the same bits as the transform's.
explain_case <- function(ex, x, prep) {
  multi <- is.matrix(x)
  n <- prep$n
  n_channels <- ex$n_channels
  k <- ncol(ex$table)
  table <- prep$table
  slots <- nrow(table)
  series <- if (multi) {
    lapply(ex$subsets, function(ch) {
      sums <- channel_sums(lapply(ch, function(c) x[c, ]))
      sums[[length(sums)]]
    })
  } else {
    list(x)
  }
  total <- matrix(0, n, n_channels * k)
  hits <- vector("list", length(ex$batches))
  for (b in seq_along(ex$batches)) {
    batch <- ex$batches[[b]]
    d <- batch$dilation
    ng <- length(batch$groups)
    # At each position, the slot of the features its convolution turns on
    # (those whose bias it exceeds), or of none where the group does not
    # pool.
    slot <- exceeded_biases(series, batch$subset, batch$kernel_ids, d,
                            batch$biases)
    at <- prep$batches[[b]]
    slot <- if (is.null(at$keep)) slot + at$base
            else slot * at$keep + at$base
    hits[[b]] <- slot
    at_time <- matrix(0, n, n_channels * k)
    for (j in seq_len(k)) {
      v <- table[slot + (j - 1L) * slots]
      if (!multi) {
        at_time[, j] <- .rowSums(v, n, ng)
      } else {
        dim(v) <- c(n, ng)
        by_channel <- rowsum(t(v[, batch$expand, drop = FALSE]),
                             batch$channel, reorder = TRUE)
        cols <- (j - 1L) * n_channels + as.integer(rownames(by_channel))
        at_time[, cols] <- t(by_channel)
      }
    }
    total <- total + place_contributions(at_time, d,
                                         prep$batches[[b]]$inside,
                                         ex$placement)
  }
  list(contributions = total,
       baseline = explained_baseline(ex, prep$has_pool),
       features = case_features(ex, hits, prep$pooled, prep$has_pool))
}

# Positions (as a logical over 1..n) that a central group at dilation d
# pools.
central_positions <- function(n, d) {
  t <- seq_len(n) - 1
  t >= central_margin(d) & t < n - central_margin(d)
}

# Contributions of the convolution values at dilation d (time x columns),
# put where the explanation places them: at the centre tap, or shared
# equally among the taps that read points inside the series.
place_contributions <- function(at_time, d, inside, placement) {
  n <- nrow(at_time)
  if (placement == "centre" || n == 1L) {
    return(at_time)
  }
  share <- at_time / inside
  out <- matrix(0, n, ncol(at_time))
  t <- seq_len(n)
  for (o in (-4:4) * as.double(d)) {
    if (abs(o) >= n) next
    from <- t[t + o >= 1 & t + o <= n]
    out[from + o, ] <- out[from + o, , drop = FALSE] +
      share[from, , drop = FALSE]
  }
  out
}

# The part of the case's scores that no position holds: the model's
# intercept less (reference "training") the weighted training means of the
# groups it pools nothing of, or (reference "zero") the model's offset.
explained_baseline <- function(ex, has_pool) {
  if (ex$reference == "zero") {
    return(ex$offset)
  }
  ex$intercept - colSums(ex$held[!has_pool, , drop = FALSE])
}

# The case's features from the slots its positions fell in: a feature of
# rank r in its group counts the pooled positions whose value exceeds at
# least r biases, divided by the positions pooled, as the module divides.
case_features <- function(ex, hits, pooled, has_pool) {
  slots <- nrow(ex$table)
  tab <- tabulate(unlist(hits, use.names = FALSE), slots)
  at_least <- rev(cumsum(rev(as.double(tab))))
  counts <- ex$counts
  group <- rep.int(seq_along(counts), counts)
  rank <- sequence(counts)
  # Slots first + 1 + j hold j biases exceeded; a count of those with j >= r
  # is the tail from first + 1 + r, less the tail past the group's last.
  end <- ex$first + counts + 2L
  tail_after <- c(at_least, 0)[end[group]]
  h <- c(at_least, 0)[ex$first[group] + 1L + rank] - tail_after
  features <- numeric(length(h))
  features[ex$order_f] <- h / pooled[group]
  features[!has_pool[group]] <- 0
  features
}

# Work (points x features) of a block of cases: about half a second at
# 1.8e-8 s a unit (150 points at 9,996 features took 27 ms a case), so that
# progress moves often and a forked process's start (tens of milliseconds,
# more on a loaded machine, where its copy of the session's pages costs
# too) stays small beside its work.
explain_block_work <- 2.5e7

# Work of a call below which its blocks run in this process, about two
# seconds: 20 series of 150 points (two blocks) took 41 ms a series on two
# forks against 24 in one process, and 20 of 500 (four blocks) 49 against
# 65 on the default count (bench/results/2026-12-18-explain.md).
explain_fork_work <- 4 * explain_block_work

# Every case's explanation, block by block, where the plan runs them: a
# list of block results (explain_block()) in case order.
explain_blocks <- function(ex, s, plan) {
  n <- n_cases(s)
  lengths <- if (is.null(s$lengths)) rep.int(s$length, n) else s$lengths
  case_work <- mean(lengths) * sum(ex$counts)
  size <- max(1, floor(explain_block_work / case_work))
  blocks <- unname(split(seq_len(n), ceiling(seq_len(n) / size)))
  forks <- plan_forks(plan, length(blocks),
                      n * case_work >= explain_fork_work)
  out <- vector("list", length(blocks))
  at <- 0L
  run_blocks(blocks, take = function(rows) subset_cases(s, rows),
             work = explain_block, work_args = list(ex = ex),
             store = function(rows, value) {
               at <<- at + 1L
               out[[at]] <<- value
             },
             plan = plan, arg = "newdata", forks = forks)
  out
}

# The explanations of the cases of one block (a series set): their
# contributions (a list), baselines, and the model's scores, from their
# features.
explain_block <- function(part, ex) {
  lengths <- if (is.null(part$lengths)) part$length else part$lengths
  preps <- lapply(unique(lengths), function(n) length_prep(ex, n))
  at <- match(lengths, unique(lengths))
  cases <- lapply(seq_len(n_cases(part)), function(i) {
    explain_case(ex, case_values(part, i), preps[[at[min(i, length(at))]]])
  })
  features <- do.call(rbind, lapply(cases, `[[`, "features"))
  list(contributions = lapply(cases, `[[`, "contributions"),
       baseline = do.call(rbind, lapply(cases, `[[`, "baseline")),
       decision = linear_scores(ex$score_model, features))
}

# Case i of a series set: a vector, or a channels x time matrix.
case_values <- function(s, i) {
  if (!is.null(s$lengths)) {
    return(s$x[[i]])
  }
  if (s$channels == 1L) s$x[i, ] else matrix(s$x[i, , ], s$channels)
}

# The explanation's data frame from the block results, with its attributes.
new_explanation <- function(parts, s, model, classes, regressor, opts) {
  n <- n_cases(s)
  lengths <- if (is.null(s$lengths)) rep.int(s$length, n) else s$lengths
  n_channels <- s$channels
  k <- length(classes)
  per_case <- lengths * n_channels * k
  contributions <- unlist(lapply(parts, function(p) {
    lapply(p$contributions, as.vector)
  }), use.names = FALSE)
  values <- unlist(lapply(seq_len(n), function(i) {
    rep.int(as.vector(t(case_values(s, i))), k)
  }), use.names = FALSE)
  out <- list(case = rep.int(seq_len(n), per_case))
  if (!regressor) {
    out$class <- factor(rep.int(rep.int(seq_len(k), n),
                                rep(lengths * n_channels, each = k)),
                        seq_len(k), names(classes))
  }
  if (n_channels > 1L) {
    out$channel <- rep.int(rep.int(seq_len(n_channels), n * k),
                           rep(lengths, each = n_channels * k))
  }
  out$time <- sequence(rep(lengths, each = n_channels * k))
  out$value <- values
  out$contribution <- contributions
  names <- case_names(s)
  baseline <- do.call(rbind, lapply(parts, `[[`, "baseline"))
  decision <- do.call(rbind, lapply(parts, `[[`, "decision"))
  dimnames(baseline) <- list(names, names(classes))
  rownames(decision) <- names
  predicted <- if (!regressor) as_classes(model, decision)
  structure(out, class = c("minirocket_explanation", "data.frame"),
            row.names = c(NA_integer_, -length(contributions)),
            baseline = baseline, decision = decision, predicted = predicted,
            placement = opts$placement, reference = opts$reference,
            lengths = lengths, n_channels = n_channels)
}

# A subset is a plain data frame: its rows no longer add up to the scores
# that the attributes hold.
#' @export
`[.minirocket_explanation` <- function(x, ...) {
  out <- NextMethod()
  if (is.data.frame(out)) {
    attributes(out)[c("baseline", "decision", "predicted", "placement",
                      "reference", "lengths", "n_channels")] <- NULL
    class(out) <- "data.frame"
  }
  out
}

#' @export
print.minirocket_explanation <- function(x, ...) {
  check_explanation(x, "x")
  n <- length(attr(x, "lengths"))
  classes <- colnames(attr(x, "baseline"))
  cat(sprintf(ngettext(n, "Explanation of %d case over its time points",
                       "Explanation of %d cases over their time points",
                       domain = "R-velkor"), n), "\n", sep = "")
  if (!is.null(x$class)) {
    cat("  ", gettextf("classes: %s", list_some(classes),
                       domain = "R-velkor"), "\n", sep = "")
  }
  cat("  ", gettextf("placement \"%s\", reference \"%s\"",
                     attr(x, "placement"), attr(x, "reference"),
                     domain = "R-velkor"), "\n", sep = "")
  print(utils::head(as.data.frame(unclass_explanation(x))), ...)
  invisible(x)
}

unclass_explanation <- function(x) {
  attributes(x)[c("baseline", "decision", "predicted", "placement",
                  "reference", "lengths", "n_channels")] <- NULL
  class(x) <- "data.frame"
  x
}

# An explanation as minirocket_explain() made it, whole.
check_explanation <- function(x, arg) {
  ok <- inherits(x, "minirocket_explanation") && is.data.frame(x) &&
    is.matrix(attr(x, "baseline")) && is.matrix(attr(x, "decision")) &&
    all(c("case", "time", "value", "contribution") %in% names(x))
  if (!ok) {
    signal_error(gettextf("%s must be an explanation from minirocket_explain(), whole (a subset of its rows is a plain data frame).",
                          arg, domain = "R-velkor"), "argument")
  }
  invisible(x)
}

#' Summaries and pictures of an explanation
#'
#' `summary()` names, for each case, the time ranges whose contributions
#' weigh most (in absolute value) toward its predicted class (the class
#' explained, for a regressor its prediction): non-overlapping windows of
#' `width` points, with their summed contribution and its share of the
#' case's absolute contributions. `plot()` draws each case's series with
#' its contributions as a band of bars beneath it, above the band's zero
#' line toward the class and below it against, so that it reads in grey
#' scale too; several cases, classes and channels are small multiples, on
#' one scale of contributions.
#'
#' @param object,x An explanation from [minirocket_explain()].
#' @param width Points per window: `NULL` for a tenth of each case's length
#'   (at least 3), or a whole number.
#' @param ranges Windows named per case, at most.
#' @param cases The cases to draw, as positions in the explanation
#'   (`NULL`: the first four).
#' @param classes The classes to draw for each case, as names or numbers
#'   among those explained (`NULL`: the predicted class of each case when
#'   it was explained, else the first explained).
#' @param channels For several channels, those to draw, as numbers (`NULL`:
#'   the three with the largest contributions).
#' @param ... Not used by `summary()`; graphical parameters for `plot()`,
#'   such as `lwd` or `cex.main`.
#' @return `summary()`: a data frame of class
#'   `"summary.minirocket_explanation"` with columns `case`, `class`,
#'   `from`, `to`, `contribution` and `share`. `plot()`: invisibly, the rows
#'   drawn, as a data frame.
#' @examples
#' train <- cbf_data(n_per_class = 10, seed = 1)
#' model <- minirocket_classifier(train$x, train$y, num_features = 840,
#'                                seed = 1, n_threads = 1)
#' ex <- minirocket_explain(model, cbf_data(n_per_class = 1, seed = 2)$x,
#'                          n_threads = 1)
#' summary(ex)
#' plot(ex)
#' plot(ex, cases = 1, classes = NULL)
#' @export
summary.minirocket_explanation <- function(object, width = NULL, ranges = 3,
                                           ...) {
  check_dots("summary()", ...)
  check_explanation(object, "object")
  ranges <- check_count(ranges, "ranges", 1)
  if (!is.null(width)) width <- check_count(width, "width", 1)
  lengths <- attr(object, "lengths")
  shown <- shown_classes(object, seq_along(lengths), NULL)
  rows <- lapply(seq_len(nrow(shown)), function(r) {
    i <- shown$case[r]
    v <- case_contributions(object, i, shown$class[r])
    w <- if (is.null(width)) max(3L, ceiling(lengths[i] / 10)) else width
    top <- top_windows(v, min(w, lengths[i]), ranges)
    data.frame(case = rep.int(i, nrow(top)),
               class = rep.int(shown$class[r], nrow(top)),
               from = top$from, to = top$to,
               contribution = top$sum,
               share = abs(top$sum) / max(sum(abs(v)), .Machine$double.xmin),
               stringsAsFactors = FALSE)
  })
  out <- do.call(rbind, rows)
  structure(out, class = c("summary.minirocket_explanation", "data.frame"),
            scores = shown)
}

#' @export
print.summary.minirocket_explanation <- function(x, ...) {
  shown <- attr(x, "scores")
  rows <- unclass(x)
  pairs <- unique(data.frame(case = rows$case, class = rows$class,
                             stringsAsFactors = FALSE))
  for (r in seq_len(nrow(pairs))) {
    s <- which(shown$case == pairs$case[r] & shown$class == pairs$class[r])
    cat(gettextf("Case %d, %s: score %s (baseline %s)", pairs$case[r],
                 pairs$class[r], format(shown$score[s[1L]], digits = 4),
                 format(shown$baseline[s[1L]], digits = 4),
                 domain = "R-velkor"), "\n", sep = "")
    for (a in which(rows$case == pairs$case[r] &
                      rows$class == pairs$class[r])) {
      cat("  ", gettextf("points %d to %d: %s (%s of the contributions' weight)",
                         rows$from[a], rows$to[a],
                         format(rows$contribution[a], digits = 3),
                         sprintf("%.0f%%", 100 * rows$share[a]),
                         domain = "R-velkor"), "\n", sep = "")
    }
  }
  invisible(x)
}

# The (case, class) pairs shown: classes as given (names or numbers among
# those explained), else each case's predicted class when explained, else
# the first explained; with their scores and baselines.
shown_classes <- function(x, cases, classes) {
  baseline <- attr(x, "baseline")
  explained <- colnames(baseline)
  if (!is.null(classes)) {
    ok <- !anyNA(classes) &&
      (is.character(classes) && all(classes %in% explained) ||
         is.numeric(classes) && all(classes %in% seq_along(explained)))
    if (!ok) {
      signal_error(gettextf("classes must be NULL or classes of the explanation, as names or numbers from 1 to %d: %s.",
                            length(explained), list_some(explained),
                            domain = "R-velkor"), "argument")
    }
    if (is.numeric(classes)) classes <- explained[classes]
    pairs <- expand.grid(class = classes, case = cases,
                         stringsAsFactors = FALSE)[c("case", "class")]
  } else {
    predicted <- attr(x, "predicted")
    chosen <- if (is.null(predicted)) rep(explained[1L], length(cases))
              else as.character(predicted)[cases]
    chosen[!chosen %in% explained] <- explained[1L]
    pairs <- data.frame(case = cases, class = chosen,
                        stringsAsFactors = FALSE)
  }
  at <- cbind(pairs$case, match(pairs$class, explained))
  pairs$baseline <- baseline[at]
  pairs$score <- attr(x, "decision")[cbind(pairs$case,
                                           match(pairs$class,
                                                 colnames(attr(x, "decision"))))]
  pairs
}

# The contributions of case i toward class, summed over channels, by time.
case_contributions <- function(x, i, class, channel = NULL) {
  rows <- x$case == i
  if (!is.null(x$class)) rows <- rows & x$class == class
  if (!is.null(channel)) rows <- rows & x$channel == channel
  v <- x$contribution[rows]
  t <- x$time[rows]
  as.vector(rowsum(v, t, reorder = TRUE))
}

# At most `ranges` non-overlapping windows of `width` points of v, largest
# absolute sum first.
top_windows <- function(v, width, ranges) {
  sums <- diff(c(0, cumsum(v)), lag = width)
  starts <- integer()
  free <- rep(TRUE, length(sums))
  while (length(starts) < ranges && any(free)) {
    best <- which(free)[which.max(abs(sums[free]))]
    starts <- c(starts, best)
    free[abs(seq_along(sums) - best) < width] <- FALSE
  }
  data.frame(from = starts, to = starts + width - 1L, sum = sums[starts])
}

#' @rdname summary.minirocket_explanation
#' @export
plot.minirocket_explanation <- function(x, cases = NULL, classes = NULL,
                                        channels = NULL, ...) {
  check_explanation(x, "x")
  check_graphical(...)
  n <- length(attr(x, "lengths"))
  if (is.null(cases)) cases <- seq_len(min(4L, n))
  if (!is.numeric(cases) || !length(cases) || anyNA(cases) ||
      any(cases != trunc(cases)) || any(cases < 1 | cases > n)) {
    signal_error(gettextf("cases must be NULL or case numbers from 1 to %d.", n,
                          domain = "R-velkor"), "argument")
  }
  pairs <- shown_classes(x, as.integer(cases), classes)
  n_channels <- attr(x, "n_channels")
  channels <- drawn_channels(x, pairs, channels, n_channels)
  panels <- merge(pairs, data.frame(channel = channels), by = NULL)
  panels <- panels[order(match(panels$case, cases), panels$class,
                         match(panels$channel, channels)), ]
  drawn <- lapply(seq_len(nrow(panels)), function(p) {
    rows <- x$case == panels$case[p] &
      (if (is.null(x$class)) TRUE else x$class == panels$class[p]) &
      (if (is.null(x$channel)) TRUE else x$channel == panels$channel[p])
    unclass_explanation(x)[rows, , drop = FALSE]
  })
  top <- max(abs(unlist(lapply(drawn, `[[`, "contribution"))),
             .Machine$double.xmin)
  old <- graphics::par(
    mfrow = if (length(channels) > 1L) c(nrow(pairs), length(channels))
            else grDevices::n2mfrow(nrow(panels)),
    mar = c(3, 3, 2, 1), mgp = c(1.8, 0.6, 0))
  on.exit(graphics::par(old))
  for (p in seq_len(nrow(panels))) {
    title <- gettextf("case %d: %s", panels$case[p], panels$class[p],
                      domain = "R-velkor")
    if (n_channels > 1L) {
      title <- paste0(title, ", ", gettextf("channel %d", panels$channel[p],
                                            domain = "R-velkor"))
    }
    plot_contribution_panel(drawn[[p]], top, title, ...)
  }
  invisible(do.call(rbind, drawn))
}

# The channels drawn: as given, or the three (at most) whose contributions
# to the drawn pairs weigh most.
drawn_channels <- function(x, pairs, channels, n_channels) {
  if (n_channels == 1L) {
    return(1L)
  }
  if (!is.null(channels)) {
    if (!is.numeric(channels) || !length(channels) || anyNA(channels) ||
        any(channels != trunc(channels)) ||
        any(channels < 1 | channels > n_channels)) {
      signal_error(gettextf("channels must be NULL or channel numbers from 1 to %d.",
                            n_channels, domain = "R-velkor"), "argument")
    }
    return(as.integer(channels))
  }
  rows <- x$case %in% pairs$case
  weight <- rowsum(abs(x$contribution[rows]), x$channel[rows],
                   reorder = TRUE)
  sort(as.integer(rownames(weight))[utils::head(order(-weight[, 1L]), 3L)])
}

# One panel: the series, and beneath it a band of bars, the contributions
# (up toward the class, down against), on the scale `top` shared by all
# panels. Dark bars for, light ones against, so that grey scale keeps them
# apart too.
plot_contribution_panel <- function(rows, top, title, lwd = 1.5,
                                    col = c("#B2182B", "#92C5DE"), ...) {
  value <- rows$value
  time <- rows$time
  span <- diff(range(value))
  if (span == 0) span <- 1
  band <- 0.45 * span
  zero <- min(value) - 0.6 * span
  graphics::plot(range(time), c(zero - band, max(value)), type = "n",
                 xlab = gettext("time", domain = "R-velkor"), ylab = "",
                 main = title, yaxt = "n", ...)
  ticks <- pretty(range(value), n = 3)
  graphics::axis(2, at = ticks[ticks >= min(value) & ticks <= max(value)])
  graphics::mtext(gettext("value", domain = "R-velkor"), side = 2,
                  line = 1.8, at = mean(range(value)), cex = 0.8)
  graphics::mtext(gettext("contribution", domain = "R-velkor"), side = 2,
                  line = 1.8, at = zero, cex = 0.7)
  height <- rows$contribution / top * band
  graphics::rect(time - 0.5, zero, time + 0.5, zero + height,
                 col = ifelse(height >= 0, col[1L], col[2L]), border = NA)
  graphics::abline(h = zero, col = "grey40", lwd = 0.5)
  graphics::lines(time, value, lwd = lwd)
}
