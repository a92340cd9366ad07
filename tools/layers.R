# Prints the calls between the files of R/ and fails when one points up the
# stack: the API, then the input forms, the streamed training, blocks of
# rows, the first pass and its counts and cache, the models' fits, where
# work runs, the module and the generated glue. The files around the stack
# (threads and plans, the load pilot, linear algebra, checks, reader
# helpers, small utilities) may be called from any layer and call only each
# other and what lies below them.
# Usage: Rscript tools/layers.R   (from the repository root)
rank <- c("velkor-package.R" = 1, "classifier.R" = 1, "regressor.R" = 1,
          "recipes-step.R" = 1, "mlr3.R" = 1, "frameworks.R" = 1.1,
          "explain.R" = 1,
          "ucr.R" = 1, "ts.R" = 1, "long.R" = 1, "cbf.R" = 1, "plot.R" = 1,
          "features-models.R" = 1.2, "models.R" = 1.5,
          "fit.R" = 2, "transform.R" = 2, "series.R" = 3, "gaps.R" = 3,
          "series-summary.R" = 3,
          "stream-fit.R" = 3.8, "blocks.R" = 4, "first-pass.R" = 4,
          "counts.R" = 4.2, "cache.R" = 4.5, "ridge.R" = 4.8, "adam.R" = 4.8,
          "parallel.R" = 5, "module.R" = 6, "RcppExports.R" = 7,
          "threads.R" = 8, "pilot.R" = 8, "progress.R" = 8, "linear.R" = 8, "readers.R" = 8,
          "checks.R" = 9, "utils.R" = 9, "conditions.R" = 10)
files <- list.files("R", pattern = "[.]R$", full.names = TRUE)
unknown <- setdiff(basename(files), names(rank))
if (length(unknown)) {
  stop("Files with no layer: ", paste(unknown, collapse = ", "), ".",
       call. = FALSE)
}
owner <- character()
funs <- list()
for (f in files) {
  env <- new.env()
  sys.source(f, env, keep.source = FALSE)
  for (n in ls(env, all.names = TRUE)) {
    if (is.function(env[[n]])) {
      owner[[n]] <- basename(f)
      funs[[n]] <- env[[n]]
    }
  }
}
up <- 0L
for (n in names(funs)) {
  # R calls the load hook, from above every layer: it may call any of them.
  if (n == ".onLoad") next
  from <- owner[[n]]
  for (g in intersect(codetools::findGlobals(funs[[n]]), names(owner))) {
    to <- owner[[g]]
    if (to == from) next
    bad <- rank[[to]] < rank[[from]] ||
      (rank[[from]] >= 8 && rank[[to]] < 8)
    cat(sprintf("%-14s -> %-14s %s calls %s%s\n", from, to, n, g,
                if (bad) "   <- points up" else ""))
    up <- up + bad
  }
}
if (up > 0L) {
  stop(up, " call(s) point up the stack.", call. = FALSE)
}
