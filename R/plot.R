# Layer: the API. Pictures of how a fitted model was chosen, in base
# graphics: they read only the fitted object, so a model of any input form
# (several channels, several lengths) draws the same way.

#' Plot a fitted MiniRocket model
#'
#' Draws how the model was chosen, or how well it fits, with base graphics.
#' Under the title, one line repeats what `print()` says of the model. Both
#' kinds of model take the same `which`:
#' * `"penalty"`, for a ridge model: the leave-one-out squared error of each
#'   candidate penalty (`alphas`, on a log scale), the chosen penalty
#'   marked. The default of a ridge classifier.
#' * `"epochs"`, for a model trained by minibatches (the logistic
#'   classifier, a streamed regressor): the loss by epoch, on the held-back
#'   series (the loss that chooses the step size and the weights kept) and
#'   on the training series (the mean over each epoch's minibatches, at the
#'   weights each minibatch met), with the epoch whose weights are kept
#'   marked; the curves end where training stopped. A model fitted before
#'   the training loss was recorded draws the held-back loss alone. The
#'   default of a logistic classifier.
#' * `"fitted"`: for a regressor, the fitted value of each training series
#'   against its observed value, beside the line on which they agree (its
#'   default); for a classifier, the training series by true and fitted
#'   class, each cell with its count.
#'
#' @param x A classifier from [minirocket_classifier()] or
#'   [features_classifier()], or a regressor from [minirocket_regressor()]
#'   or [features_regressor()].
#' @param which `NULL` for the model's default, or `"penalty"`, `"epochs"`
#'   or `"fitted"`, as listed above.
#' @param ... Graphical parameters passed to [plot.default()], such as
#'   `main`, `col` or `log`; any other argument is refused by name.
#' @return Invisibly, the data drawn: a data frame with columns `alpha`,
#'   `loo_error` and `chosen` (penalty plots), `epoch`, `held_back`,
#'   `training` and `kept` (epochs), `observed` and `fitted` (a regressor's
#'   fitted values), or `observed`, `fitted` and `series` (a classifier's).
#' @examples
#' train <- cbf_data(n_per_class = 10, seed = 1)
#' model <- minirocket_classifier(train$x, train$y, num_features = 840,
#'                                seed = 1, n_threads = 1)
#' plot(model)
#' plot(model, which = "fitted")
#'
#' logistic <- minirocket_classifier(train$x, train$y, num_features = 840,
#'                                   seed = 1, n_threads = 1,
#'                                   method = "logistic")
#' plot(logistic)
#'
#' # The position of the event in each series, predicted from the series.
#' start <- apply(train$x > 3, 1, function(up) which(up)[1])
#' ok <- !is.na(start)
#' fit <- minirocket_regressor(train$x[ok, ], start[ok], num_features = 840,
#'                             seed = 1, n_threads = 1)
#' plot(fit)
#' plot(fit, which = "penalty")
#' @export
plot.minirocket_classifier <- function(x, which = NULL, ...) {
  check_classifier(x, arg = "x")
  plot_model(x, which, if (x$method == "ridge") "penalty" else "epochs",
             ...)
}

#' @rdname plot.minirocket_classifier
#' @export
plot.minirocket_regressor <- function(x, which = NULL, ...) {
  check_regressor(x, arg = "x")
  plot_model(x, which, "fitted", ...)
}

#' @rdname summary.minirocket
#' @param main A title, or `NULL` for one that says what is drawn.
#' @export
plot.minirocket <- function(x, main = NULL, ...) {
  check_minirocket(x, "x")
  check_graphical(...)
  drawn <- features_by_dilation(x)
  counts <- t(as.matrix(drawn[c("whole", "central")]))
  colnames(counts) <- drawn$dilation
  plot_bars(counts, ...)
  print_line(x, main, gettext("features by dilation", domain = "R-velkor"))
  invisible(drawn)
}

plot_bars <- function(counts,
                      xlab = gettext("dilation", domain = "R-velkor"),
                      ylab = gettext("features", domain = "R-velkor"),
                      col = c("grey60", "steelblue"), ...) {
  graphics::barplot(counts, col = col, border = NA, xlab = xlab,
                    ylab = ylab, main = "", ...)
  graphics::legend("topright",
                   c(gettext("whole convolution", domain = "R-velkor"),
                     gettext("central part", domain = "R-velkor")),
                   fill = col, border = NA, bty = "n")
}

