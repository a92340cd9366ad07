# velkor demo: train a MiniRocket classifier, classify a test set, report the
# accuracy and the timings, and draw a figure.
#
# Usage (from the repository root; `make demo` runs the first form):
#   Rscript tools/demo.R                     # Cylinder-Bell-Funnel data
#   Rscript tools/demo.R DIR                 # UCR or UEA data set folder, e.g.
#                                            #   ../shared/data/ucr/GunPoint
#                                            #   ../shared/data/uea/BasicMotions
#   Rscript tools/demo.R DIR/Name_TRAIN.tsv  # the _TEST file beside it is used
#   Rscript tools/demo.R DIR/Name_TRAIN.ts   # a .ts file (several channels,
#                                            #   variable lengths) likewise
#   Rscript tools/demo.R ... --out=FILE.png  # where to write the figure
#
# Threads: the environment variable VELKOR_NUM_THREADS, or 2.
# The figure goes to velkor-demo.png in the working directory by default.

main <- function(args) {
  out <- "velkor-demo.png"
  is_out <- startsWith(args, "--out=")
  if (any(is_out)) out <- sub("^--out=", "", utils::tail(args[is_out], 1L))
  args <- args[!is_out]
  if (length(args) > 1L) {
    stop("Uso: Rscript tools/demo.R [DIR | ARCHIVO_TRAIN] [--out=FIGURA.png].",
         call. = FALSE)
  }

  check_velkor()
  n_threads <- demo_threads()
  data <- if (length(args)) file_pair(args[1L]) else cbf_pair()
  cat(sprintf("Data: %s\n", data$name))
  cat(sprintf("  train: %d series, test: %d series, %s, %d classes\n",
              n_of(data$train$x), n_of(data$test$x), shape_of(data$train$x),
              nlevels(data$train$y)))
  cat(sprintf("  threads: %d\n", n_threads))

  t_fit <- elapsed(model <- velkor::minirocket_classifier(
    data$train$x, data$train$y, seed = 1, n_threads = n_threads))
  t_transform <- elapsed(features <- velkor::minirocket_transform(
    model$transform, data$test$x, n_threads = n_threads))
  t_predict <- elapsed(pred <- stats::predict(model, data$test$x,
                                              n_threads = n_threads))

  truth <- factor(as.character(data$test$y), levels = levels(pred))
  accuracy <- mean(pred == truth)
  cat("\n")
  print(model)
  cat(sprintf("\nTest accuracy: %.4f (%d of %d)\n", accuracy,
              sum(pred == truth), length(truth)))
  times <- c(t_fit, t_transform, t_predict)
  names(times) <- c(
    "fit (transform fit, train features, ridge)",
    sprintf("transform of the test set (%d x %d features)", nrow(features),
            ncol(features)),
    "predict on the test set (transform + ridge)")
  cat("Times (seconds, elapsed):\n")
  cat(sprintf("  %-50s %7.3f\n", names(times), times), sep = "")
  confusion <- table(true = truth, predicted = pred)
  cat("\nConfusion matrix (rows: true class, columns: predicted):\n")
  print(confusion)

  draw_figure(out, data, confusion, accuracy)
  cat(sprintf("\nFigure written to %s\n", normalizePath(out)))
}

check_velkor <- function() {
  if (!requireNamespace("velkor", quietly = TRUE)) {
    stop("velkor is not installed: run 'make demo' from the root of the ",
         "repository.", call. = FALSE)
  }
  needed <- c("minirocket_classifier", "minirocket_transform", "cbf_data",
              "ucr_read", "ts_read")
  missing <- needed[!needed %in% getNamespaceExports("velkor")]
  if (length(missing)) {
    stop("The installed version of velkor does not export ",
         paste0(missing, "()", collapse = ", "),
         ": install a version that includes the classifier.",
         call. = FALSE)
  }
}

demo_threads <- function() {
  env <- Sys.getenv("VELKOR_NUM_THREADS")
  if (!nzchar(env)) return(2L)
  n <- suppressWarnings(as.numeric(env))
  if (is.na(n) || n < 0 || n != round(n)) {
    stop("VELKOR_NUM_THREADS must be a whole number of at least 0.",
         call. = FALSE)
  }
  as.integer(n)
}

elapsed <- function(expr) {
  unname(system.time(expr, gcFirst = TRUE)[["elapsed"]])
}

cbf_pair <- function() {
  list(name = "Cylinder-Bell-Funnel (synthetic), 10 per class to train, 300 per class to test",
       train = velkor::cbf_data(n_per_class = 10, seed = 1),
       test = velkor::cbf_data(n_per_class = 300, seed = 2))
}

# A folder Name/ holds Name_TRAIN.<ext> and Name_TEST.<ext>; a _TRAIN file
# finds its _TEST file beside it. A .ts file is read by ts_read(), any other
# by ucr_read().
file_pair <- function(path) {
  if (dir.exists(path)) {
    train <- list.files(path, pattern = "_TRAIN(\\.[a-z]+)?$",
                        full.names = TRUE)
    if (length(train) != 1L) {
      stop(sprintf("The folder '%s' must hold one *_TRAIN file.", path),
           call. = FALSE)
    }
  } else if (grepl("_TRAIN(\\.[a-z]+)?$", path)) {
    train <- path
  } else {
    stop(sprintf(paste0("'%s' is neither a folder of a UCR or UEA data set ",
                        "nor a *_TRAIN file."), path), call. = FALSE)
  }
  test <- sub("_TRAIN(\\.[a-z]+)?$", "_TEST\\1", train)
  name <- sub("_TRAIN(\\.[a-z]+)?$", "", basename(train))
  ts <- grepl("\\.ts$", train)
  read <- if (ts) velkor::ts_read else velkor::ucr_read
  list(name = if (ts) sprintf("%s (.ts)", name) else sprintf("UCR %s", name),
       train = read(train), test = read(test))
}

