# Installs what the demo, or building and testing, need, when missing, from
# the repositories R is configured with (getOption("repos")).
# Usage: Rscript tools/deps.R [--demo] [extra packages...]
#   --demo  only what velkor itself imports: the demo needs nothing else, and
#           a fresh machine reaches it in minutes
# Otherwise also what the tests, the vignettes (litedown builds them, HTML
# without pandoc or LaTeX) and the modelling frameworks' tests need.
args <- commandArgs(trailingOnly = TRUE)
demo_only <- "--demo" %in% args
args <- setdiff(args, "--demo")
imports <- c("Rcpp", "parallelly", "progressr")
pkgs <- unique(c(imports,
                 if (!demo_only) c("testthat", "withr", "callr", "future",
                                   "litedown"),
                 args))
# The least versions the tests need: testthat's mocking of a package's own
# functions came in 3.1.7.
least <- c(testthat = "3.1.7")
# Searched on disk: a namespace loaded here would report its own version,
# not that of a newer copy just installed.
usable <- function(p) {
  v <- suppressWarnings(utils::packageDescription(p, lib.loc = .libPaths(),
                                                  fields = "Version"))
  !is.na(v) && (is.na(least[p]) ||
                  package_version(v) >= package_version(least[[p]]))
}
missing <- pkgs[!vapply(pkgs, usable, logical(1))]
repos <- getOption("repos")
repos <- repos[!is.na(repos) & nzchar(repos) & repos != "@CRAN@"]
no_repos <- function(what) {
  stop("No package repository is set to install ",
       paste(what, collapse = ", "), " from: add one to ~/.Rprofile, ",
       "for example options(repos = c(CRAN = \"<address of your CRAN ",
       "mirror>\")), or choose one with chooseCRANmirror().",
       call. = FALSE)
}
jobs <- max(2L, parallel::detectCores(), na.rm = TRUE)
if (length(missing)) {
  if (!length(repos)) no_repos(missing)
  install.packages(missing, repos = repos, Ncpus = jobs)
}
still <- pkgs[!vapply(pkgs, usable, logical(1))]
if (length(still)) {
  stop("Could not install: ", paste(still, collapse = ", "), ".",
       call. = FALSE)
}
if (demo_only) quit(save = "no")

# The frameworks that step_minirocket() and the mlr3 objects plug into, and
# what their tests and the vignettes use (dials for the step's tuning
# parameter, tsibble and tidyr for long data). A distribution's R (Debian's) may
# come with older tidyverse packages than these need, so the whole tree of
# dependencies is compared with the versions it asks for: a package that is
# present but too old would otherwise be kept and fail to load.
frameworks <- c("recipes", "mlr3", "mlr3pipelines", "paradox", "mlr3fda",
                "parsnip", "workflows", "rsample", "glmnet", "dials",
                "tsibble", "tidyr")

# Debian's own builds (r-cran-*) install in seconds where a source build of
# the same package takes minutes; they are taken, when running as root on
# Debian, for the slow compiles below whose Debian version is recent enough.
# Only for these, the builds the tests and the vignette were run with (see
# above on stated minimums).
debian_ok <- c("stringi", "clock", "glmnet", "RcppEigen", "isoband", "tidyr",
               "slider", "lubridate", "farver", "warp", "gower", "ipred",
               "prodlim", "uuid")

split_deps <- function(fields) {
  parts <- trimws(unlist(strsplit(fields[!is.na(fields)], ",")))
  parts <- parts[nzchar(parts)]
  data.frame(
    name = sub("^([A-Za-z0-9.]+).*$", "\\1", parts),
    min = ifelse(grepl(">=", parts, fixed = TRUE),
                 sub("^.*>=\\s*([^) ]+).*$", "\\1", parts), NA_character_)
  )
}

