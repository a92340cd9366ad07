# Two entry points for a fresh machine (R and a C++ compiler present):
#   make demo   installs what velkor imports and the package, then runs the
#               demo (about 2 minutes on a fresh machine)
#   make test   installs what the tests and vignettes need and the package,
#               vignettes included, then runs the tests
#   make po     refreshes the message catalogues (po/ and inst/po/) from R/,
#               with R's tools and GNU gettext; the compiled ones are committed
# `make test` installs the package as users get it: R CMD build makes the
# source package, running every vignette (a vignette that fails stops the
# build), and R CMD INSTALL installs that, so that vignette(package =
# "velkor") lists them. The source package is left in TARBALL_DIR (by default
# a new temporary folder), for CI's R CMD check to take. `make demo` builds
# the source package without its vignettes, which need the modelling
# frameworks; `make test` installs them later.
#
# The kernels' loops are compiled in several units; JOBS of them at a time
# (by default one per processor).
R ?= R
RSCRIPT ?= Rscript
TARBALL_DIR ?=
JOBS ?= $(shell nproc 2>/dev/null || echo 2)
BUILD_FLAGS = --no-manual

.PHONY: deps deps-demo install install-demo demo test po

deps:
	$(RSCRIPT) tools/deps.R

deps-demo:
	$(RSCRIPT) tools/deps.R --demo

install: deps
	$(MAKE) build-install BUILD_FLAGS="--no-manual"

install-demo: deps-demo
	$(MAKE) build-install BUILD_FLAGS="--no-manual --no-build-vignettes"

.PHONY: build-install
build-install:
	dir="$(TARBALL_DIR)"; [ -n "$$dir" ] || dir=$$(mktemp -d); \
	  cd "$$dir" && MAKEFLAGS="-j$(JOBS)" $(R) CMD build $(BUILD_FLAGS) \
	    "$(CURDIR)" && \
	  MAKEFLAGS="-j$(JOBS)" $(R) CMD INSTALL --no-multiarch \
	    "$$dir"/velkor_*.tar.gz

demo: install-demo
	$(RSCRIPT) tools/demo.R

test: install
	$(RSCRIPT) tools/test.R

po:
	$(RSCRIPT) -e 'tools::update_pkg_po(".")'
