# make demo   set up, build, install and run the demo
# make test   set up, build, install and run the test suite
#
# Setup installs Debian's R packages when they are missing. The package is
# installed into .Rlib inside the project, never into the system library.

R        ?= R
RSCRIPT  ?= Rscript
LIB      := $(CURDIR)/.Rlib
JOBS     ?= $(shell nproc 2>/dev/null || echo 2)
SOURCES  := $(wildcard DESCRIPTION NAMESPACE R/*.R src/*.cpp src/*.c src/*.h src/Makevars inst/include/*.h)
STAMP    := $(LIB)/Quillmere/DESCRIPTION

export R_LIBS := $(LIB)

.PHONY: all setup install test demo clean

all: test

setup:
	@sh tools/setup.sh

$(STAMP): $(SOURCES)
	@mkdir -p $(LIB)
	MAKEFLAGS="-j$(JOBS)" $(R) CMD INSTALL --library=$(LIB) .

install: setup $(STAMP)

test: install
	$(RSCRIPT) tools/run-tests.R

demo: install
	$(RSCRIPT) demo/quillmere.R

clean:
	rm -rf $(LIB) src/*.o src/*.so
