# Installs what building, testing and the demo need, from CRAN, when missing.
# Usage: Rscript tools/deps.R [extra packages...]
pkgs <- unique(c("Rcpp", "testthat", "callr", commandArgs(trailingOnly = TRUE)))
missing <- pkgs[!vapply(pkgs, requireNamespace, logical(1), quietly = TRUE)]
if (length(missing)) {
  repos <- getOption("repos")
  if (is.null(repos) || identical(unname(repos["CRAN"]), "@CRAN@")) {
    repos <- c(CRAN = "https://cloud.r-project.org")
  }
  install.packages(missing, repos = repos, Ncpus = 2L)
}
still <- pkgs[!vapply(pkgs, requireNamespace, logical(1), quietly = TRUE)]
if (length(still)) {
  stop("No se pudieron instalar: ", paste(still, collapse = ", "), ".")
}