# The readers return a matrix, a case x channel x time array, or a list of
# vectors or of channel x time matrices (variable lengths).
n_of <- function(x) if (is.list(x)) length(x) else dim(x)[1L]

shape_of <- function(x) {
  channels <- if (is.list(x)) {
    if (is.matrix(x[[1L]])) nrow(x[[1L]]) else 1L
  } else if (length(dim(x)) == 3L) {
    dim(x)[2L]
  } else {
    1L
  }
  len <- if (is.list(x)) {
    range(vapply(x, function(case) {
      if (is.matrix(case)) ncol(case) else length(case)
    }, 1L))
  } else {
    utils::tail(dim(x), 1L)
  }
  len <- if (length(len) == 2L && len[1L] != len[2L]) {
    sprintf("lengths %d to %d", len[1L], len[2L])
  } else {
    sprintf("length %d", len[1L])
  }
  if (channels > 1L) sprintf("%d channels, %s", channels, len) else len
}

# The first channel of each of the given cases, as a matrix with one column
# per case (shorter cases padded with NA), ready for matplot().
first_channel <- function(x, rows) {
  series <- if (is.list(x)) {
    lapply(x[rows], function(case) if (is.matrix(case)) case[1L, ] else case)
  } else if (length(dim(x)) == 3L) {
    lapply(rows, function(i) x[i, 1L, ])
  } else {
    lapply(rows, function(i) x[i, ])
  }
  len <- max(lengths(series))
  vapply(series, function(s) c(s, rep(NA_real_, len - length(s))),
         numeric(len))
}

open_png <- function(path, width, height) {
  ok <- tryCatch({
    grDevices::png(path, width = width, height = height, res = 110)
    TRUE
  }, error = function(e) FALSE, warning = function(w) FALSE)
  # Without X11 the default device may be unusable; cairo needs no display.
  if (!ok) {
    grDevices::png(path, width = width, height = height, res = 110,
                   type = "cairo")
  }
}

draw_figure <- function(path, data, confusion, accuracy) {
  classes <- levels(data$train$y)
  shown <- utils::head(classes, 6L)
  k <- length(shown)
  open_png(path, width = 1400, height = 700)
  on.exit(grDevices::dev.off())
  graphics::layout(cbind(seq_len(k), k + 1L), widths = c(1, 1))
  palette <- grDevices::hcl.colors(max(3L, k), "Dark 3")

  graphics::par(mar = c(1.5, 4, 1.6, 1), oma = c(2, 0, 2.5, 0))
  x <- data$train$x
  limits <- range(first_channel(x, seq_len(n_of(x))), na.rm = TRUE)
  channel <- if (grepl("channels", shape_of(x))) ", channel 1" else ""
  for (i in seq_len(k)) {
    rows <- utils::head(which(data$train$y == shown[i]), 3L)
    graphics::matplot(first_channel(x, rows), type = "l", lty = 1, lwd = 1.2,
                      col = palette[i], ylab = "", xlab = "", las = 1,
                      ylim = limits)
    graphics::mtext(sprintf("class %s: %d training series%s", shown[i],
                            length(rows), channel),
                    side = 3, adj = 0, line = 0.2, cex = 0.8)
  }
  if (length(classes) > k) {
    graphics::mtext(sprintf("(%d more classes not shown)",
                            length(classes) - k), side = 1, line = 0.8,
                    outer = TRUE, adj = 0.02, cex = 0.8)
  }
  draw_confusion(confusion, accuracy)
  graphics::mtext(sprintf("velkor MiniRocket: %s", data$name), outer = TRUE,
                  side = 3, line = 0.8, cex = 0.95, font = 2)
}

draw_confusion <- function(confusion, accuracy) {
  m <- unclass(confusion)
  n <- nrow(m)
  share <- m / pmax(1, rowSums(m))
  graphics::par(mar = c(4.5, 5, 3, 2))
  # image() puts its first index on x: transpose and flip so that true
  # classes run down the rows as in the printed table.
  graphics::image(seq_len(n), seq_len(n), t(share[n:1, , drop = FALSE]),
                  col = grDevices::hcl.colors(50, "Blues 3", rev = TRUE),
                  zlim = c(0, 1), axes = FALSE, xlab = "predicted class",
                  ylab = "true class")
  graphics::axis(1, at = seq_len(n), labels = colnames(m), tick = FALSE,
                 cex.axis = 1)
  graphics::axis(2, at = seq_len(n), labels = rev(rownames(m)), tick = FALSE,
                 las = 1, cex.axis = 1)
  graphics::text(rep(seq_len(n), each = n), rep(n:1, n), labels = m,
                 col = ifelse(share > 0.6, "white", "black"),
                 cex = if (n > 8) 0.6 else 1)
  graphics::box()
  graphics::title(sprintf("Test confusion matrix, accuracy %.1f%%",
                          100 * accuracy), cex.main = 1)
}

main(commandArgs(trailingOnly = TRUE))
