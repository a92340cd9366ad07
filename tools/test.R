# Runs the test suite against the installed package and ends with the line
# "N passed, M failed" (errors and failures both count as failed).
library(testthat)
res <- test_dir("tests/testthat", package = "velkor", load_package = "installed",
                reporter = ProgressReporter$new(show_praise = FALSE),
                stop_on_failure = FALSE)
df <- as.data.frame(res)
failed <- sum(df$failed) + sum(df$error)
passed <- sum(df$passed)
cat(sprintf("%d passed, %d failed\n", passed, failed))
quit(status = if (failed > 0) 1L else 0L)
