# Test accuracy of minirocket_classifier() for seeds 1 to 3 (default
# train/test split), beside published figures:
# * on the UCR data sets (.tsv files), against the published MiniRocket
#   figures;
# * on the multivariate UEA data sets (.ts files) but PenDigits, against
#   MultiRocket's published figures (the README of that folder); the targets
#   are each set at least its reference - 0.05 and the mean at least the
#   references' mean - 0.02.
# The archive is told by its folder's files.
# Usage (from the repository root, velkor installed):
#   Rscript bench/accuracy.R [data folder, default ../shared/data/ucr] [threads, default 1]
#   Rscript bench/accuracy.R ../shared/data/uea [threads]
library(velkor)

args <- commandArgs(trailingOnly = TRUE)
data_dir <- if (length(args) >= 1L) args[[1]] else "../shared/data/ucr"
n_threads <- if (length(args) >= 2L) as.integer(args[[2]]) else 1L
seeds <- 1:3

multivariate <- length(Sys.glob(file.path(data_dir, "*", "*.ts"))) > 0L
if (multivariate) {
  published <- c(BasicMotions = 1.0000, Epilepsy = 0.9855, ERing = 0.9851,
                 RacketSports = 0.9013, Libras = 0.9111,
                 UWaveGestureLibrary = 0.9281, NATOPS = 0.9166,
                 JapaneseVowels = 0.9676)
  others <- character()
} else {
  published <- c(GunPoint = 0.993, ECG200 = 0.910, Coffee = 1.000,
                 ItalyPowerDemand = 0.969, SyntheticControl = 0.980,
                 CBF = 0.999, TwoLeadECG = 0.998, Trace = 1.000)
  others <- c("ArrowHead", "Lightning7", "Beef", "FaceAll")
}

read_split <- function(name, split) {
  if (multivariate) {
    ts_read(file.path(data_dir, name, sprintf("%s_%s.ts", name, split)))
  } else {
    ucr_read(file.path(data_dir, name, sprintf("%s_%s.tsv", name, split)))
  }
}

run <- function(name) {
  train <- read_split(name, "TRAIN")
  test <- read_split(name, "TEST")
  res <- vapply(seeds, function(s) {
    t0 <- proc.time()[["elapsed"]]
    model <- minirocket_classifier(train$x, train$y, seed = s,
                                   n_threads = n_threads)
    pred <- predict(model, test$x, n_threads = n_threads)
    c(mean(pred == test$y), proc.time()[["elapsed"]] - t0)
  }, numeric(2))
  data.frame(dataset = name, published = unname(published[name]),
             seed1 = res[1, 1], seed2 = res[1, 2], seed3 = res[1, 3],
             mean = mean(res[1, ]), seconds = mean(res[2, ]))
}

names_all <- c(names(published), others)
rows <- do.call(rbind, lapply(names_all, run))
rows$diff <- rows$mean - rows$published
fmt <- function(v, d = 3) ifelse(is.na(v), "", formatC(v, format = "f", digits = d))
cat("| Data set | Published | Seed 1 | Seed 2 | Seed 3 | Mean | Mean - published | Seconds per run |\n")
cat("|---|---:|---:|---:|---:|---:|---:|---:|\n")
for (i in seq_len(nrow(rows))) {
  r <- rows[i, ]
  cat(sprintf("| %s | %s | %s | %s | %s | %s | %s | %s |\n", r$dataset,
              fmt(r$published), fmt(r$seed1), fmt(r$seed2), fmt(r$seed3),
              fmt(r$mean), fmt(r$diff), fmt(r$seconds, 2)))
}
main <- rows[!is.na(rows$published), ]
cat(sprintf("\nMean over the %d published sets: ours %.4f, published %.4f (difference %+.4f).\n",
            nrow(main), mean(main$mean), mean(main$published),
            mean(main$mean) - mean(main$published)))
cat(sprintf("Largest gap to a published figure: %.4f (%s).\n",
            max(abs(main$diff)), main$dataset[which.max(abs(main$diff))]))
if (multivariate) {
  cat(sprintf("Every set at least its reference - 0.05: %s; mean at least the references' mean - 0.02: %s.\n",
              all(main$diff >= -0.05),
              mean(main$mean) >= mean(main$published) - 0.02))
}
