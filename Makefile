# make demo   set up, build, install and run the demo
# make test   set up, build, install and run the test suite
# make sanitize  build with ASan and UBSan (into .Rlib-san), run the test
#                suite and the fuzz test (FUZZ_SEED, FUZZ_CALLS) under them
# make valgrind  run the test suite under valgrind's memcheck
# make fuzz      run the fuzz test alone (FUZZ_SEED, FUZZ_CALLS=100000)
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

.PHONY: all setup install test demo clean sanitize valgrind fuzz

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

sanitize: setup
	JOBS=$(JOBS) sh tools/sanitize.sh

valgrind: install
	@sh tools/setup.sh valgrind
	sh tools/valgrind.sh

FUZZ_CALLS ?= 100000
fuzz: install
	$(RSCRIPT) tools/fuzz.R $(FUZZ_SEED) $(FUZZ_CALLS)

clean:
	rm -rf $(LIB) $(CURDIR)/.Rlib-san .sanitize .valgrind src/*.o src/*.so
