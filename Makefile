# Two entry points for a fresh machine (R and a C++ compiler present):
#   make demo   installs the dependencies and the package, then runs the demo
#   make test   installs the dependencies and the package, then runs the tests
#   make po     refreshes the message catalogues (po/ and inst/po/) from R/,
#               with R's tools and GNU gettext; the compiled ones are committed
# The package is installed as users get it: R CMD build makes the source
# package, running every vignette (a vignette that fails stops the build),
# and R CMD INSTALL installs that, so that vignette(package = "velkor")
# lists them. The source package is left in TARBALL_DIR (by default a new
# temporary folder), for CI's R CMD check to take.
R ?= R
RSCRIPT ?= Rscript
TARBALL_DIR ?=

.PHONY: deps install demo test po

deps:
	$(RSCRIPT) tools/deps.R

install: deps
	dir="$(TARBALL_DIR)"; [ -n "$$dir" ] || dir=$$(mktemp -d); \
	  cd "$$dir" && $(R) CMD build --no-manual "$(CURDIR)" && \
	  $(R) CMD INSTALL --no-multiarch "$$dir"/velkor_*.tar.gz

demo: install
	$(RSCRIPT) tools/demo.R

test: install
	$(RSCRIPT) tools/test.R

po:
	$(RSCRIPT) -e 'tools::update_pkg_po(".")'
