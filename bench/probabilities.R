# Class probabilities of the ridge (its softmax over one temperature fitted
# on the leave-one-out scores) and of the logistic model, on the held-out
# test split of every set of an archive folder. Run by hand, never by the
# tests or CI:
#
#   Rscript bench/probabilities.R <folder> [threads] [output prefix]
#
# Each set: minirocket_classifier(x, y, seed = 1) with method = "ridge" and
# with method = "logistic" (gaps interpolated where the set has any), and
# their test probabilities. Per model: accuracy, log loss (the mean of
# -log p of the true class, p clipped at 1e-15), expected calibration error
# (ECE: the top class's probability against its accuracy over 15 equal bins
# of that probability, weighted by the bins' series) and the Brier score.
# For the ridge also three variants fitted on the same leave-one-out
# scores, to show what the chosen one is worth: the raw scores' softmax
# (temperature 1); a temperature fitted on targets softened by a whole
# series, as in Platt's scaling ((n_c + 1) / (n_c + 2) on the class, where
# the model takes (n_c + 1/2) / (n_c + 1)); and a temperature with
# per-class offsets (whose most probable class may then differ from the
# predicted one: their share of test series is reported). SETS=A,B limits
# the run to some sets.
#
# Writes <prefix>.csv (default bench/results/probabilities) with one row per
# set and prints a summary.

suppressPackageStartupMessages(library(velkor))
args <- commandArgs(trailingOnly = TRUE)
if (!length(args)) {
  stop("usage: Rscript bench/probabilities.R <folder> [threads] [prefix]")
}
folder <- normalizePath(args[1], mustWork = TRUE)
threads <- if (length(args) > 1 && args[2] != "default") as.integer(args[2])
prefix <- if (length(args) > 2) args[3] else "bench/results/probabilities"
sets <- sort(basename(list.dirs(folder, recursive = FALSE)))
only <- Sys.getenv("SETS")
if (nzchar(only)) sets <- intersect(sets, strsplit(only, ",")[[1]])

read_split <- function(name, split) {
  base <- file.path(folder, name, paste0(name, "_", split))
  if (file.exists(paste0(base, ".ts"))) ts_read(paste0(base, ".ts"))
  else if (file.exists(paste0(base, ".tsv"))) ucr_read(paste0(base, ".tsv"))
}

log_loss <- function(p, y) {
  -mean(log(pmax(p[cbind(seq_along(y), as.integer(y))], 1e-15)))
}
ece <- function(p, y, bins = 15) {
  top <- apply(p, 1, max)
  right <- max.col(p, "first") == as.integer(y)
  bin <- pmin(bins, ceiling(top * bins))
  sum(vapply(split(seq_along(y), bin), function(i) {
    length(i) * abs(mean(top[i]) - mean(right[i]))
  }, numeric(1))) / length(y)
}
brier <- function(p, y) {
  onehot <- outer(as.integer(y), seq_len(ncol(p)), `==`)
  mean(rowSums((p - onehot)^2))
}
softmax <- function(s) {
  s <- s - apply(s, 1, max)
  exp(s) / rowSums(exp(s))
}

# A temperature, with per-class offsets (the first class's fixed at 0) or
# without, fitted on the leave-one-out scores against targets softened by
# `soften` series (the model's 1/2, or Platt's 1); returns the function
# that turns scores into probabilities.
fit_softmax <- function(scores, y, soften = 0.5, offsets = FALSE) {
  k <- ncol(scores)
  code <- as.integer(y)
  per_class <- tabulate(code, k)[code]
  own <- (per_class + soften) / (per_class + 2 * soften)
  targets <- matrix((1 - own) / (k - 1), nrow(scores), k)
  targets[cbind(seq_along(code), code)] <- own
  shifted <- function(s, par) {
    s <- exp(par[1]) * s
    if (offsets) s + rep(c(0, par[-1]), each = nrow(s)) else s
  }
  loss <- function(par) {
    s <- shifted(scores, par)
    top <- apply(s, 1, max)
    mean(top + log(rowSums(exp(s - top))) - rowSums(targets * s))
  }
  par <- if (offsets) {
    stats::optim(c(0, rep(0, k - 1)), loss, method = "BFGS")$par
  } else {
    stats::optimize(loss, c(-12, 12), tol = 1e-8)$minimum
  }
  function(s) softmax(shifted(s, par))
}

