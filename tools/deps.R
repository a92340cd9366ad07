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
    stop("No hay ning\u00fan repositorio de paquetes configurado para instalar ",
         paste(missing, collapse = ", "), ": a\u00f1ada uno a ~/.Rprofile, ",
         "por ejemplo options(repos = c(CRAN = \"<direcci\u00f3n de su ",
         "r\u00e9plica de CRAN>\")), o elija uno con chooseCRANmirror().",
         call. = FALSE)
  }
  install.packages(missing, repos = repos, Ncpus = 2L)
}
still <- pkgs[!vapply(pkgs, requireNamespace, logical(1), quietly = TRUE)]
if (length(still)) {
  stop("No se pudieron instalar: ", paste(still, collapse = ", "), ".",
       call. = FALSE)
}
