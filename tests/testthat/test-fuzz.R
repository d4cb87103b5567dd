# Random objects thrown at every native entry point, and random small
# problems at the public fitting functions (see helper-fuzz.R). A
# failure names the seed and the calls that misbehaved; replay them with
#   Rscript tools/fuzz.R SEED CALLS
test_that("every entry point returns its result form or an R error, arguments unchanged", {
    seed <- as.integer(Sys.getenv("QUILLMERE_FUZZ_SEED", "20261222"))
    calls <- as.integer(Sys.getenv("QUILLMERE_FUZZ_CALLS", "1660"))
    cat(sprintf("\nfuzz: seed %d, %d calls\n", seed, calls))
    # With the byte compiler on, a quarter of this budget's time goes to
    # compiling the generator's functions and each call's new callbacks,
    # which then run a few hundred times at most; the native work of the
    # calls is the same either way.
    uncompiled <- function(expr) {
        level <- compiler::enableJIT(0)
        on.exit(compiler::enableJIT(level))
        expr
    }
    # a twentieth of the calls go to the public fitting functions
    run <- uncompiled(fuzz_run(seed, calls, public = 0.05))
    problems <- vapply(run$failures,
                       function(f) sprintf("call %d %s: %s", f$call, f$name, f$problem), "")
    expect(length(problems) == 0,
           sprintf("fuzz seed %d: %d of %d calls misbehaved:\n%s", seed, length(problems), calls,
                   paste(utils::head(problems, 10), collapse = "\n")))
    # every target was reached
    expect_true(all(run$counts > 0))
})