# The packages of the tree of `wanted` that are absent or older than a
# package of the tree requires, with the least version each must have. A
# stated minimum is not always the version a package works with
# (mlr3measures fails on Debian 12's checkmate, which meets its stated
# minimum), so a package behind the repository's by a minor version or more
# is renewed as well, except the Debian builds of debian_ok.
minor <- function(v) package_version(v)[, 1:2]
outdated <- function(wanted, db) {
  base <- rownames(installed.packages(priority = "base"))
  mins <- character()
  seen <- character()
  queue <- wanted
  while (length(queue)) {
    p <- queue[1L]
    queue <- queue[-1L]
    if (p %in% c(seen, base, "R") || !p %in% rownames(db)) next
    seen <- c(seen, p)
    d <- split_deps(db[p, c("Depends", "Imports", "LinkingTo")])
    d <- d[!d$name %in% c(base, "R"), , drop = FALSE]
    for (i in which(!is.na(d$min))) {
      n <- d$name[i]
      if (is.na(mins[n]) ||
          package_version(d$min[i]) > package_version(mins[[n]])) {
        mins[n] <- d$min[i]
      }
    }
    queue <- c(queue, d$name)
  }
  have <- vapply(seen, function(p) {
    # Searched on disk: a loaded namespace would report its own version.
    v <- suppressWarnings(utils::packageDescription(
      p, lib.loc = .libPaths(), fields = "Version"))
    if (is.na(v) || (!is.na(mins[p]) &&
                     package_version(v) < package_version(mins[[p]])) ||
        (!p %in% debian_ok && minor(v) < minor(db[p, "Version"]))) {
      NA_character_
    } else {
      v
    }
  }, character(1))
  need <- seen[is.na(have)]
  data.frame(name = need, min = unname(mins[need]),
             compiled = db[need, "NeedsCompilation"] %in% "yes")
}

debian_version <- function(pkg) {
  out <- suppressWarnings(system2("apt-cache",
                                  c("policy", paste0("r-cran-", tolower(pkg))),
                                  stdout = TRUE, stderr = FALSE))
  cand <- sub("^\\s*Candidate:\\s*", "", grep("Candidate:", out, value = TRUE))
  if (!length(cand) || cand[1L] == "(none)") return(NA_character_)
  v <- sub("^[0-9]+:", "", cand[1L])
  v <- sub("-[^-]*$", "", v)
  sub("[+~].*$", "", v)
}

from_debian <- function(need) {
  if (!file.exists("/etc/debian_version") || !nzchar(Sys.which("apt-get")) ||
      Sys.info()[["effective_user"]] != "root") {
    return(invisible())
  }
  need <- need[need$name %in% debian_ok, , drop = FALSE]
  if (!nrow(need)) return(invisible())
  system2("apt-get", c("update", "-qq"))
  ok <- vapply(seq_len(nrow(need)), function(i) {
    v <- debian_version(need$name[i])
    !is.na(v) && (is.na(need$min[i]) || isTRUE(tryCatch(
      package_version(v) >= package_version(need$min[i]),
      error = function(e) FALSE)))
  }, logical(1))
  if (any(ok)) {
    debs <- paste0("r-cran-", tolower(need$name[ok]))
    message("From Debian: ", paste(debs, collapse = " "))
    system2("apt-get", c("install", "-y", "-qq", "--no-install-recommends",
                         debs))
  }
  invisible()
}

# Frameworks that load need nothing, and the repository is not asked.
loads <- function(pkgs) {
  all(vapply(pkgs, function(p) suppressWarnings(
    requireNamespace(p, quietly = TRUE)), logical(1)))
}
db <- NULL
need <- data.frame(name = character())
if (!loads(frameworks)) {
  if (!length(repos)) no_repos(frameworks)
  db <- available.packages(repos = repos)
  need <- outdated(frameworks, db)
}
if (nrow(need)) {
  from_debian(need)
  need <- outdated(frameworks, db)
  if (nrow(need)) {
    install.packages(need$name, repos = repos, dependencies = NA,
                     Ncpus = jobs)
  }
  still <- outdated(frameworks, db)$name
  if (length(still)) {
    stop("Could not install: ", paste(still, collapse = ", "), ".",
         call. = FALSE)
  }
}
