# Throws random R objects at every native entry point of the installed
# package and checks each call (tests/testthat/helper-fuzz.R).
#
#   Rscript tools/fuzz.R [SEED] [CALLS] [FAILURES.rds] [PUBLIC]
#
# SEED defaults to one drawn from the clock, CALLS to 100000. PUBLIC is the
# share of the calls made of the public fitting functions (qm_mvreg(),
# qm_cv_mvreg(), predict()), 0.05 by default; 1 calls those alone. The seed is
# printed first, so that any run can be replayed. Calls that misbehaved are
# saved with their arguments to FAILURES.rds (default fuzz-failures.rds) and
# make the exit status 1.
argv <- commandArgs(trailingOnly = TRUE)
seed <- if (length(argv) >= 1) as.integer(argv[1]) else as.integer(as.numeric(Sys.time()) %% 1e6)
calls <- if (length(argv) >= 2) as.integer(argv[2]) else 100000L
out <- if (length(argv) >= 3) argv[3] else "fuzz-failures.rds"
public <- if (length(argv) >= 4) as.numeric(argv[4]) else 0.05

suppressPackageStartupMessages(library(Quillmere))
sys.source(file.path("tests", "testthat", "helper-fuzz.R"), envir = environment())
cat(sprintf("fuzz: seed %d, %d calls\n", seed, calls))
started <- proc.time()[["elapsed"]]
run <- fuzz_run(seed, calls, log = function(msg) cat("fuzz:", msg, "\n"), public = public)
elapsed <- proc.time()[["elapsed"]] - started
cat(sprintf("fuzz: seed %d: %d calls in %.1f s, %d misbehaved\n", seed, calls, elapsed,
            length(run$failures)))
cat("fuzz: calls per entry point:", paste(names(run$counts), run$counts, sep = "=", collapse = " "), "\n")
if (length(run$failures) > 0) {
    saveRDS(run$failures, out)
    cat(sprintf("fuzz: misbehaving calls saved to %s\n", out))
    quit(status = 1)
}