run_set <- function(name) {
  train <- read_split(name, "TRAIN")
  test <- read_split(name, "TEST")
  if (is.null(train) || is.null(test)) return(NULL)
  extra <- if (anyNA(train$x, recursive = TRUE) ||
               anyNA(test$x, recursive = TRUE)) {
    list(missing_values = "interpolate")
  }
  y <- factor(test$y, levels = levels(factor(train$y)))
  row <- data.frame(dataset = name, n_train = length(train$y),
                    n_test = length(y), classes = nlevels(y))
  for (method in c("ridge", "logistic")) {
    model <- do.call(minirocket_classifier,
                     c(list(train$x, train$y, seed = 1, method = method,
                            n_threads = threads), extra))
    scores <- predict(model, test$x, type = "decision", n_threads = threads)
    p <- predict(model, test$x, type = "prob", n_threads = threads)
    stopifnot(identical(max.col(p, "first"), max.col(scores, "first")))
    row[[paste0(method, "_acc")]] <- mean(max.col(p, "first") == as.integer(y))
    row[[paste0(method, "_logloss")]] <- log_loss(p, y)
    row[[paste0(method, "_ece")]] <- ece(p, y)
    row[[paste0(method, "_brier")]] <- brier(p, y)
    if (method == "ridge") {
      row$temperature <- model$temperature
      raw <- softmax(scores)
      row$raw_logloss <- log_loss(raw, y)
      row$raw_ece <- ece(raw, y)
      # The leave-one-out scores the temperature was fitted on, again.
      features <- minirocket_transform(model, train$x, n_threads = threads)
      classes <- droplevels(factor(train$y))
      targets <- 2 * outer(as.integer(classes), seq_len(nlevels(classes)),
                           `==`) - 1
      loo <- targets - velkor:::ridge_fit(features, targets,
                                          model$alphas)$loo_residuals
      platt <- fit_softmax(loo, classes, soften = 1)(scores)
      row$platt_logloss <- log_loss(platt, y)
      row$platt_ece <- ece(platt, y)
      offsets <- fit_softmax(loo, classes, offsets = TRUE)(scores)
      row$offsets_logloss <- log_loss(offsets, y)
      row$offsets_ece <- ece(offsets, y)
      row$offsets_other_class <- mean(max.col(offsets, "first") !=
                                        max.col(scores, "first"))
    }
  }
  row
}

cat(sprintf("%s, velkor %s, %d sets, threads %s, load %s\n",
            R.version.string, packageVersion("velkor"), length(sets),
            if (is.null(threads)) "default" else threads,
            readLines("/proc/loadavg")))
rows <- list()
for (name in sets) {
  row <- tryCatch(run_set(name), error = function(e) {
    cat(name, "failed:", conditionMessage(e), "\n")
    NULL
  })
  if (is.null(row)) next
  rows[[name]] <- row
  with(row, cat(sprintf(paste0("%-30s ridge acc %.3f logloss %.3f ece %.3f ",
                               "(T %.3f; raw %.3f, Platt %.3f, ",
                               "offsets %.3f) | ",
                               "logistic acc %.3f logloss %.3f ece %.3f\n"),
                        dataset, ridge_acc, ridge_logloss, ridge_ece,
                        temperature, raw_logloss, platt_logloss,
                        offsets_logloss,
                        logistic_acc, logistic_logloss, logistic_ece)))
}
res <- do.call(rbind, rows)
utils::write.csv(res, paste0(prefix, ".csv"), row.names = FALSE)
m <- function(v) mean(res[[v]])
cat(sprintf(paste0("%d sets, means: ridge accuracy %.4f, log loss %.4f, ",
                   "ECE %.4f, Brier %.4f; logistic accuracy %.4f, log loss ",
                   "%.4f, ECE %.4f, Brier %.4f; ridge log loss lower on %d ",
                   "sets, ECE lower on %d; raw softmax log loss %.4f, ECE ",
                   "%.4f; Platt's targets log loss %.4f, ECE %.4f; with ",
                   "offsets log loss %.4f, ECE %.4f, other class on %.4f of ",
                   "test series\n"),
            nrow(res), m("ridge_acc"), m("ridge_logloss"), m("ridge_ece"),
            m("ridge_brier"), m("logistic_acc"), m("logistic_logloss"),
            m("logistic_ece"), m("logistic_brier"),
            sum(res$ridge_logloss < res$logistic_logloss),
            sum(res$ridge_ece < res$logistic_ece), m("raw_logloss"),
            m("raw_ece"), m("platt_logloss"), m("platt_ece"),
            m("offsets_logloss"), m("offsets_ece"),
            m("offsets_other_class")))
cat("load at the end", readLines("/proc/loadavg"), "\n")
