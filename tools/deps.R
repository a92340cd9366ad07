# Installs what building, testing and the demo need, when missing, from the
# repositories R is configured with (getOption("repos")).
# Usage: Rscript tools/deps.R [extra packages...]
# litedown builds the vignettes (HTML, without pandoc or LaTeX).
pkgs <- unique(c("Rcpp", "testthat", "withr", "callr", "parallelly",
                 "progressr", "future", "litedown",
                 commandArgs(trailingOnly = TRUE)))
missing <- pkgs[!vapply(pkgs, requireNamespace, logical(1), quietly = TRUE)]
if (length(missing)) {
  repos <- getOption("repos")
  repos <- repos[!is.na(repos) & nzchar(repos) & repos != "@CRAN@"]
  if (!length(repos)) {
    stop("No package repository is set to install ",
         paste(missing, collapse = ", "), " from: add one to ~/.Rprofile, ",
         "for example options(repos = c(CRAN = \"<address of your CRAN ",
         "mirror>\")), or choose one with chooseCRANmirror().",
         call. = FALSE)
  }
  install.packages(missing, repos = repos, Ncpus = 2L)
}
still <- pkgs[!vapply(pkgs, requireNamespace, logical(1), quietly = TRUE)]
if (length(still)) {
  stop("No se pudieron instalar: ", paste(still, collapse = ", "), ".",
       call. = FALSE)
}
