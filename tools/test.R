# Runs the test suite against the installed package and ends with the line
# "N passed, M failed" (errors and failures both count as failed). With
# VELKOR_TEST_RESULTS set to a file, it also writes there one line per test,
# "file<TAB>test<TAB>status" with status passed, failed or skipped, so that
# two runs can be compared test by test.
library(testthat)
res <- test_dir("tests/testthat", package = "velkor", load_package = "installed",
                reporter = ProgressReporter$new(show_praise = FALSE),
                stop_on_failure = FALSE)
df <- as.data.frame(res)
failed <- sum(df$failed) + sum(df$error)
passed <- sum(df$passed)
results <- Sys.getenv("VELKOR_TEST_RESULTS")
if (nzchar(results)) {
  # A test that failed anywhere is failed, even if it skipped afterwards.
  status <- ifelse(df$failed > 0 | df$error, "failed",
                   ifelse(df$skipped, "skipped", "passed"))
  clean <- function(text) gsub("[\t\n]", " ", text)
  writeLines(paste(clean(df$file), clean(df$test), status, sep = "\t"),
             results)
}
cat(sprintf("%d passed, %d failed\n", passed, failed))
quit(status = if (failed > 0) 1L else 0L)
