# What the vignettes add to `make test` and to CI: R CMD build of the
# source package with and without them (interleaved, REPS times), and each
# vignette woven (litedown::fuse, as R CMD build and R CMD check's rebuild
# do) and its tangled code run (as R CMD check's "running R code from
# vignettes" does), each in a fresh R process, against the installed
# velkor. Elapsed seconds, medians.
#
# Usage (from the repository root, velkor and litedown installed):
#   Rscript bench/vignettes.R [REPS]     (default 3)
args <- commandArgs(trailingOnly = TRUE)
reps <- if (length(args)) as.integer(args[1L]) else 3L
repo <- normalizePath(".")
r <- file.path(R.home("bin"), "R")
rscript <- file.path(R.home("bin"), "Rscript")

elapsed <- function(command, args, wd = tempfile("vig")) {
  dir.create(wd, showWarnings = FALSE)
  old <- setwd(wd)
  on.exit(setwd(old))
  t <- system.time(status <- system2(command, args, stdout = FALSE,
                                     stderr = FALSE))[["elapsed"]]
  if (status != 0) stop(sprintf("%s %s failed.", command,
                                paste(args, collapse = " ")))
  t
}

build <- list(without = character(), with = character())
times <- list(without = numeric(), with = numeric())
for (i in seq_len(reps)) {
  for (variant in if (i %% 2) c("without", "with") else c("with", "without")) {
    extra <- if (variant == "without") "--no-build-vignettes" else character()
    times[[variant]] <- c(times[[variant]],
                          elapsed(r, c("CMD", "build", "--no-manual", extra,
                                       shQuote(repo))))
  }
}
cat(sprintf("R CMD build without vignettes: median %.1f s (%s)\n",
            stats::median(times$without),
            paste(sprintf("%.1f", times$without), collapse = ", ")))
cat(sprintf("R CMD build with vignettes:    median %.1f s (%s)\n",
            stats::median(times$with),
            paste(sprintf("%.1f", times$with), collapse = ", ")))

files <- list.files(file.path(repo, "vignettes"), pattern = "[.]Rmd$",
                    full.names = TRUE)
work <- tempfile("vignettes")
dir.create(work)
invisible(file.copy(list.files(file.path(repo, "vignettes"), full.names = TRUE),
                    work))
rows <- lapply(files, function(f) {
  name <- basename(f)
  weave <- replicate(reps, elapsed(rscript, c("-e", shQuote(sprintf(
    "litedown::fuse('%s', quiet = TRUE)", name))), wd = work))
  elapsed(rscript, c("-e", shQuote(sprintf("litedown::fiss('%s')", name))),
          wd = work)
  run <- replicate(reps, elapsed(rscript, sub("[.]Rmd$", ".R", name),
                                 wd = work))
  data.frame(vignette = name, weave_s = stats::median(weave),
             code_s = stats::median(run))
})
table <- do.call(rbind, rows)
print(table, row.names = FALSE, digits = 3)
cat(sprintf("All vignettes: weave %.1f s, tangled code %.1f s\n",
            sum(table$weave_s), sum(table$code_s)))
