# make demo   set up, build, install and run the demo
# make test   set up, build, install and run the whole test suite, the
#             leak and gctorture files in processes of their own beside the
#             rest; FILES="engine mvreg" runs only tests/testthat/test-engine.R
#             and test-mvreg.R (the names of the files without test- and .R),
#             FILES=quick every file but those of the memory group (leaks,
#             gctorture), FILES=memory those alone
# make check  build the source package and run R CMD check --as-cran on it
# make doc    regenerate man/ and NAMESPACE from the roxygen comments in R/
# make format-check  report the C and C++ sources that clang-format would
#             change (.clang-format) and the lints of the R code (.lintr)
# make format apply clang-format to the C and C++ sources
# make sanitize  build with ASan and UBSan (into .Rlib-san), run the test
#                suite and the fuzz test (FUZZ_SEED, FUZZ_CALLS) under them
# make valgrind  run the test suite under valgrind's memcheck
# make fuzz      run the fuzz test alone (FUZZ_SEED, FUZZ_CALLS=100000;
#                FUZZ_PUBLIC, the share of calls of the public fitting
#                functions, 0.05; 1 for those alone)
# make bench  every benchmark: the entry points beside base R (bench/run.R,
#             which ends with the solver's loop against its floor,
#             bench/solver.R), fitting against glmnet (bench/peer.R), the
#             precision step against glasso (bench/precision.R) and the
#             joint fit against the known-Omega fit and cv.glmnet
#             (bench/joint.R);
#             writes bench/results.md and bench/results.png; takes a quarter
#             of an hour or so
# make bench-solver  the solver's loop alone (its section of bench/results.md)
# make bench-peer    fitting against glmnet alone (its section)
# make bench-precision  the precision step against glasso alone (its section)
# make bench-joint   the joint fit's times alone (its section)
# make bench-value   what the joint fit predicts against cv.glmnet on real
#             data and simulations (bench/value.R, 20 splits on 6 cores,
#             about 5 minutes; prints its table)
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
SOURCES  := $(wildcard DESCRIPTION NAMESPACE R/*.R src/*.cpp src/*.c src/*.h src/Makevars inst/include/*.h vignettes/*.Rmd)
STAMP    := $(LIB)/.installed
INSTALL_PKG := R_MAKEVARS_USER=$(CURDIR)/tools/Makevars.dev MAKEFLAGS="-j$(JOBS)" $(R) CMD INSTALL --library=$(LIB) .

export R_LIBS := $(LIB)

.PHONY: all setup install test demo check doc format format-check clean sanitize valgrind fuzz bench bench-solver bench-peer bench-precision bench-joint bench-value test-baseline test-base-kernels

all: test

setup:
	@sh tools/setup.sh

# The package, then its vignettes, built with it and installed into it. The
# stamp is written only when both succeed.
$(STAMP): $(SOURCES)
	@mkdir -p $(LIB)
	$(INSTALL_PKG)
	$(RSCRIPT) tools/build-vignettes.R $(LIB)/Quillmere
	@touch $@

install: setup $(STAMP)

test: install
	$(RSCRIPT) tools/run-tests.R --parallel $(FILES)

demo: install
	$(RSCRIPT) demo/quillmere.R

# R CMD check on the built tarball, offline, in .Rlib/check. What needs the
# network or judges this machine rather than the package is turned off or
# adjusted (CONTRIBUTING.md says why); anything else that is not OK fails.
#   _R_CHECK_CRAN_INCOMING_*: CRAN's submission checks, which ask CRAN;
#   _R_CHECK_SYSTEM_CLOCK_: file times are checked against the local clock
#     instead of a time server's;
#   R_PROFILE: Debian's site profile names a CRAN mirror, which the check of
#     dependency cycles would try to read;
#   --strip with strip --strip-debug: Debian's R compiles with -g, and
#     unstripped the shared object is mostly debugging information, far
#     beyond the installed-size limit; its symbols stay for the check of the
#     compiled code;
#   LC_ALL=C.UTF-8: the package's files are UTF-8, and in a session that is
#     not (a machine with no locale set) the check switches to en_US.UTF-8
#     to parse them and warns when that locale is not installed; C.UTF-8
#     is always there.
CHECKDIR := $(LIB)/check
CHECK_ENV := LC_ALL=C.UTF-8 R_LIBS= R_PROFILE=/dev/null R_STRIP_SHARED_LIB="strip --strip-debug" \
	_R_CHECK_CRAN_INCOMING_=false _R_CHECK_CRAN_INCOMING_REMOTE_=false \
	_R_CHECK_SYSTEM_CLOCK_=false MAKEFLAGS="-j$(JOBS)"

# What --as-cran needs beyond the base setup: qpdf, for the check of the
# vignette PDFs' size reduction (a warning without it).
CHECK_DEBS := qpdf

check:
	@sh tools/setup.sh $(CHECK_DEBS)
	rm -rf $(CHECKDIR)
	mkdir -p $(CHECKDIR)
	cd $(CHECKDIR) && $(CHECK_ENV) $(R) CMD build $(CURDIR)
	cd $(CHECKDIR) && $(CHECK_ENV) $(R) CMD check --as-cran --no-manual \
		--install-args=--strip Quillmere_*.tar.gz
	@if grep -q '^Status: OK' $(CHECKDIR)/Quillmere.Rcheck/00check.log; then \
		echo "check: Status OK"; \
	else \
		echo "check: R CMD check reported problems, see $(CHECKDIR)/Quillmere.Rcheck/00check.log" >&2; \
		exit 1; \
	fi

# Needs roxygen2 (Debian's r-cran-roxygen2), a tool for editing the
# documentation only: neither building nor testing the package needs it.
doc:
	@sh tools/setup.sh r-cran-roxygen2
	$(RSCRIPT) -e 'roxygen2::roxygenise()'
# The native sources under .clang-format; solver.c, the exact routine, is
# kept as it is written. R has no formatter in Debian: lintr only reports.
# object_usage_linter is off in .lintr: it cannot see the package's
# namespace, and R CMD check reports unknown globals already.
FORMAT_NATIVE := $(filter-out src/solver.c,$(wildcard src/*.cpp src/*.c src/*.h inst/include/*.h bench/*.c))

format-check:
	@sh tools/setup.sh clang-format r-cran-lintr
	@status=0; \
	clang-format --dry-run --Werror $(FORMAT_NATIVE) || status=1; \
	$(RSCRIPT) -e 'l <- lintr::lint_package(); print(l); quit(status = length(l) > 0)' || status=1; \
	exit $$status

format:
	@sh tools/setup.sh clang-format
	clang-format -i $(FORMAT_NATIVE)

# Nothing beyond the base setup: gcc's ASan and UBSan runtimes come with
# the compilers that r-base-dev installs.
sanitize: setup
	JOBS=$(JOBS) sh tools/sanitize.sh

valgrind: install
	@sh tools/setup.sh valgrind
	sh tools/valgrind.sh

FUZZ_CALLS ?= 100000
FUZZ_PUBLIC ?= 0.05
fuzz: install
	$(RSCRIPT) tools/fuzz.R $(if $(FUZZ_SEED),$(FUZZ_SEED),$$(date +%s)) $(FUZZ_CALLS) fuzz-failures.rds $(FUZZ_PUBLIC)

bench: install
	@sh bench/setup-openblas.sh
	@sh bench/setup-glmnet.sh
	$(RSCRIPT) bench/run.R
	$(RSCRIPT) bench/peer.R
	$(RSCRIPT) bench/precision.R
	$(RSCRIPT) bench/joint.R

bench-solver: install
	$(RSCRIPT) bench/solver.R

bench-peer: install
	@sh bench/setup-glmnet.sh
	$(RSCRIPT) bench/peer.R

bench-precision: install
	$(RSCRIPT) bench/precision.R

bench-joint: install
	@sh bench/setup-glmnet.sh
	$(RSCRIPT) bench/joint.R

bench-value: install
	@sh bench/setup-glmnet.sh
	@sh bench/setup-caret.sh
	$(RSCRIPT) bench/value.R 20 6

# R's own binary runs under the emulator (R CMD sets up R's environment first).
# The processes the tests start run on the machine itself, so the baseline is
# forced for them too (QUILLMERE_KERNELS=base), that they compute as the
# emulated process does.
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
	{ QUILLMERE_KERNELS=base $(EMULATED_R) -f tools/run-tests.R 2>&1; echo "(emulated R exited with status $$?)"; } | tee $(LIB)/test-baseline.log && \
	grep -Eq '^[1-9][0-9]* passed, 0 failed' $(LIB)/test-baseline.log

test-base-kernels: install
	QUILLMERE_KERNELS=base $(RSCRIPT) tools/run-tests.R

clean:
	rm -rf $(LIB) $(CURDIR)/.Rlib-san .sanitize .valgrind src/*.o src/*.so
