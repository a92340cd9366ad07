# Layer: the API. Pictures of how a fitted model was chosen, in base
# graphics: they read only the fitted object, so a model of any input form
# (several channels, several lengths) draws the same way.

#' Plot a fitted MiniRocket model
#'
#' Draws how the model was chosen, or how well it fits, with base graphics.
#' Under the title, one line repeats what `print()` says of the model.
#' * A ridge classifier: the leave-one-out squared error of each candidate
#'   penalty (`alphas`, on a log scale), the chosen penalty marked.
#' * A logistic classifier: the loss by epoch, on the held-back series (the
#'   loss that chooses the step size and the weights kept) and on the
#'   training series (the mean over each epoch's minibatches, at the weights
#'   each minibatch met), with the epoch whose weights are kept marked; the
#'   curves end where training stopped. A model fitted before the training
#'   loss was recorded draws the held-back loss alone.
#' * A regressor: the fitted value of each training series against its
#'   observed value, beside the line on which they agree (`which =
#'   "fitted"`), or its leave-one-out error by penalty as for the ridge
#'   classifier (`which = "penalty"`).
#'
#' @param x A classifier from [minirocket_classifier()] or
#'   [features_classifier()], or a regressor from [minirocket_regressor()]
#'   or [features_regressor()].
#' @param which For the regressor, `"fitted"` or `"penalty"`.
#' @param ... Graphical parameters passed to [plot.default()], such as
#'   `main`, `col` or `log`.
#' @return Invisibly, the data drawn: a data frame with columns `alpha`,
#'   `loo_error` and `chosen` (penalty plots), `epoch`, `held_back`,
#'   `training` and `kept` (logistic), or `observed` and `fitted` (fitted
#'   values).
#' @examples
#' train <- cbf_data(n_per_class = 10, seed = 1)
#' model <- minirocket_classifier(train$x, train$y, num_features = 840,
#'                                seed = 1, n_threads = 1)
#' plot(model)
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
#' @export
plot.minirocket_classifier <- function(x, ...) {
  check_classifier(x, arg = "x")
  if (x$method == "ridge") plot_penalty(x, ...) else plot_epochs(x, ...)
}

#' @rdname plot.minirocket_classifier
#' @export
plot.minirocket_regressor <- function(x, which = c("fitted", "penalty"),
                                      ...) {
  check_regressor(x, arg = "x")
  which <- check_choice(which, c("fitted", "penalty"), "which")
  if (which == "penalty" && x$method != "ridge") {
    stopf(gettext("which = \"penalty\" is only available for the ridge regressor: this one was trained by minibatches, with no penalty to choose.",
                  domain = "R-velkor"), "argument")
  }
  if (which == "penalty") plot_penalty(x, ...) else plot_fitted(x, ...)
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
                        ylab = gettext("cross-entropy loss",
                                       domain = "R-velkor"),
                        col = c("firebrick", "grey30"), ...) {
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
