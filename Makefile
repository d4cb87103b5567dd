# make demo   set up, build, install and run the demo
# make test   set up, build, install and run the test suite
# make bench  benchmark every entry point beside base R (bench/run.R); writes
#             bench/results.md and bench/results.png; takes several minutes
# make test-baseline
#             the test suite on an emulated x86-64 CPU without AVX (Debian's
#             qemu-user, -cpu Nehalem): the baseline kernels must be the ones
#             chosen, and must pass
# make test-base-kernels
#             the test suite natively with the baseline kernels forced
#             (QUILLMERE_KERNELS=base, read once when the first kernel runs)
#
# Setup installs Debian's R packages when they are missing. The package is
# installed into .Rlib inside the project, never into the system library.

R        ?= R
RSCRIPT  ?= Rscript
LIB      := $(CURDIR)/.Rlib
JOBS     ?= $(shell nproc 2>/dev/null || echo 2)
SOURCES  := $(wildcard DESCRIPTION NAMESPACE R/*.R src/*.cpp src/*.c src/*.h src/Makevars.in configure inst/include/*.h)
STAMP    := $(LIB)/Quillmere/DESCRIPTION

export R_LIBS := $(LIB)

.PHONY: all setup install test demo clean bench test-baseline test-base-kernels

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

bench: install
	@sh bench/setup-openblas.sh
	$(RSCRIPT) bench/run.R

# R's own binary runs under the emulator (R CMD sets up R's environment first).
# The verdict is the suite's closing line, not the exit status: qemu-user 7.2
# crashes while the emulated R exits once rlang has been loaded (with any -cpu,
# Quillmere loaded or not), after the results are printed. An illegal
# instruction during the tests kills the run before that line.
EMULATED_R = $(R) CMD qemu-x86_64 -cpu Nehalem "$$($(R) RHOME)/bin/exec/R" --no-echo --no-restore --vanilla

test-baseline: install
	@if [ "$$(uname -m)" != x86_64 ]; then echo "test-baseline: not an x86-64 machine; only the baseline kernels are built here"; exit 0; fi; \
	sh tools/setup.sh qemu-user && \
	isa=$$($(EMULATED_R) -e 'library(Quillmere); cat(.Call("R_kernel_isa", PACKAGE = "Quillmere"))') && \
	echo "kernels chosen under qemu-x86_64 -cpu Nehalem: $$isa" && \
	test "$$isa" = baseline && \
	{ $(EMULATED_R) -f tools/run-tests.R 2>&1; echo "(emulated R exited with status $$?)"; } | tee $(LIB)/test-baseline.log && \
	grep -Eq '^[1-9][0-9]* passed, 0 failed' $(LIB)/test-baseline.log

test-base-kernels: install
	QUILLMERE_KERNELS=base $(RSCRIPT) tools/run-tests.R

clean:
	rm -rf $(LIB) src/*.o src/*.so src/Makevars