# One plot of a model: which (or the model's default), refused when the
# model has nothing of that kind to draw, and with the graphical parameters
# checked by name first, since plot.default() would only warn of each.
plot_model <- function(model, which, default, ...) {
  check_graphical(...)
  which <- if (is.null(which)) default
           else check_choice(which, c("penalty", "epochs", "fitted"), "which")
  trained <- if (model$method == "ridge") "penalty" else "epochs"
  if (which != "fitted" && which != trained) {
    signal_error(if (trained == "penalty") {
      gettextf("which = \"%s\" is not available for this model: it was fitted by ridge, with no epochs. Use which = \"penalty\" or \"fitted\".",
               which, domain = "R-velkor")
    } else {
      gettextf("which = \"%s\" is not available for this model: it was trained by minibatches, with no penalty to choose. Use which = \"epochs\" or \"fitted\".",
               which, domain = "R-velkor")
    }, "argument")
  }
  switch(which,
         penalty = plot_penalty(model, ...),
         epochs = plot_epochs(model, ...),
         fitted = if (inherits(model, "minirocket_classifier")) {
           plot_classes(model, ...)
         } else {
           plot_fitted(model, ...)
         })
}

# Arguments of plot.default() and the graphical parameters of par(), the
# only ones the plots pass on.
graphical_args <- c(
  "type", "xlim", "ylim", "log", "main", "sub", "xlab", "ylab", "ann", "axes",
  "frame.plot", "panel.first", "panel.last", "asp", "xgap.axis", "ygap.axis",
  "adj", "ask", "bg", "bty", "cex", "cex.axis", "cex.lab", "cex.main",
  "cex.sub", "cin", "col", "col.axis", "col.lab", "col.main", "col.sub",
  "cra", "crt", "csi", "cxy", "din", "err", "family", "fg", "fig", "fin",
  "font", "font.axis", "font.lab", "font.main", "font.sub", "lab", "las",
  "lend", "lheight", "ljoin", "lmitre", "lty", "lwd", "mai", "mar", "mex",
  "mfcol", "mfg", "mfrow", "mgp", "mkh", "new", "oma", "omd", "omi", "page",
  "pch", "pin", "plt", "ps", "pty", "smo", "srt", "tck", "tcl", "usr",
  "xaxp", "xaxs", "xaxt", "xlog", "xpd", "yaxp", "yaxs", "yaxt", "ylbias",
  "ylog")

check_graphical <- function(...) {
  given <- names(list(...))
  if (is.null(given)) given <- character(...length())
  unknown <- given[!given %in% graphical_args]
  if (length(unknown)) {
    shown <- ifelse(nzchar(unknown), unknown,
                    gettext("an unnamed argument", domain = "R-velkor"))
    signal_error(gettextf("plot() does not take %s: give graphical parameters by name (main, col, log, ...).",
                          paste(unique(shown), collapse = ", "),
                          domain = "R-velkor"),
                 "argument")
  }
  invisible()
}

plot_penalty <- function(model, main = NULL,
                         xlab = gettext("penalty (alpha)", domain = "R-velkor"),
                         ylab = gettext("leave-one-out squared error",
                                        domain = "R-velkor"),
                         log = "x",
                         col = "grey30", ...) {
  chosen <- model$alphas == model$alpha
  drawn <- data.frame(alpha = model$alphas, loo_error = model$loo_error,
                      chosen = chosen)
  graphics::plot(drawn$alpha, drawn$loo_error, type = "b", pch = 20,
                 col = col, log = log, main = "", xlab = xlab, ylab = ylab, ...)
  graphics::points(drawn$alpha[chosen], drawn$loo_error[chosen], pch = 21,
                   cex = 2, lwd = 2, col = "firebrick")
  graphics::legend("topleft", gettextf("chosen: %s",
                                       format(model$alpha, digits = 3),
                                       domain = "R-velkor"),
                   pch = 21, pt.cex = 2, pt.lwd = 2, col = "firebrick",
                   bty = "n")
  print_line(model, main, gettext("error by penalty", domain = "R-velkor"))
  invisible(drawn)
}

plot_epochs <- function(model, main = NULL,
                        xlab = gettext("epoch", domain = "R-velkor"),
                        ylab = NULL,
                        col = c("firebrick", "grey30"), ...) {
  if (is.null(ylab)) {
    ylab <- if (inherits(model, "minirocket_classifier")) {
      gettext("cross-entropy loss", domain = "R-velkor")
    } else {
      gettext("squared loss (y standardised)", domain = "R-velkor")
    }
  }
  epochs <- seq_along(model$valid_loss)
  training <- if (length(model$train_loss) == length(epochs)) {
    model$train_loss
  } else {
    rep(NA_real_, length(epochs))
  }
  drawn <- data.frame(epoch = epochs, held_back = model$valid_loss,
                      training = training,
                      kept = epochs == model$best_epoch)
  held <- if (model$n_valid > 0L) {
    sprintf(ngettext(model$n_valid, "held back (%d series)",
                     "held back (%d series)", domain = "R-velkor"),
            model$n_valid)
  } else {
    gettext("training series (none held back)", domain = "R-velkor")
  }
  graphics::plot(range(epochs), range(c(drawn$held_back, drawn$training),
                                      na.rm = TRUE),
                 type = "n", main = "", xlab = xlab, ylab = ylab, ...)
  graphics::lines(epochs, drawn$held_back, type = "b", pch = 20,
                  col = col[1L])
  shown <- !all(is.na(training))
  if (shown) {
    graphics::lines(epochs, training, type = "b", pch = 20, col = col[2L],
                    lty = 2)
  }
  graphics::abline(v = model$best_epoch, lty = 3, col = "grey50")
  graphics::points(model$best_epoch, drawn$held_back[drawn$kept], pch = 21,
                   cex = 2, lwd = 2, col = col[1L])
  graphics::legend("topright",
                   c(held,
                     if (shown) {
                       gettext("training (minibatch mean)",
                               domain = "R-velkor")
                     },
                     gettextf("weights kept (epoch %d)", model$best_epoch,
                              domain = "R-velkor")),
                   col = c(col[1L], if (shown) col[2L], col[1L]),
                   lty = c(1, if (shown) 2, NA), pch = c(20, if (shown) 20, 21),
                   pt.cex = c(1, if (shown) 1, 2), bty = "n")
  print_line(model, main, gettext("loss by epoch", domain = "R-velkor"))
  invisible(drawn)
}

