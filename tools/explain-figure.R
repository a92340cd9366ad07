# The figure of the explanation vignette: a classifier fitted on GunPoint of
# the UCR archive, and the explanation of four test series (two of each
# class) toward their predicted classes, drawn by plot().
#
# Usage (from the repository root):
#   Rscript tools/explain-figure.R DIR [--out=FILE.png]
# DIR is the folder GunPoint_TRAIN.tsv and GunPoint_TEST.tsv are in (from
# the UCR archive, https://www.cs.ucr.edu/~eamonn/time_series_data_2018/).
# The figure goes to man/figures/explain-gunpoint.png by default; the
# summary and the accuracy are printed.
args <- commandArgs(trailingOnly = TRUE)
out <- "man/figures/explain-gunpoint.png"
is_out <- startsWith(args, "--out=")
if (any(is_out)) out <- sub("^--out=", "", utils::tail(args[is_out], 1L))
args <- args[!is_out]
if (length(args) != 1L) {
  stop("Uso: Rscript tools/explain-figure.R DIR [--out=FIGURA.png].",
       call. = FALSE)
}
suppressPackageStartupMessages(library(velkor))
train <- ucr_read(file.path(args[1L], "GunPoint_TRAIN.tsv"))
test <- ucr_read(file.path(args[1L], "GunPoint_TEST.tsv"))
levels(train$y) <- levels(test$y) <- c("Gun", "Point")
model <- minirocket_classifier(train$x, train$y, seed = 1, n_threads = 2)
pred <- predict(model, test$x, n_threads = 2)
cat(sprintf("Test accuracy: %.4f\n", mean(pred == test$y)))
cases <- c(which(test$y == "Gun")[1:2], which(test$y == "Point")[1:2])
ex <- minirocket_explain(model, test$x[cases, ], n_threads = 2)
print(summary(ex, ranges = 2))
grDevices::png(out, width = 900, height = 560, res = 110)
plot(ex)
invisible(grDevices::dev.off())
cat(sprintf("Figure: %s\n", out))
