# Skips unless the suggested packages are there. Loading them loads lubridate
# (under recipes), which asks the system for its time zone; on a machine
# without one (a container with no TZ), that warns at load, a warning about
# the machine and not about the code under test.
skip_without <- function(...) {
  for (pkg in c(...)) {
    suppressWarnings(testthat::skip_if_not_installed(pkg))
  }
}
