# Two entry points for a fresh machine (R and a C++ compiler present):
#   make demo   installs the dependencies and the package, then runs the demo
#   make test   installs the dependencies and the package, then runs the tests
R ?= R
RSCRIPT ?= Rscript

.PHONY: deps install demo test

deps:
	$(RSCRIPT) tools/deps.R

install: deps
	$(R) CMD INSTALL --preclean --no-multiarch .

demo: install
	$(RSCRIPT) tools/demo.R

test: install
	$(RSCRIPT) tools/test.R