plot_fitted <- function(model, main = NULL,
                        xlab = gettext("observed", domain = "R-velkor"),
                        ylab = gettext("fitted", domain = "R-velkor"),
                        col = "grey30",
                        ...) {
  drawn <- data.frame(observed = model$y, fitted = model$fitted)
  lim <- range(drawn)
  graphics::plot(drawn$observed, drawn$fitted, xlim = lim, ylim = lim,
                 pch = 20, col = col, main = "", xlab = xlab, ylab = ylab, ...)
  graphics::abline(0, 1, lty = 2, col = "firebrick")
  print_line(model, main, gettext("fitted against observed",
                                  domain = "R-velkor"))
  invisible(drawn)
}

# A classifier's training series by true and fitted class, each cell
# shaded by its share of its true class and labelled with its count.
plot_classes <- function(model, main = NULL,
                         xlab = gettext("fitted class", domain = "R-velkor"),
                         ylab = gettext("true class", domain = "R-velkor"),
                         col = "steelblue", ...) {
  counts <- table(observed = model$y, fitted = model$fitted)
  drawn <- as.data.frame(counts, responseName = "series",
                         stringsAsFactors = FALSE)
  k <- nrow(counts)
  share <- counts / pmax(rowSums(counts), 1)
  graphics::plot(c(0.5, k + 0.5), c(0.5, k + 0.5), type = "n", axes = FALSE,
                 main = "", xlab = xlab, ylab = ylab, ...)
  shade <- grDevices::colorRampPalette(c("white", col))(101)
  for (i in seq_len(k)) {
    for (j in seq_len(k)) {
      # The first class on top, as a table reads.
      top <- k - i + 1
      graphics::rect(j - 0.5, top - 0.5, j + 0.5, top + 0.5,
                     col = shade[round(100 * share[i, j]) + 1L],
                     border = "grey80")
      graphics::text(j, top, counts[i, j])
    }
  }
  graphics::axis(1, seq_len(k), colnames(counts), tick = FALSE)
  graphics::axis(2, rev(seq_len(k)), rownames(counts), tick = FALSE,
                 las = 1)
  print_line(model, main, gettext("training series by class",
                                  domain = "R-velkor"))
  invisible(drawn)
}

# What print() says of the model, under the title: its first line (the
# kind of model) heads the title unless the caller gave one, and the others
# follow in one line, or in two when one would have to shrink below a
# readable size.
print_line <- function(model, main, topic) {
  said <- trimws(utils::capture.output(print(model)))
  said <- said[nzchar(said)]
  text <- paste(said[-1L], collapse = "; ")
  room <- graphics::par("pin")[1L]
  wide <- function(t) graphics::strwidth(t, units = "inches", cex = 1)
  cex <- min(0.8, room / wide(text))
  if (cex >= 0.65) {
    graphics::mtext(text, side = 3, line = 0.4, cex = cex)
    top <- 1.6
  } else {
    parts <- said[-1L]
    # The split that makes the longer of the two lines shortest.
    widths <- vapply(seq_len(length(parts) - 1L), function(k) {
      max(wide(paste(parts[seq_len(k)], collapse = "; ")),
          wide(paste(parts[-seq_len(k)], collapse = "; ")))
    }, numeric(1))
    k <- which.min(widths)
    cex <- min(0.8, room / min(widths))
    graphics::mtext(paste(parts[seq_len(k)], collapse = "; "), side = 3,
                    line = 1.1, cex = cex)
    graphics::mtext(paste(parts[-seq_len(k)], collapse = "; "), side = 3,
                    line = 0.2, cex = cex)
    top <- 2.1
  }
  if (is.null(main)) {
    main <- paste0(said[1L], ": ", topic)
  }
  cex_main <- min(graphics::par("cex.main"),
                  room / graphics::strwidth(main, units = "inches",
                                            cex = 1, font = 2))
  graphics::title(main = main, line = top, cex.main = cex_main)
}
